#pragma once

#include "common/refusalnotice.h"

#include <QCoroTask>
#include <QJsonValue>
#include <QObject>
#include <QStringList>
#include <functional>

class QLocalServer;
class QLocalSocket;

// The running server's control socket, for `ifserverctl`: a Unix socket
// "control" in the server's runtime folder (ControlPath). Only root, the
// server's own user and the members of the group "vantor-interface" may use
// it: the socket is 0660, and each peer's credentials are checked as it
// connects (a peer refused gets one answer that says so, and is closed).
//
// A peer sends one request, a line of JSON {"args": ["computers", "add",
// ...]}, and gets one answer line {"ok": true|false, "text": "...", "data":
// ...}. A request that follows (traffic --follow) then gets a line {"line":
// "..."} for each new line until it goes. At most 8 peers at once; a request
// of at most 64 KB; a peer that sends no whole request within 60 s is closed.
class ControlPort : public QObject
{
public:
    struct Reply {
        bool ok = true;
        QString text;    // for people
        QJsonValue data; // for scripts (--json)
        bool follow = false;
    };
    using Handler = std::function<QCoro::Task<Reply>(QStringList args)>;

    static constexpr int MaxPeers = 8;
    static constexpr int MaxRequestBytes = 64 * 1024;
    static constexpr int IdleMs = 60 * 1000;
    static constexpr const char *AdminGroup = "vantor-interface";

    explicit ControlPort(Handler handler, QObject *parent = nullptr);
    ~ControlPort() override;

    // Listens at `path` (a stale socket there is replaced). False with the
    // reason.
    bool listen(const QString &path, QString *error);
    QString path() const;
    // Hands new lines to every peer that follows.
    void follow(const QStringList &lines);

private:
    void take(QLocalSocket *peer);
    QCoro::Task<> serve(QLocalSocket *peer, QByteArray request);
    static void Send(QLocalSocket *peer, const QJsonValue &line);

    Handler m_handler;
    QLocalServer *m_server = nullptr;
    QList<QLocalSocket *> m_followers;
    int m_peers = 0;
    RefusalNotice m_notice;
};
