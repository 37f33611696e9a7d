// The registry window itself: its controls, their places and captions, and
// how they bind to the registry rows.
#include "server/window/f_setcomputer.h"

#include "server/window/appearance.h"
#include "server/window/icons.h"
#include "server/core/servercore.h"

#include <QComboBox>
#include <QDataWidgetMapper>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlTableModel>
#include <QStatusBar>
#include <QTableView>
#include <QVBoxLayout>

TForm_setcomputer::TForm_setcomputer(ServerCore *core, QWidget *mainWindow)
    : QWidget(mainWindow, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      m_core(core)
{
    setObjectName(QStringLiteral("TForm_setcomputer"));
    setWindowTitle(QStringLiteral("Add Issue Computer"));
    setWindowModality(Qt::NonModal);
    setFixedSize(613, 418);
    ApplySkin(this, core->edition());
    Q_computer = core->registryModel();
    BuildWindow();

    m_mapper = new QDataWidgetMapper(this);
    m_mapper->setModel(Q_computer);
    // With manual submit, text typed into the editors reaches the model only when B_saveClick
    // calls m_mapper->submit(). Moving to another row reloads the editors and drops typing that
    // was not submitted.
    m_mapper->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
    DBGrid1->setModel(Q_computer);
    // The grid's current row drives the mapper. MoveTo also selects the row in the grid, which
    // fires this handler again, but by then the row equals the mapper's index, so nothing loops.
    connect(DBGrid1->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex &current) {
                if (current.isValid() && current.row() != m_mapper->currentIndex())
                    MoveTo(current.row());
            });
    // Both the mapper and the grid must have their model before the columns are bound.
    BindColumns();
    // A database that connects late brings the registry's table with it.
    connect(core, &ServerCore::registryReopened, this, &TForm_setcomputer::BindColumns);

    // The two coroutine handlers are called from lambdas that drop the returned task. Each
    // coroutine goes on after the click handler has returned.
    connect(B_new, &QPushButton::clicked, this, [this] { B_newClick(); });
    connect(B_delete, &QPushButton::clicked, this, &TForm_setcomputer::B_deleteClick);
    connect(B_modify, &QPushButton::clicked, this, &TForm_setcomputer::B_modifyClick);
    connect(B_save, &QPushButton::clicked, this, &TForm_setcomputer::B_saveClick);
    connect(B_first, &QPushButton::clicked, this, &TForm_setcomputer::B_firstClick);
    connect(B_prior, &QPushButton::clicked, this, &TForm_setcomputer::B_priorClick);
    connect(B_nex, &QPushButton::clicked, this, &TForm_setcomputer::B_nexClick);
    connect(B_last, &QPushButton::clicked, this, &TForm_setcomputer::B_lastClick);
    connect(B_close, &QPushButton::clicked, this, &TForm_setcomputer::B_closeClick);
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    // The window opens read-only. Add, Modify and a successful Delete turn the editors and the
    // grid on, and Save or any navigation button turns them off again.
    EnableEditing(0);
}

