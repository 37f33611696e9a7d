#pragma once

// A loopback listener that plays the HMS of a site with two interface
// servers, as an HMS behaves: each new link is the site's link from its
// LS answer on (older links stay open and are read, so whatever an old
// server still sends is seen), the HMS opens it with an LS and answers the
// server's LA with its own; key requests go out on the link in use, and a
// key request left without an answer for 3 s is sent again there.

#include "common/linkrecord.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

class ResendingHms : public QObject
{
public:
    static constexpr int ResendMs = 3000;

    struct Connection
    {
        QTcpSocket *socket = nullptr;
        qint64 connectedMs = -1; // on this HMS's clock
        qint64 readyMs = -1;     // its LS answer's LA came
        qint64 droppedMs = -1;
        qint64 linkEndMs = -1;   // the server's LE came (the HMS answers it with its own)
        qint64 lastBytesMs = -1; // the server's last bytes came
        QByteArray pending;      // bytes not yet cut into records
    };
    // One key answer as it came.
    struct Answer
    {
        int link = -1;
        bool ok = false; // ASOK
        qint64 atMs = 0;
    };

    ResendingHms()
    {
        m_clock.start();
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection())
                accept(s);
        });
        m_resend.setInterval(100);
        connect(&m_resend, &QTimer::timeout, this, [this] { resendOverdue(); });
        m_resend.start();
    }

    ~ResendingHms() override
    {
        for (const Connection &c : std::as_const(m_links))
            c.socket->disconnect(this);
    }

    int port() const { return m_server.serverPort(); }
    qint64 now() const { return m_clock.elapsed(); }
    const QList<Connection> &links() const { return m_links; }
    // The newest link whose session is up; -1: none.
    int current() const { return m_current; }

    // Key request number `n` (its G#): at once on the link in use, or once
    // a link is up.
    void sendKeyRequest(int n)
    {
        m_sentAt.insert(n, -1);
        if (m_current >= 0)
            send(n);
    }
    int requestsSent() const { return int(m_sentAt.size()); }
    int resends() const { return m_resends; }
    const QHash<int, QList<Answer>> &answers() const { return m_answers; }
    // Every key request sent so far has an ASOK.
    bool allAnsweredOk() const
    {
        for (auto it = m_sentAt.cbegin(); it != m_sentAt.cend(); ++it)
            if (!answeredOk(it.key()))
                return false;
        return true;
    }
    bool answeredOk(int n) const
    {
        const QList<Answer> seen = m_answers.value(n);
        return std::any_of(seen.cbegin(), seen.cend(), [](const Answer &a) { return a.ok; });
    }
    // Key answers that came on `link` after `sinceMs`.
    int answersOn(int link, qint64 sinceMs) const
    {
        int count = 0;
        for (const QList<Answer> &seen : m_answers)
            for (const Answer &a : seen)
                count += a.link == link && a.atMs > sinceMs;
        return count;
    }

private:
    void accept(QTcpSocket *s)
    {
        const int index = int(m_links.size());
        m_links.append({s, now(), -1, -1, -1, -1, {}});
        connect(s, &QTcpSocket::readyRead, this, [this, index] { read(index); });
        connect(s, &QTcpSocket::disconnected, this, [this, index] {
            m_links[index].droppedMs = now();
            if (m_current == index)
                m_current = -1;
        });
        write(index, Link::LinkStartText(QDateTime::currentDateTime()));
    }

    void write(int link, const QByteArray &record)
    {
        QTcpSocket *s = m_links.at(link).socket;
        s->write(Link::Frame(record));
        s->flush();
    }

    void send(int n)
    {
        m_sentAt[n] = now();
        write(m_current, "KR|RN" + QByteArray::number(100 + n % 900) + "|G#" + QByteArray::number(n) + "|KC1|WS2|");
    }

    void read(int index)
    {
        Connection &link = m_links[index];
        const QByteArray bytes = link.socket->readAll();
        if (!bytes.isEmpty())
            link.lastBytesMs = now();
        link.pending += bytes;
        for (;;) {
            const qsizetype stx = link.pending.indexOf(Link::STX);
            const qsizetype etx = stx < 0 ? -1 : link.pending.indexOf(Link::ETX, stx);
            if (etx < 0 || etx + 1 >= link.pending.size())
                break;
            const QByteArray text = link.pending.mid(stx + 1, etx - stx - 1);
            link.pending.remove(0, etx + 2); // the check byte follows the ETX
            record(index, text);
        }
    }

    void record(int index, const QByteArray &text)
    {
        if (text.startsWith("LA|") && m_links[index].readyMs < 0) {
            m_links[index].readyMs = now();
            write(index, Link::LinkAliveText(QDateTime::currentDateTime()));
            m_current = index;
            // What never went out goes now; what went out on an older link
            // waits for its 3 s.
            QList<int> waiting;
            for (auto it = m_sentAt.cbegin(); it != m_sentAt.cend(); ++it)
                if (it.value() < 0)
                    waiting << it.key();
            std::sort(waiting.begin(), waiting.end());
            for (int n : std::as_const(waiting))
                send(n);
        } else if (text.startsWith("LE|")) {
            m_links[index].linkEndMs = now();
            write(index, Link::LinkEndText(QDateTime::currentDateTime()));
            if (m_current == index)
                m_current = -1;
        } else if (text.startsWith("KA|")) {
            static const QRegularExpression gn(QStringLiteral("\\|G#(\\d+)\\|"));
            const QRegularExpressionMatch m = gn.match(QString::fromLatin1(text));
            if (m.hasMatch())
                m_answers[m.captured(1).toInt()].append({index, text.contains("|ASOK|"), now()});
        }
    }

    void resendOverdue()
    {
        if (m_current < 0)
            return;
        QList<int> overdue;
        for (auto it = m_sentAt.cbegin(); it != m_sentAt.cend(); ++it)
            if (it.value() >= 0 && now() - it.value() >= ResendMs && !m_answers.contains(it.key()))
                overdue << it.key();
        std::sort(overdue.begin(), overdue.end());
        for (int n : std::as_const(overdue)) {
            ++m_resends;
            send(n);
        }
    }

    QElapsedTimer m_clock;
    QTcpServer m_server;
    QTimer m_resend;
    QList<Connection> m_links;
    int m_current = -1;
    QHash<int, qint64> m_sentAt; // G# -> when it last went out (-1: not yet)
    QHash<int, QList<Answer>> m_answers;
    int m_resends = 0;
};
