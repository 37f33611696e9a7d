#pragma once

#include <QCoroTask>
#include <QMainWindow>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTimer;
class IssueClient;
class TrayIcon;

// The issue client's window: the history of key messages, the card on the
// encoder and the operator's buttons. The behaviour is the core's
// (IssueClient): the window shows what it reports and calls it.
class TForm1 : public QMainWindow
{
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // The history keeps its last lines only.
    static constexpr int MaxHistoryLines = 10000;

    // Start-up: the core starts (settings, encoder, listener, database); its
    // problems show as message boxes.
    void FormCreate();
    // After start-up: the window shows; with `inTray` only the tray icon does
    // (the window comes up minimised where the desktop has no tray). The
    // card loop runs either way.
    void ShowAtStart(bool inTray);
    void BringToFront();

    IssueClient *core;
    bool ExitPressed = false;
    bool CloseRequested = false;

    // --- Controls --------------------------------------------------------------
    QLabel *Label9;
    QListWidget *HistoryListBox;
    QLineEdit *Edit1; // room number
    QLineEdit *Edit3; // card number
    QLineEdit *Edit8; // check-in
    QLineEdit *Edit9; // check-out
    QLineEdit *Edit2; // listener port
    QPushButton *Button1; // Set Port
    QPushButton *Button3; // Clear Message
    QPushButton *Button4; // Clear Receive
    QPushButton *Button2; // Exit
    QPushButton *BRead;   // Read Card (hidden)
    QLabel *StatusPanel0, *StatusPanel1;
    TrayIcon *CoolTrayIcon1;

    QString statusPanelText(int panel) const;
    // Adds a line to the history list (HistoryListBox). Lines are drawn at
    // most about ten times a second, so that a burst of texts never waits
    // for the window; FlushHistory draws those waiting at once.
    void AddHistoryLine(const QString &text);
    void FlushHistory();

    // One tick of the card loop (it runs every second while the window is
    // shown).
    QCoro::Task<> Timer1Timer();

    // --- Operator controls -----------------------------------------------------------
    void Button1Click();          // Set Port
    QCoro::Task<> Button3Click(); // Clear Message, Clear Receive
    void BReadClick();            // Read Card
    void Button2Click();          // Exit

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void BuildWindow();
    void FormShow();
    void FormClose();
    void ShowCard(const QByteArray &room, const QByteArray &number, const QByteArray &checkIn,
                  const QByteArray &checkOut);

    bool m_closed = false;
    QStringList m_pendingHistory;
    QTimer *m_historyFlush = nullptr;
};
