#pragma once

#include "server/core/dbworker.h"
#include "server/core/thesystem.h"

#include <QByteArrayList>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <deque>
#include <optional>

class QSqlTableModel;
class QTcpServer;
class QTcpSocket;
class QTimer;
class AllowList;
class HmsLink;
class OutgoingLink;
class TrafficLog;
class RecordReader;

// The interface server without its window: the HMS link session, the
// dispatch of key requests and their batched storing, the connections to the
// issue computers, the inbound listener and relay, the traffic logs, the
// settings and the link flags. It links no widgets; the window shows what it
// reports through signals and calls it for OK, Exit and the hidden commands,
// and the headless program runs it alone. Its implementation is split into
// files by concern (servercore_*.cpp).
class ServerCore : public QObject
{
    Q_OBJECT
public:
    explicit ServerCore(QObject *parent = nullptr, ServerEdition edition = ServerEdition::Full);
    ServerEdition edition() const { return m_edition; }
    ~ServerCore() override;

    // The settings and link flags in force.
    const ServerState &state() const { return m_state; }
    const TheSystem::Settings &settings() const { return m_state.settings; }

    // --- Start-up and settings ------------------------------------------------
    // The order of the start-up sequence.
    enum class StartOrder {
        // The window's: listener, 2 s, HMS link, 2 s, database.
        Documented,
        // Headless: listener, database, HMS link, without the pauses; the
        // HMS meets a server that can store at once.
        DatabaseFirst,
    };
    Q_ENUM(StartOrder)
    // The start-up sequence. Its waits return to the event loop, so records
    // that arrive meanwhile are handled at once; key requests among them
    // wait for the database step and are stored once it is done. Emits
    // `started` at its end.
    QCoro::Task<> FormCreate(StartOrder order = StartOrder::Documented);
    // The start-up sequence has run to its end.
    bool isStarted() const { return m_started; }
    // Reads sys.ini into the settings, clears `awaitingLA` and tells the window.
    void LoadSettings();
    // LoadSettings, and the allow list of the inbound listener with it.
    void ReloadSettings();
    // This computer's name, shown in place of the database host.
    QString computerName() const { return m_computerName; }

    // --- HMS link ----------------------------------------------------------------
    // Whether the link to the HMS is connected.
    bool isHmsLinkUp() const;
    // The reconnect timer (Timer2): whether it runs, and
    // starting it (a running timer keeps its period; nothing reconnects once
    // the close handling after Exit runs).
    bool isReconnecting() const;
    void startReconnecting();

    // Points the link at host:port and starts connecting when it is down.
    // A connected link is never re-targeted: throws Failure when it is
    // connected to another host or port.
    void ActivateLink(const QString &host, int port);
    // Activates the link with the settings in force.
    void ActivateLink();
    // Writes the bytes to the link at once; sends nothing when it is down.
    void SendToHms(const QByteArray &bytes);

    // One complete record received on the HMS link (fclientRead).
    QCoro::Task<> fclientRead(QByteArray read);
    // A tick of the reconnect timer (Timer2Timer): the link activated again.
    QCoro::Task<> Timer2Timer();
    // After a change of the HMS host: activates the link with the host and
    // port in force before it, waits a second and sends an LS.
    QCoro::Task<> SendLinkStartAfter(QString host, int port);

    // The hidden link commands of the main window.
    // A lone ENQ on the HMS link (the hidden "ENQ" button, Button8Click).
    void sendEnq();
    // A lone ACK on the HMS link (the hidden "ACK" button, Button9Click).
    void sendAck();
    // A lone NAK on the HMS link (the hidden "NAK" button, Button10Click).
    void sendNak();
    // Activates the link, waits a second and sends an LS (the hidden "LS"
    // button Button6Click).
    QCoro::Task<> restartLinkSession();
    // Activates the link and sends nothing (the hidden "LS" button Button7Click).
    void reactivateLink();
    // Logs and sends an LE and waits up to 20 s for the HMS's LE (the hidden
    // "LE" button, Button12Click).
    QCoro::Task<> sendManualLinkEnd();

    // --- Exit ----------------------------------------------------------------------
    // Exit (the button, or a stop signal): stops the reconnect timer and sets
    // `exitRequested`. The close handling follows.
    void Exit();
    // The tray menu's Exit (N2Click): sets `exitRequested` and, unlike the
    // Exit button, leaves the reconnect timer as it is. The close handling
    // follows (and holds the reconnects then).
    void ExitFromTrayMenu() { m_state.exitRequested = true; }
    // The close handling: the link end to the HMS, the wait for the HMS's
    // link end, the logs closed. Emits `closed` when done; runs once.
    QCoro::Task<> FormClose();
    bool isClosed() const { return m_closed; }

