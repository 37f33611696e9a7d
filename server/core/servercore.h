#pragma once

#include "server/core/dbworker.h"
#include "server/core/keydispatcher.h"
#include "server/core/requeststore.h"
#include "server/core/siterole.h"
#include "server/core/statusbook.h"
#include "server/core/statushttp.h"
#include "server/core/thesystem.h"

#include <QCoroTask>
#include <QObject>

class HmsLink;
class InboundRelay;
class IssuePool;
class QSqlTableModel;
class DatabaseClaim;
class Retention;
class ServerControl;
class StatusHttp;
class TrafficLog;

// The interface server without its window. It owns its parts and wires them
// once: the link session with the HMS (HmsLink), the key requests
// (KeyDispatcher), their storing and the registry (RequestStore), the
// connections to the issue computers (IssuePool), the inbound listener and
// relay (InboundRelay), the traffic logs (TrafficLog) and, on a site with two
// servers, whether this one is active or the standby (SiteRole). It holds the
// settings and offers start, exit, close and reload. The window shows what it
// reports through signals and calls it; the headless program runs it alone.
class ServerCore : public QObject
{
    Q_OBJECT
public:
    explicit ServerCore(QObject *parent = nullptr, ServerEdition edition = ServerEdition::Full);
    ~ServerCore() override;
    ServerEdition edition() const { return m_edition; }

    // --- Start-up, settings, exit -----------------------------------------------
    enum class StartOrder {
        WithPauses,    // the window's: listener, 2 s, HMS link, 2 s, database
        DatabaseFirst, // headless: listener, database, HMS link, without pauses
    };
    Q_ENUM(StartOrder)
    // The start-up sequence (FormCreate). Records that arrive meanwhile are
    // handled at once; key requests among them wait for the database step.
    // Emits `started` at its end. On a site with two servers (`standby=1`)
    // the database and the active lock come first, in either order, and
    // only the active opens the listener, the HMS link and the pool.
    QCoro::Task<> start(StartOrder order = StartOrder::WithPauses);
    // Reads the settings file and hands the settings to the parts (the
    // inbound allow list is made anew); ends the wait for an LA.
    void loadSettings();
    // A reload (SIGHUP, the settings window, ifserverctl): a file with
    // problems changes nothing and is named until a reload without them;
    // keys that only a start takes up (sport, the database's, standby) keep
    // their values in force and are named.
    struct Reload {
        bool applied = true;
        QStringList problems;     // why it was not applied
        QStringList changed;      // "key=value" lines now in force
        QStringList needsRestart; // "key (new -> in force)"
    };
    Reload reloadSettings();
    // The problems of the settings in force, and of the last reload that was
    // refused (empty once one is applied).
    const QStringList &settingsProblems() const { return m_settingsProblems; }
    const QStringList &settingsRefused() const { return m_settingsRefused; }
    const TheSystem::Settings &settings() const { return m_settings; }
    // The settings in force and the link flags, as they stand now.
    ServerState state() const;
    QString computerName() const { return m_computerName; } // shown in place of the database host
    // Alone, active or the standby (`standby=1`).
    SiteRole::Role role() const { return m_role->role(); }
    // Exit (the Exit button, or a stop signal); the tray menu's Exit (N2Click)
    // leaves the reconnect timer running. The close handling follows.
    void requestExit();
    void requestExitFromTrayMenu();
    // The close handling (FormClose): the link end, the logs closed. Emits
    // `closed` when done; runs once.
    QCoro::Task<> close();
    bool isClosed() const { return m_closed; }

    // --- The HMS link --------------------------------------------------------------
    bool isHmsLinkUp() const;
    bool isReconnecting() const; // the reconnect timer Timer2 runs
    void startReconnecting();
    // Activates the link towards the settings' host and port.
    void activateLink();
    // One record read on the HMS link (fclientRead).
    QCoro::Task<> handleHmsRecord(QByteArray read);
    // The hidden link commands: ENQ (Button8Click), ACK (Button9Click), NAK
    // (Button10Click), LS (Button6Click), reactivate (Button7Click), LE
    // (Button12Click); and the LS after a change of the HMS host.
    void sendEnq();
    void sendAck();
    void sendNak();
    QCoro::Task<> restartLinkSession();
    void reactivateLink();
    QCoro::Task<> sendManualLinkEnd();
    QCoro::Task<> sendLinkStartAfter(QString host, int port);