void TForm_setcomputer::BuildWindow()
{
    const auto label = [this](const QString &text, QRect geometry) {
        auto *l = new QLabel(text, this);
        l->setGeometry(geometry);
        return l;
    };
    const auto button = [this](const QString &caption, const QString &icon, QRect geometry) {
        auto *b = new QPushButton(ButtonIcon(icon), caption, this);
        b->setGeometry(geometry);
        return b;
    };

    label(QStringLiteral("Computer ID"), {16, 14, 100, 21});
    ComboBox1 = new QComboBox(this);
    ComboBox1->setEditable(true);
    // The ids 1 to 30 are offered. The box is editable, so any other id can be typed.
    for (int id = 1; id <= 30; ++id)
        ComboBox1->addItem(QString::number(id));
    ComboBox1->setGeometry(120, 12, 145, 24);

    label(QStringLiteral("Computer Name"), {16, 46, 100, 21});
    ComboBox2 = new QComboBox(this);
    ComboBox2->setEditable(true);
    ComboBox2->setGeometry(120, 44, 250, 24);
    Button1 = button(QStringLiteral("Get All Computer"), QStringLiteral("search"), {382, 42, 215, 28});

    label(QStringLiteral("IP Address"), {16, 78, 100, 21});
    DBEdit1 = new QLineEdit(this);
    DBEdit1->setGeometry(120, 76, 250, 24);

    // A click picks one whole row, and that row becomes the mapper's current row.
    DBGrid1 = new QTableView(this);
    DBGrid1->setGeometry(16, 112, 581, 196);
    DBGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    DBGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    DBGrid1->verticalHeader()->setDefaultSectionSize(22);

    B_new = button(QStringLiteral("Add"), QStringLiteral("add"), {16, 318, 110, 28});
    B_delete = button(QStringLiteral("Delete"), QStringLiteral("delete"), {133, 318, 110, 28});
    B_modify = button(QStringLiteral("Modify"), QStringLiteral("edit"), {250, 318, 110, 28});
    B_save = button(QStringLiteral("Save"), QStringLiteral("save"), {367, 318, 110, 28});
    B_close = button(QStringLiteral("Exit"), QStringLiteral("exit"), {487, 318, 110, 28});
    B_first = button(QStringLiteral("First"), QStringLiteral("first"), {16, 352, 110, 28});
    B_prior = button(QStringLiteral("Prior"), QStringLiteral("prior"), {133, 352, 110, 28});
    B_nex = button(QStringLiteral("Next"), QStringLiteral("next"), {250, 352, 110, 28});
    B_last = button(QStringLiteral("Last"), QStringLiteral("last"), {367, 352, 110, 28});

    auto *bar = new QStatusBar(this);
    // The window is not a main window, so its status bar is placed by hand along the bottom edge:
    // y = 418 - 24 = 394 for the fixed height of 418.
    bar->setGeometry(0, 418 - 24, 613, 24);
    bar->setSizeGripEnabled(false);
    // SetStatus writes to this panel, and statusText reads it back.
    StatusPanel0 = new QLabel(bar);
    StatusPanel0->setFixedWidth(300);
    StatusPanel1 = new QLabel(bar);
    StatusPanel1->setFixedWidth(50);
    bar->addWidget(StatusPanel0);
    bar->addWidget(StatusPanel1);
}

void TForm_setcomputer::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The window's centre is put on the main window's centre. For a main window centred at (640,
    // 400), the rect centre (306, 208) puts the top-left corner at (334, 192).
    if (QWidget *main = parentWidget()) // centred on the main window
        move(main->frameGeometry().center() - rect().center());
    // The rows are refreshed on every showing, not only the first.
    FormShow();
}

QString TForm_setcomputer::statusText() const { return StatusPanel0->text(); }

void TForm_setcomputer::SetStatus(const QString &text) { StatusPanel0->setText(text); }

void TForm_setcomputer::BindColumns()
{
    // Clearing first keeps a reopened table from leaving the editors mapped twice. The editors
    // find their columns by field name, while the headers and widths go by position 0 to 2.
    m_mapper->clearMapping();
    // The "currentText" property makes an editable combo box write what was typed, not only an
    // item from its list.
    m_mapper->addMapping(ComboBox1, Q_computer->fieldIndex(QStringLiteral("computerid")), "currentText");
    m_mapper->addMapping(ComboBox2, Q_computer->fieldIndex(QStringLiteral("computername")), "currentText");
    m_mapper->addMapping(DBEdit1, Q_computer->fieldIndex(QStringLiteral("computerip")));
    Q_computer->setHeaderData(0, Qt::Horizontal, QStringLiteral("Computer ID"));
    Q_computer->setHeaderData(1, Qt::Horizontal, QStringLiteral("Computer Name"));
    Q_computer->setHeaderData(2, Qt::Horizontal, QStringLiteral("IP Address"));
    DBGrid1->setColumnWidth(0, 103);
    DBGrid1->setColumnWidth(1, 195);
    DBGrid1->setColumnWidth(2, 194);
    // When the table is empty, the mapper keeps whatever current index it had.
    if (Q_computer->rowCount() > 0)
        MoveTo(0);
}

// The current row comes from the mapper, not from the grid's selection.
int TForm_setcomputer::currentRow() const { return m_mapper->currentIndex(); }

void TForm_setcomputer::EnableEditing(int on)
{
    // Only the editors and the grid are switched; the buttons stay enabled throughout.
    for (QWidget *w : std::initializer_list<QWidget *>{ComboBox1, ComboBox2, DBEdit1, DBGrid1})
        w->setEnabled(on > 0);
}

void TForm_setcomputer::MoveTo(int row)
{
    // The mapper is moved first, so that when the grid's selection follows, the handler above sees
    // the same row and returns.
    m_mapper->setCurrentIndex(row);
    DBGrid1->selectRow(row);
}
