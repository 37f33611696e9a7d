#pragma once

#include <QCoroTask>
#include <QWidget>

class QComboBox;
class QDataWidgetMapper;
class QLabel;
class QLineEdit;
class QPushButton;
class QSqlTableModel;
class QTableView;
class ServerCore;

// The registry window: one row of `workgroup` per issue computer, edited in
// place. The rows live in the core's registry model; this window binds its
// editors and grid to the model's current row and keeps the row semantics of
// a data set: Add and Modify leave the row pending until Save, which writes
// it; Delete writes at once. Its implementation is split by concern
// (f_setcomputer_*.cpp).
class TForm_setcomputer : public QWidget
{
    Q_OBJECT
public:
    TForm_setcomputer(ServerCore *core, QWidget *mainWindow);

    QComboBox *ComboBox1; // "Computer ID"
    QComboBox *ComboBox2; // "Computer Name"
    QLineEdit *DBEdit1;   // "IP Address"
    QTableView *DBGrid1;
    QPushButton *Button1; // "Get All Computer"
    QPushButton *B_new, *B_delete, *B_modify, *B_save;
    QPushButton *B_first, *B_prior, *B_nex, *B_last;
    QPushButton *B_close;
    QLabel *StatusPanel0, *StatusPanel1;

    QSqlTableModel *Q_computer; // the core's registry rows

    QString statusText() const;
    // The current row of the window (and of the core), -1 for none.
    int currentRow() const;

    void FormShow();
    // Add. A row not saved yet (or whose Save failed) is the only pending
    // row: Add first asks whether to discard it, and says why its Save
    // failed.
    QCoro::Task<> B_newClick();
    void B_deleteClick();
    void B_modifyClick();
    void B_saveClick();
    void B_firstClick();
    void B_priorClick();
    void B_nexClick();
    void B_lastClick();
    void B_closeClick();
    QCoro::Task<> Button1Click();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void BuildWindow();
    // Binds the editors and the grid to the registry's columns.
    void BindColumns();
    // Enables the editors and the grid for a positive argument, else disables them.
    void EnableEditing(int on);
    void SetStatus(const QString &text);
    void MoveTo(int row);

    ServerCore *m_core;
    QDataWidgetMapper *m_mapper;
    // The data set's state: a row being added or modified stays pending
    // until Save writes it.
    enum class Pending { None, Insert, Edit };
    Pending m_pending = Pending::None;
    QString m_saveError; // why the last Save of the pending row failed
};
