#pragma once

#include "server/core/serveredition.h"

#include <QCoroTask>
#include <QMainWindow>

class QCheckBox;
class QLabel;
class QAction;
class QMenu;
class TrayIcon;
class QLineEdit;
class QPushButton;
class ServerCore;
class StatusMemo;
class TForm_setcomputer;

// The interface server's main window: the settings boxes, the status memo,
// the buttons and the status bar. It shows what the server core reports and
// calls it for OK, Exit and closing; the behaviour itself lives in the core.
class TForm_server : public QMainWindow
{
    Q_OBJECT
public:
    // The window of either edition (its look, captions and size), with a
    // core of the same edition.
    explicit TForm_server(ServerEdition edition = ServerEdition::Full, QWidget *parent = nullptr);
    ~TForm_server() override;

    // The behaviour behind the window; owned by it.
    ServerCore *core;

    // The start-up sequence of the core, shown in this window.
    QCoro::Task<> FormCreate();

    // Brings the window back from the tray or from behind other windows.
    void BringToFront();

    // Text of a status bar panel (0 or 1).
    QString statusPanelText(int panel) const;

    // --- Controls -----------------------------------------------------------
    QLabel *Label8, *Label9, *Label10, *Label2, *Label17;
    QLineEdit *Edit7; // "fport"
    QLineEdit *Edit8; // "fserver"
    QLineEdit *Edit9; // "com"
    QLineEdit *Edit3; // "cport"
    QLineEdit *Edit1; // "database"
    QCheckBox *CheckBox6; // "Display Receive Info"
    StatusMemo *MmStatus;
    QPushButton *BitBtn2; // OK
    QPushButton *BitBtn1; // Add Client Computer
    QPushButton *BitBtn3; // Exit
    QLabel *StatusPanel0, *StatusPanel1;

    // The status memo keeps its last lines only: the database and the logs
    // are the durable record.
    static constexpr int MaxStatusLines = 10000;

    // --- Tray and menu ------------------------------------------------------------
    TrayIcon *CoolTrayIcon1;
    QMenu *PopupMenu1;
    QAction *S1, *A1, *N1, *N2; // Settings, About, separator, Exit
    void CoolTrayIcon1Click();
    void S1Click();
    void A1Click();
    // Exit from the tray menu: sets `exitRequested` and closes; unlike the
    // Exit button it leaves the reconnect timer running.
    void N2Click();
    // The About box's title and text (each edition has its own).
    QString AboutTitle() const;
    QString AboutText() const;

    // The registry window, made at its first showing (the settings are
    // loaded by then: it opens the database they name).
    TForm_setcomputer *Form_setcomputer = nullptr;
    void BitBtn1Click();

    // --- Settings and Exit ------------------------------------------------------
    void FillSettingsBoxes();
    QCoro::Task<> BitBtn2Click();
    // Exit: the core stops its reconnect timer and the window closes with
    // the link end.
    void BitBtn3Click();

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    bool plain() const;
    void BuildWindow();
    void BuildTray();
    void ShowLines(const QStringList &lines);
};
