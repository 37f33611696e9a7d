#pragma once

#include "server/core/httpport.h"
#include "server/core/statusbook.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <functional>

class AllowList;

// The running server seen over HTTP, for the IT staff and their monitoring:
// GET / (a page that shows /status.json and refreshes itself), GET /health
// (200 or 503, with each part's state in JSON; 200 with status "standby" for
// the standby of a site with two servers), GET /metrics (Prometheus
// text format) and GET /status.json. It listens on this
// computer's loopback addresses, or on all when `hallow` names more hosts;
// other peers are closed unread. It only reads: nothing it serves changes
// the server. The port's limits are HttpPort's.
class StatusHttp : public QObject
{
    Q_OBJECT
public:
    // What the book does not keep: the state of the moment.
    struct Now {
        QString driver; // the database's Qt driver
        struct Computer {
            int id = 0;
            QString name;
            bool reachable = false;  // its connection is up
            qint64 waiting = 0;      // texts not yet confirmed by its client
            qint64 oldestAgeMs = -1; // how long the oldest of them has waited; -1: none waits
            QString failure;         // why it cannot be reached, in words
            qint64 delivered = 0;    // texts it confirmed
            qint64 resent = 0;       // texts sent to it again
            QString certificate;     // its certificate expires soon (in words)
        };
        QList<Computer> computers;
        int inboundPeers = 0;
        // How the hand-on to the issue computers is protected, in words
        // (empty for the plain edition, which hands nothing on); `handOnWarning`:
        // what an administrator must do about it (plain, broken, expiring).
        QString handOn, handOnWarning;
        QDateTime handOnExpires; // this server's certificate, when TLS is on
        // The full edition hands each stored text on: `waitingRows` are the
        // rows of the last key requests whose desk has not confirmed them.
        bool handsOn = false;
        QSet<qint64> waitingRows;
        // The settings in force have these problems; the last reload was
        // refused for these.
        QStringList settingsProblems, settingsRefused;
    };

    StatusHttp(const StatusBook *book, std::function<Now()> now, QObject *parent = nullptr);
    ~StatusHttp() override;

    // Listens on `port` (0: closed); `allow`: hosts besides this computer.
    // False with the reason when the port cannot be opened.
    bool listen(int port, const QStringList &allow, QString *error);
    quint16 port() const;
    // The port's own limits, for tests that reach them quickly.
    HttpPort *http() const { return m_http; }

    // The bodies, made from the book and the moment.
    static QJsonObject Health(const StatusBook &book, bool *healthy);
    static QByteArray Metrics(const StatusBook &book, const Now &now);
    static QJsonObject Status(const StatusBook &book, const Now &now);

private:
    HttpPort::Response answer(const QByteArray &path) const;

    const StatusBook *m_book;
    std::function<Now()> m_now;
    AllowList *m_allow;
    HttpPort *m_http;
    QByteArray m_page; // the status page, from the resource
};
