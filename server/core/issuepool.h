#pragma once

#include "server/core/dbworker.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QSslConfiguration>
#include <optional>

class QTcpSocket;
class QTimer;
class RequestStore;

// The connections to the issue computers (the socket table S_computer), and
// the texts stored for each that wait until its client confirms them.
//
// Each registered computer id is a desk. A text stored for a desk waits in
// the database (delivered = 0) until the desk's client says it committed it
// to its own queue; the pool holds the oldest of them in memory and sends
// them, oldest first, as `<row id> SOH <text> ETX <check byte>` (the text and
// its check byte as handed on before identities were added). The client
// answers `ACK <row id> ETX` on the same connection. Whenever a desk's
// connection is made (start-up, a reconnect, a takeover) its waiting texts
// are read anew from the database and sent again; a desk with texts waiting
// is connected again every few seconds, and one that confirms nothing for a
// while is connected anew. The client stores a text it already has once
// only, so a text sent again never makes a second card.
class IssuePool : public QObject
{
    Q_OBJECT
public:
    // What became of a handed-on key request.
    enum class Delivery {
        Sent,    // written to the desk's connection; waits for its confirmation
        Waiting, // waits for the desk's connection (or behind older texts)
    };
    Q_ENUM(Delivery)

    // Texts of one desk held in memory; the rest wait in the database and
    // are read a page at a time as these are confirmed.
    static constexpr int MaxHeld = 1000;
    static constexpr int PageSize = 500;
    // Texts sent and not yet confirmed on one connection.
    static constexpr int MaxInFlight = 256;
    // A desk with texts waiting and no connection is tried again this often.
    static constexpr int RetryMs = 3000;
    // A connect that has not completed by then has failed.
    static constexpr int ConnectTimeoutMs = 5000;
    // A desk that confirms nothing for this long while texts are in flight
    // is connected anew (a peer that died without closing its connection).
    static constexpr int ConfirmTimeoutMs = 15000;
    // Confirmed texts are marked delivered in the database this soon, together.
    static constexpr int MarkAfterMs = 100;
    // What a desk may send unread: confirmations are a few bytes each.
    static constexpr qint64 MaxConfirmBytes = 64 * 1024;

    explicit IssuePool(RequestStore *store, QObject *parent = nullptr);
    ~IssuePool() override;

    // The port the issue computers listen on (`cport`).
    void setPort(int port) { m_port = port; }
    // TLS on the hand-on (see HandOnTls): each desk is reached over TLS and
    // must present a certificate of the site's CA that names it as
    // registered; none: plain TCP. Takes effect at each desk's next connect.
    // `refused`: the TLS settings are broken; nothing is sent, and each desk
    // says why.
    void setTls(const std::optional<QSslConfiguration> &config, const QString &refused);
    // Connects to each registry row whose id is a whole number and reads
    // what waits for it; a name that does not resolve is reached at the
    // row's IP address, when it has one.
    void connectAll(const QList<ComputerRow> &rows);
    // Connects to desk `id` anew: what waits for it is read from the
    // database and sent again. `forget`: what is held in memory for it goes
    // first (texts marked delivered by hand). False for a desk it does not know.
    bool reconnect(int id, bool forget = false);
    // Drops every connection and what is held for them (the server became
    // the standby); the texts stay waiting in the database.
    void dropAll();
    // Hands on a text stored as row `rowId` for desk `id`, reached under
    // `name`; a desk renamed in the registry is reached anew.
    Delivery forward(int id, const QString &name, qint64 rowId, const QByteArray &text);

    // The ids of the desks known (with a connection made or under way, or
    // texts waiting).
    QList<int> computers() const { return m_desks.keys(); }
    // Each desk: its name, whether it is up, what waits for it and why it
    // cannot be reached.
    struct State {
        int id = 0;
        QString name;
        bool up = false;
        qint64 waiting = 0;      // texts not yet confirmed (in memory and in the database)
        qint64 oldestAgeMs = -1; // how long the oldest of them has waited; -1: none waits
        QString failure;         // why its last connect failed, in words; empty once it is up
        qint64 delivered = 0;    // texts confirmed since this server took up the work
        qint64 resent = 0;       // texts sent again (a new connection, a lost confirmation)
        QString certificate;     // with TLS: the desk's certificate expires soon (in words)
    };
    QList<State> states() const;
    // Whether the text stored as row `rowId` for desk `id` still waits for
    // its confirmation.
    bool waits(int id, qint64 rowId) const;

Q_SIGNALS:
    // The waiting texts of a desk changed in a way worth showing (one came
    // to wait unreached, or all of a desk's were delivered).
    void waitingChanged();

private:
    struct Text {
        QByteArray text;
        qint64 storedAtMs = 0;
    };
    struct Desk {
        int id = 0;
        QString name;    // as registered: what its texts are stored for
        QString address; // the registered IP address (computerip)
        QTcpSocket *socket = nullptr;
        bool ready = false;         // connected (and, with TLS, the handshake done)
        QString tlsErrors;          // why the last handshake failed
        QString certificateWarning; // its certificate expires within the warning days
        qint64 connectStartedMs = 0;
        QMap<qint64, Text> texts; // held in memory, by row id
        qint64 total = 0;         // waiting in all
        bool loading = false;     // a page is being read
        bool backlog = false;     // texts wait in the database beyond those held
        qint64 retryAfterId = -1; // a read that failed, to be asked again (-1: none)
        qint64 upTo = 0;          // the highest row id held or read
        QSet<qint64> confirmedWhileLoading;
        qint64 sentUpTo = 0;    // texts up to this id went out on the current connection
        qint64 highestSent = 0; // over all connections: sending one up to it is a re-send
        int inFlight = 0;
        qint64 lastProgressMs = 0; // the last confirmation (or first send) on this connection
        QByteArray confirmations;  // unread bytes of the desk
        QString failure;
        bool outageWarned = false; // the warning of this outage was given
        qint64 outageSinceMs = 0;
        qint64 delivered = 0, resent = 0;
        qint64 lastTryMs = 0;
    };

    Desk &desk(int id);
    void connectTo(Desk &d, const QString &host);
    void release(QTcpSocket *socket);
    void connected(int id, QTcpSocket *socket);
    void failed(int id, QTcpSocket *socket, const QString &why);
    void readConfirmations(int id, QTcpSocket *socket);
    void confirmed(Desk &d, qint64 rowId);
    void load(Desk &d, qint64 afterId);
    void loaded(int id, QTcpSocket *socket, qint64 afterId, const DatabaseWorker::Waiting &page);
    void sendMore(Desk &d);
    void flushMarks();
    void tick();
    void settleTotal(Desk &d);
    void noteWaiting(Desk &d);
    void noteReached(Desk &d);
    bool isUp(const Desk &d) const;

    RequestStore *m_store;
    int m_port = 0;
    std::optional<QSslConfiguration> m_tls;
    QString m_tlsRefused;
    QHash<int, Desk> m_desks;
    QList<qint64> m_toMark;
    QTimer *m_markTimer;
    QTimer *m_tick;
    // Bumped by dropAll: pages read for an earlier generation are ignored.
    quint64 m_generation = 0;
};