    // --- Database --------------------------------------------------------------------
    // The registry rows (the query Q_computer, "select * from
    // workgroup"), read when the database connects.
    const QList<ComputerRow> &registryRows() const { return Q_computer; }
    // The current row of the registry, the one the registry window shows.
    void setRegistryRow(int row) { Q_computerRow = row; }
    // Start-up's database step: connects from the settings. False when the
    // database cannot be opened (key requests connect late).
    QCoro::Task<bool> ConnectDatabase();
    // Where the settings in force put the database.
    DatabaseTarget databaseTarget() const;
    // The registry rows for the registry window to edit: `workgroup` on a
    // connection of this thread, opened at the first call; changes are kept
    // until submitted. Without a database it has no table, and every row
    // operation fails.
    QSqlTableModel *registryModel();
    void connAfterConnect(const QList<ComputerRow> &rows);
    // After a late connect: the registry model gets its table.
    void ReopenRegistry();
    // Stores a key request together with the others that arrived meanwhile,
    // and gives its computer's name once the row is committed; none when KC
    // names no registered computer. Throws Failure when storing failed.
    QCoro::Task<std::optional<QString>> StoreWithOthers(QByteArray kc, QByteArray text);
    struct PendingStore;

    // --- Issue-computer pool -----------------------------------------------------------
    // The ids of the issue computers with a connection (the socket table S_computer).
    QList<int> pooledComputers() const { return S_computer.keys(); }
    void PreConnect();
    // What became of a forwarded key request.
    enum class Delivery { Sent, Waiting, Unreachable };
    QCoro::Task<Delivery> Forward(int id, QString name, QByteArray received);

    // --- Inbound listener and relay ------------------------------------------------------
    // The port the inbound listener (SServer) listens on; 0 while closed.
    quint16 inboundPort() const;
    // Start-up: listens on `sport`. Throws Failure when the port is taken.
    void StartListener();
    void ResolveInboundAllowList();
    // One text (one record) from a peer of the listener.
    QCoro::Task<> SServerClientRead(QPointer<QTcpSocket> peer, QByteArray text, bool logFailed);
    // What the workstation sends back, relayed to the HMS.
    QCoro::Task<> SClientRead();
    // Handler runs of the listener under way now, and the most so far.
    int inboundRuns() const { return m_inboundRuns; }
    int maxInboundRuns() const { return m_maxInboundRuns; }

    // --- Key requests ----------------------------------------------------------------------
    // The values of one key request, kept from its dispatch to its answer even
    // when another request is handled while it waits.
    struct KeyRequest
    {
        bool isKey = false; // the record is a KR or KD
        QByteArray ws, kc, gn;
        QString computerName;
        bool stored = false;
        Delivery delivery = Delivery::Unreachable;
    };

    // `received` is the record as read, `text` the trimmed text that is stored.
    QCoro::Task<> Dispatch(const QByteArray &received, const QByteArray &text,
                           const QByteArrayList &items, KeyRequest &request);
    // Gives the answers sent, for the diagnostics line.
    QByteArrayList SendKeyAnswers(const KeyRequest &request);
    QByteArray SendFailureAnswer(const KeyRequest &request);

    // The key answers of a stored request: each switch that is on sends its
    // answer text, in this order. Fixed settings that the operator never
    // sees (the main window's hidden check boxes and their text boxes).
    struct KeyAnswers
    {
        bool ok = true;                                       // CheckBox1 "ASOK"
        QString okText = QStringLiteral("|ASOK|CTOK|");       // Edit10
        bool timedOut = false;                                // CheckBox2 "ASTI"
        QString timedOutText = QStringLiteral("|ASRY|CTTI|"); // Edit11
        bool noKey = false;                                   // CheckBox3 "ASNK"
        QString noKeyText = QStringLiteral("|ASRY|CTNK|");    // Edit12
        bool keyError = false;                                // CheckBox4 "ASEK"
        QString keyErrorText = QStringLiteral("|ASRY|CTEK|"); // Edit13
        bool failed = false;                                  // CheckBox5 "ASES"
        // Edit14; also the failure answer of a request that could not be handled.
        QString failedText = QStringLiteral("|ASRY|CTES|");
    };
    const KeyAnswers &keyAnswers() const { return m_keyAnswers; }
    // A key answer sent by hand for the last key request, with the answer
    // text given: the hidden buttons Button11Click (okText), Button2Click
    // (timedOutText), Button3Click (noKeyText), Button4Click (keyErrorText)
    // and Button5Click (failedText).
    void sendManualAnswer(const QString &answer);

    // --- Traffic logs and display -------------------------------------------------------------
    // Whether received texts go to the status memo (the window's check box
    // "Display Receive Info", CheckBox6).
    void setShowReceivedTexts(bool show);
    // Opens the traffic logs in the working folder (a step of start-up).
    void OpenLogs();
    // The lines of records sent by hand and through the inbound listener,
    // the last ones only (the window's hidden sent-records memo, Memo1).
    const QStringList &sentLines() const;
    QString statusPanelText(int panel) const { return m_statusPanel[panel == 0 ? 0 : 1]; }
    void SetStatusPanel(int panel, const QString &text);

