#pragma once

#include "database.h"

#include <QCoroTask>
#include <QByteArrayList>
#include <QMainWindow>
#include <QHash>
#include <QPointer>
#include <QSqlQuery>
#include <deque>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSqlQueryModel;
class QTcpSocket;
class QTimer;
class AllowList;
class OutgoingLink;
class QTcpServer;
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
    // Key answer switches and their answer texts; Edit14 is the failure answer.
    QCheckBox *CheckBox1, *CheckBox2, *CheckBox3, *CheckBox4, *CheckBox5;
    QLineEdit *Edit10, *Edit11, *Edit12, *Edit13, *Edit14;
    QPushButton *Button11, *Button2, *Button3, *Button4, *Button5; // manual key answers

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

    // --- Database ------------------------------------------------------------
    // The connection `conn` is known by this name (QSqlDatabase::database()).
    QString connName() const { return m_connName; }
    // Registry rows ("select * from workgroup"), read when the database
    // connects; its current row is the one the registry window shows.
    QSqlQueryModel *Q_computer;
    int Q_computerRow = -1;
    // Stores a key request for the registered computer of its id: the lookup
    // and the insert in one statement, prepared once per connect.
    std::optional<QSqlQuery> Q_message;

    // Start-up's database step: sets up `conn` from the settings and opens
    // it. Throws Failure when it cannot be opened.
    void ConnectDatabase();
    void connAfterConnect();
    // Opens `conn` again when it is closed (the late connect). Throws Failure.
    void EnsureConnected();
    // Stores a key request for the computer registered under `kc` and gives
    // that computer's name; none when `kc` names no registered computer (then
    // nothing is stored). The row is committed when this returns.
    std::optional<QString> StoreForComputer(const QByteArray &kc, const QByteArray &text);
    // The same for several key requests in one transaction (one lookup, one
    // insert); gives each request's computer name, or none.
    QList<std::optional<QString>> StoreForComputers(const QList<std::pair<QByteArray, QByteArray>> &requests);

    // Stores a key request together with the others that arrived in the same
    // read: the handler waits until the next turn of the event loop, when all
    // of them are stored at once. Throws Failure when storing failed.
    QCoro::Task<std::optional<QString>> StoreWithOthers(QByteArray kc, QByteArray text);
    struct PendingStore;

    // --- Issue-computer pool ----------------------------------------------------
    QHash<int, QTcpSocket *> S_computer;
    void PreConnect();
    QCoro::Task<> Forward(int id, QString name, QByteArray received);

    // --- Inbound listener and relay ----------------------------------------------
    QTcpServer *SServer;
    QTcpSocket *SClient; // the connection to the workstation named in WS
    // Start-up: listens on `sport`. Throws Failure when the port is taken.
    void StartListener();
    // One text (one record) from a peer of the listener.
    QCoro::Task<> SServerClientRead(QPointer<QTcpSocket> peer, QByteArray text, bool logFailed);
    // What the workstation sends back, relayed to the HMS.
    QCoro::Task<> SClientRead();
    // Handler runs of the listener under way now, and the most so far.
    int inboundRuns() const { return m_inboundRuns; }
    int maxInboundRuns() const { return m_maxInboundRuns; }

    // --- Key requests -------------------------------------------------------
    // The values of one key request, kept from its dispatch to its answer even
    // when another request is handled while it waits.
    struct KeyRequest
    {
        bool isKey = false; // the record is a KR or KD
        QByteArray ws, kc, gn;
        QString computerName;
    };
    // WS, KC and G# of the most recent key request (for the manual answers).
    QByteArray LastWS, LastKC, LastGN;

    // `received` is the record as read, `text` the trimmed text that is stored.
    QCoro::Task<> Dispatch(const QByteArray &received, const QByteArray &text,
                           const QByteArrayList &items, KeyRequest &request);
    void SendKeyAnswers(const KeyRequest &request);
    void SendFailureAnswer(const KeyRequest &request);
    void SendManualAnswer(QLineEdit *answer);

    // --- Settings and Exit -------------------------------------------------------
    QCoro::Task<> BitBtn2Click();
    // Exit: stops the reconnect timer and closes the window with the link end.
    void BitBtn3Click();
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

    OutgoingLink *m_link = nullptr;
    RecordReader *m_linkReader = nullptr;
    ProfileLog *m_sentLog = nullptr;
    ProfileLog *m_receivedLog = nullptr;
    QTcpSocket *NewPoolSocket(int id, const QString &name);
    void ReleasePoolSocket(QTcpSocket *socket);

    struct InboundPeer
    {
        RecordReader *reader = nullptr;
        int running = 0;
        std::deque<std::pair<QByteArray, bool>> waiting; // texts and whether their read was logged
        qint64 waitingBytes = 0;
        bool logFailed = false; // the received log refused the last read
    };
    void AcceptInboundPeers();
    void InboundRecord(QTcpSocket *peer, const QByteArray &text);
    QCoro::Task<> RunInbound(QPointer<QTcpSocket> peer, QByteArray text, bool logFailed);
    void ResolveInboundAllowList();
    void SendToPeer(QTcpSocket *peer, const QByteArray &bytes);

    OutgoingLink *m_relay = nullptr;
    AllowList *m_inboundAllow = nullptr;
    QHash<QTcpSocket *, InboundPeer> m_inboundPeers;
    qint64 m_inboundWaitingBytes = 0; // of all peers together
    int m_inboundRuns = 0;
    int m_maxInboundRuns = 0;

    QString m_connName;
    Database::Dialect m_dialect = Database::Dialect::SQLite; // of `conn`, found when it connects
    std::optional<Database::OpenFile> m_openFile; // the SQLite file of `conn` as opened
    // Key requests waiting to be stored with the others of their read.
    QList<PendingStore *> m_pendingStores;
    void StorePending();
    // Status memo lines not yet shown: they are appended together once the
    // records at hand are handled, so that drawing text never delays a key
    // answer.
    QStringList m_pendingStatusLines;
    QTimer *m_statusFlush = nullptr;
    // Key requests of each computer id that wait for its connection.
    QHash<int, QByteArrayList> m_heldForConnect;
    void SendHeld(int id, QTcpSocket *socket);
    bool m_closing = false;     // the close handling runs
    bool m_mayClose = false;    // the close handling is done
};
