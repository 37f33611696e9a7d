#pragma once

#include <QCoroTask>
#include <QByteArrayList>
#include <QMainWindow>
#include <QPointer>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTcpSocket;
class QTimer;
class ProfileLog;
class RecordReader;

// The interface server's main window: the settings boxes, the status memo and
// the buttons, and behind them the HMS link, the traffic logs and start-up.
// Its implementation is split into files by concern (f_stock_server_*.cpp).
class TForm_server : public QMainWindow
{
    Q_OBJECT
public:
    explicit TForm_server(QWidget *parent = nullptr);
    ~TForm_server() override;

    // The start-up sequence. Runs as a coroutine: its waits return to the
    // event loop, so records that arrive meanwhile are handled at once.
    QCoro::Task<> FormCreate();

    // Brings the window back from the tray or from behind other windows.
    void BringToFront();

    // Text of a status bar panel (0 or 1).
    QString statusPanelText(int panel) const;

    // --- Visible controls -------------------------------------------------
    QLabel *Label8, *Label9, *Label10, *Label2, *Label17;
    QLineEdit *Edit7; // "fport"
    QLineEdit *Edit8; // "fserver"
    QLineEdit *Edit9; // "com"
    QLineEdit *Edit3; // "cport"
    QLineEdit *Edit1; // "database"
    QCheckBox *CheckBox6; // "Display Receive Info"
    QPlainTextEdit *MmStatus;
    QPushButton *BitBtn2; // OK
    QPushButton *BitBtn1; // Add Client Computer
    QPushButton *BitBtn3; // Exit
    QLabel *StatusPanel0, *StatusPanel1;

    // --- Hidden controls: fixed settings and test commands ----------------
    QLineEdit *Edit2; // "sport"
    QLineEdit *Edit4; // "Data Source", replaced by this computer's name
    QLineEdit *Edit5; // "User ID"
    QLineEdit *Edit6; // "password"
    QPlainTextEdit *Memo1; // sent-records memo
    QPushButton *Button6, *Button7, *Button8, *Button9, *Button10, *Button12;

    // --- HMS link ----------------------------------------------------------
    QTcpSocket *fclient;
    QTimer *Timer2; // reconnect timer, 6000 ms
    bool exitRequested = false;

    // Points the link at host:port and starts connecting when it is down.
    // A connected link is never re-targeted: throws Failure when it is
    // connected to another host or port.
    void ActivateLink(const QString &host, int port);
    // Activates the link with the settings in force.
    void ActivateLink();
    // Writes the bytes to the link at once; sends nothing when it is down.
    void SendToHms(const QByteArray &bytes);

    // One complete record received on the HMS link.
    QCoro::Task<> fclientRead(QByteArray text);
    void fclientError();
    void fclientDisconnect();
    QCoro::Task<> Timer2Timer();

    // The hidden link commands.
    void Button8Click();
    void Button9Click();
    void Button10Click();
    QCoro::Task<> Button6Click();
    void Button7Click();
    QCoro::Task<> Button12Click();

    // --- Key requests -------------------------------------------------------
    // The values of one key request, kept from its dispatch to its answer even
    // when another request is handled while it waits.
    struct KeyRequest
    {
        QByteArray ws, kc, gn;
        QString computerName;
    };
    // WS, KC and G# of the most recent key request (for the manual answers).
    QByteArray LastWS, LastKC, LastGN;

    QCoro::Task<> Dispatch(const QByteArray &text, const QByteArrayList &items,
                           KeyRequest &request);
    void SendKeyAnswers(const KeyRequest &request);
    void SendFailureAnswer(const KeyRequest &request);

    // --- Settings -----------------------------------------------------------
    QCoro::Task<> BitBtn2Click();
    void FillSettingsBoxes();

    // --- Traffic logs and display --------------------------------------------
    void LogSent(const QByteArray &text);     // throws Failure when refused
    void LogReceived(const QByteArray &text); // throws Failure when refused
    void ShowReceived(const QByteArray &text);
    void EchoSent(const QByteArray &text);
    void EchoSentLine(const QString &text);
    void SetStatusPanel(int panel, const QString &text);
    void OpenLogs();
    void CloseLogs();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void BuildWindow();
    void BuildHiddenControls();
    void StartTimer2();
    QCoro::Task<> SendLsAnswer();
    QCoro::Task<> FormClose();

    RecordReader *m_linkReader = nullptr;
    QString m_linkHost;
    int m_linkPort = 0;
    QTimer *m_connectWatchdog = nullptr;
    ProfileLog *m_sentLog = nullptr;
    ProfileLog *m_receivedLog = nullptr;
    bool m_closing = false;     // the close handling runs
    bool m_mayClose = false;    // the close handling is done
};