    // What the key requests waiting for their answers may hold in memory:
    // their bytes and, for each, about what its handler keeps while it
    // waits. Past this bound the HMS link is not read until answers went out
    // and it is under again (what the HMS sends meanwhile waits in the
    // socket). Below it, ACK, LS, LA and LE are handled at once however many
    // key requests wait for the database.
    static constexpr qint64 MaxWaitingKeyRequestBytes = 4 * 1024 * 1024;
    static constexpr qint64 WaitingKeyRequestOverhead = 2048;
    // A key request not stored within this time from its arrival gets the
    // failure answer then, and is never stored afterwards.
    static constexpr int StoreTimeLimitMs = DatabaseWorker::StatementTimeoutMs;

protected:
    void connectNotify(const QMetaMethod &signal) override;

Q_SIGNALS:
    // The settings were (re)loaded.
    void settingsLoaded();
    // Lines for the status memo, oldest first: the texts received on the
    // HMS link (at most about ten times a second, and made at all only
    // while something is connected here).
    void receivedLines(const QStringList &lines);
    void statusPanelChanged(int panel, const QString &text);
    // The close handling is done: the program may end.
    void closed();
    // The start-up sequence has run to its end.
    void started();
    // The HMS link came up (connected) or went down.
    void hmsLinkChanged(bool up);
    // A key request (KR or KD) was answered; `ok` unless with the failure answer.
    void keyRequestAnswered(bool ok);
    // The registry model, made while the database could not be opened, has
    // its table now (the database connected late): views bind to it anew.
    void registryReopened();

private:
    QString m_computerName;
    DatabaseWorker *worker;
    QList<ComputerRow> Q_computer;
    int Q_computerRow = -1;
    QHash<int, QTcpSocket *> S_computer;
    QTcpServer *SServer;
    QTcpSocket *SClient; // the connection to the workstation named in WS
    // WS, KC and G# of the most recent key request (for the manual answers).
    QByteArray LastWS, LastKC, LastGN;
    KeyAnswers m_keyAnswers;

    void ActivateLinkAtStart();
    // Ends the wait of key requests that came before the database step.
    void ReleaseHeldStores();
    QCoro::Task<> SendLsAnswer();
    // The close handling after Exit runs: the link is never made again.
    bool exitUnderWay() const { return m_closing && m_state.exitRequested; }
    // The traffic logs, for handlers: a refused write throws Failure.
    void LogSent(const QByteArray &text);
    void LogReceived(const QByteArray &text);
    // A key request of `bytes` starts or stops waiting for its answer.
    void KeyRequestStarted(qint64 bytes);
    void KeyRequestAnswered(qint64 bytes);
    QCoro::Task<> StorePending();
    // The time limit of the first request waiting to be stored.
    void ScheduleStoreExpiry();
    // Fails the waiting requests whose time limit ran out.
    void ExpireWaitingStores();

    // The link's failure (fclientError) and its end by the HMS
    // (fclientDisconnect): reconnecting every 6 s.
    void fclientError();
    void fclientDisconnect();

    HmsLink *m_hms = nullptr;
    TrafficLog *m_traffic = nullptr;
    QString m_statusPanel[2];
    int m_keyRequestsInFlight = 0;
    qint64 m_waitingKeyRequestBytes = 0;
    static constexpr int TrimAfterBurstMs = 1000;
    QTimer *m_trim = nullptr;
    ServerEdition m_edition;
    ServerState m_state;
    bool m_closing = false;
    bool m_closed = false;
    int m_lsAnswersOwed = 0; // LS that came while an LS answer went out

    // Key requests waiting to be stored; a batch is stored while the next
    // one gathers.
    QList<PendingStore *> m_pendingStores;
    bool m_storing = false;
    bool m_holdStores = false; // until start-up's database step is done
    QTimer *m_storeExpiry = nullptr;
    bool m_started = false;

    QTcpSocket *NewPoolSocket(int id, const QString &name);
    void ReleasePoolSocket(QTcpSocket *socket);
    void SendHeld(int id, QTcpSocket *socket);
    // Key requests of each computer id that wait for its connection.
    QHash<int, QByteArrayList> m_heldForConnect;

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
    void SendToPeer(QTcpSocket *peer, const QByteArray &bytes);

    QSqlTableModel *m_registry = nullptr;
    QString m_registryConnection;

    OutgoingLink *m_relay = nullptr;
    AllowList *m_inboundAllow = nullptr;
    QHash<QTcpSocket *, InboundPeer> m_inboundPeers;
    qint64 m_inboundWaitingBytes = 0; // of all peers together
    int m_inboundRuns = 0;
    int m_maxInboundRuns = 0;
};