    // --- Key requests and the database ------------------------------------------------
    // Start-up's database step; false when it cannot be opened.
    QCoro::Task<bool> connectDatabase();
    DatabaseTarget databaseTarget() const;
    const QList<ComputerRow> &registryRows() const;
    QSqlTableModel *registryModel();    // for the registry window
    QList<int> pooledComputers() const; // ids with a connection (S_computer)
    // The issue computers whose oldest text has waited longer than a minute,
    // in words for a status line ("12 texts wait for issue computer 3
    // (desk3) since 4 min"); empty when none.
    QString longWaitingTexts() const;
    const KeyDispatcher::KeyAnswers &keyAnswers() const;
    // A key answer sent by hand for the last key request (the hidden
    // answer buttons Button11Click, Button2Click to Button5Click).
    void sendManualAnswer(const QString &answer);
    static constexpr int StoreTimeLimitMs = RequestStore::TimeLimitMs;

    // --- The inbound listener -----------------------------------------------------------
    // Listens on `sport`; false with the reason when the port is taken.
    bool startListener(QString *error = nullptr);
    quint16 inboundPort() const; // 0 while closed
    int inboundRuns() const;     // handler runs under way
    int maxInboundRuns() const;  // the most at once so far

    // --- The status page, health check and metrics ----------------------------------------
    // Start-up's step (and a reload's, when `hport` or `hallow` changed):
    // listens on `hport`; a port that cannot be opened is logged.
    void openStatusPort();
    // The port they are served on; 0 while off.
    quint16 statusPort() const;

    // --- The control socket of ifserverctl ----------------------------------------
    // Listens on the control socket in the runtime folder (see ServerControl);
    // the program calls it once it holds its single-instance lock. False
    // with the reason.
    bool openControlSocket(QString *error);
    QString controlSocketPath() const;

    // --- One server per database ---------------------------------------------------
    // The programs claim their database at start (DatabaseClaim), before
    // anything is opened towards the site; `self` names this server to a
    // second one. A database claimed by another server: start ends there,
    // and `databaseInUse` says who has it.
    void claimDatabaseAtStart(const QString &self) { m_claimAs = self; }

    // --- Logs and display -------------------------------------------------------------
    // Received texts go to the status memo ("Display Receive Info", CheckBox6).
    void setShowReceivedTexts(bool show);
    void openLogs();
    // The last records sent by hand or through the inbound listener (Memo1).
    const QStringList &sentLines() const;
    QString statusPanelText(int panel) const { return m_statusPanel[panel == 0 ? 0 : 1]; }

Q_SIGNALS:
    void settingsLoaded();
    // Status memo lines, oldest first: texts received on the HMS link (at
    // most about ten times a second, made only while something takes them).
    void receivedLines(const QStringList &lines);
    void statusPanelChanged(int panel, const QString &text);
    void started();                        // the start-up sequence has run to its end
    void closed();                         // the close handling is done
    void hmsLinkChanged(bool up);          // the HMS link came up or went down
    void keyRequestAnswered(bool ok);      // `ok` unless with the failure answer
    void registryReopened();               // the registry model has its table now
    void roleChanged(SiteRole::Role role); // became active, or the standby
    // Start-up found the database claimed by another server (in words, with
    // who has it); this one opened nothing and must end.
    void databaseInUse(const QString &why);

protected:
    void connectNotify(const QMetaMethod &signal) override;

private:
    friend class ServerControl; // the administrator's commands reach the parts
    // The state of the moment that the status page shows.
    StatusHttp::Now statusNow() const;

private:
    void activateLinkAtStart();
    void openListener();
    // The active's work: the listener, the HMS link and the pool (with the
    // registry as read when the lock was taken); dropped for the standby.
    void takeUpWork(const QList<ComputerRow> &rows);
    void dropWork();
    void setStatusPanel(int panel, const QString &text);
    // The failure answer for a record whose handling failed: written, and shown.
    void sendFailureAnswer(const QByteArray &framed);
    void applySettings(); // hands m_settings to the parts

    ServerEdition m_edition;
    // The hand-on's TLS from the settings, to the pool and the status page.
    void applyHandOnTls();
    TheSystem::Settings m_settings;
    QStringList m_settingsProblems, m_settingsRefused;
    QString m_computerName;
    QString m_handOn, m_handOnWarning; // see StatusHttp::Now
    QDateTime m_handOnExpires;
    TrafficLog *m_traffic;
    HmsLink *m_hms;
    RequestStore *m_store;
    IssuePool *m_pool;
    KeyDispatcher *m_keys;
    InboundRelay *m_inbound;
    SiteRole *m_role;
    bool m_roleDecided = false; // start-up read `standby`; a reload keeps it
    StatusBook m_book;
    StatusHttp *m_http;
    ServerControl *m_control = nullptr;
    Retention *m_retention;
    QString m_claimAs;                      // empty: no claim (tests)
    std::unique_ptr<DatabaseClaim> m_claim; // held while the server runs
    int m_httpPort = -1; // the port and hosts it listens for now; -1: not opened yet
    QStringList m_httpAllow;
    QString m_statusPanel[2];
    bool m_closing = false;
    bool m_closed = false;
};
