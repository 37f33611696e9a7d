// An HMS simulator for commissioning a site without its hotel system: it
// listens on the HMS port, opens a link session with LS when the interface
// server connects, then sends the key requests and key deletes it is given
// and prints the key answers.
//
//   hmssim [--port N] [--file FILE] [--timeout SECONDS] [RECORD ...]
//
// A RECORD is a record text such as "KR|WS1|KC1|G#1|RN101|GA261213|GD261214|";
// the frame is added. With --file, one record per line (empty lines and lines
// starting with # are skipped). It ends when every record has its key answer:
// exit code 0 when all were answered "|ASOK|CTOK|", 1 otherwise, 2 on a time-out.
#include "common/linkrecord.h"
#include "common/recordreader.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cstdio>

namespace {

// Every log line gets a timestamp and is flushed at once, so sent and received lines keep their
// order even when stdout is piped.
void say(const QByteArray &line)
{
    std::printf("%s %s\n", Link::TimeStamp(QDateTime::currentDateTime()).constData(), line.constData());
    std::fflush(stdout);
}

// Turns a unit into printable text. A single ACK, NAK or ENQ byte becomes its name. A framed
// record loses its leading STX and the first ETX with everything after it, so
// "<STX>KA|...|<ETX>..." shows as "KA|...|".
QByteArray shown(const QByteArray &unit)
{
    if (unit == QByteArray(1, Link::ACK))
        return "<ACK>";
    if (unit == QByteArray(1, Link::NAK))
        return "<NAK>";
    if (unit == QByteArray(1, Link::ENQ))
        return "<ENQ>";
    QByteArray text = unit;
    if (text.startsWith(Link::STX))
        text.remove(0, 1);
    const qsizetype etx = text.indexOf(Link::ETX);
    if (etx >= 0)
        text.truncate(etx);
    return text;
}

class Simulator : public QObject
{
public:
    // The time-out starts at construction, so it also counts the wait for the interface server to
    // connect. If it fires first, the program exits with 2.
    Simulator(QByteArrayList records, int timeoutSeconds) : m_records(std::move(records))
    {
        connect(&m_server, &QTcpServer::newConnection, this, &Simulator::accept);
        QTimer::singleShot(timeoutSeconds * 1000, this, [this] {
            say("time-out: " + QByteArray::number(m_answered) + " of " +
                QByteArray::number(m_records.size()) + " key requests answered");
            QCoreApplication::exit(2);
        });
    }
    // Port 0 lets the system choose a free port; port() reports it afterwards.
    bool listen(quint16 port) { return m_server.listen(QHostAddress::Any, port); }
    quint16 port() const { return m_server.serverPort(); }

private:
    // Drains every pending connection. While a link is held, later connections are aborted, so
    // only one interface server is served.
    void accept()
    {
        while (QTcpSocket *link = m_server.nextPendingConnection()) {
            if (m_link) { // one interface server at a time
                link->abort();
                link->deleteLater();
                continue;
            }
            m_link = link;
            say("interface server connected from " + link->peerAddress().toString().toLatin1());
            // The reader is parented to the socket, so it is deleted together with the link.
            auto *reader = new RecordReader(link, link);
            connect(reader, &RecordReader::record, this, &Simulator::received);
            // After a disconnect the link slot is freed for a new connection. m_next, m_answered
            // and m_sessionOpen keep their values across reconnects.
            connect(link, &QTcpSocket::disconnected, this, [this] {
                say("interface server disconnected");
                m_link->deleteLater();
                m_link = nullptr;
            });
            // The simulator opens the link session itself by sending LS as soon as the server
            // connects.
            send(Link::Frame(Link::LinkStartText(QDateTime::currentDateTime())));
        }
    }
    void send(const QByteArray &framed)
    {
        say("sent     " + shown(framed));
        m_link->write(framed);
        m_link->flush();
    }
    // Only one key request is outstanding at a time: a KA answer counts as answered and triggers
    // the next record. KA returns before the ACK write below, so it is not acknowledged here.
    void received(const QByteArray &unit)
    {
        const QByteArray text = shown(unit);
        const QByteArrayList items = Link::SplitItems(text);
        // An unknown record type becomes an empty type and is handled like any other non-KA unit.
        const QByteArray type = Link::RecordTypeOf(items).value_or(QByteArray());
        if (type == "KA") {
            say("answer   " + text);
            ++m_answered;
            // A single answer not ending in "|ASOK|CTOK|" makes the final exit code 1.
            m_allOk = m_allOk && text.endsWith("|ASOK|CTOK|");
            sendNext();
            return;
        }
        say("received " + text);
        // Only multi-byte units are acknowledged, so a single ACK, NAK or ENQ byte from the server
        // draws no ACK back.
        if (unit.size() > 1)
            m_link->write(QByteArray(1, Link::ACK));
        // The first LA starts sending the records; any later LA is only acknowledged.
        if (type == "LA" && !m_sessionOpen) {
            m_sessionOpen = true;
            sendNext();
        }
    }
    // Sends the next record, or exits once every record has an answer. With no records at all, the
    // first LA exits 0 at once, because m_answered 0 >= size 0 and m_allOk is still true.
    void sendNext()
    {
        if (m_next < m_records.size()) {
            send(Link::Frame(m_records.at(m_next++)));
            return;
        }
        if (m_answered >= m_records.size()) {
            say(m_allOk ? QByteArray("all key requests answered OK") : QByteArray("some key requests failed"));
            QCoreApplication::exit(m_allOk ? 0 : 1);
        }
    }

    QTcpServer m_server;
    QTcpSocket *m_link = nullptr;
    QByteArrayList m_records;
    // Index of the next record to send; it is advanced before the answer arrives.
    qsizetype m_next = 0;
    int m_answered = 0;
    // Set by the first LA, so records start only after the link session is acknowledged.
    bool m_sessionOpen = false;
    bool m_allOk = true;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("HMS simulator: sends key requests to the interface server."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("port"), QStringLiteral("HMS port to listen on (55555)."),
                      QStringLiteral("N"), QStringLiteral("55555")});
    parser.addOption({QStringLiteral("file"), QStringLiteral("Read records from FILE, one a line."),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("timeout"), QStringLiteral("Give up after SECONDS (60)."),
                      QStringLiteral("SECONDS"), QStringLiteral("60")});
    parser.addPositionalArgument(QStringLiteral("record"), QStringLiteral("A record text, e.g. KR|WS1|KC1|G#1|RN101|"));
    parser.process(app);

    // Records given on the command line are sent before those read from --file.
    QByteArrayList records;
    for (const QString &r : parser.positionalArguments())
        records << r.toUtf8();
    if (parser.isSet(QStringLiteral("file"))) {
        QFile file(parser.value(QStringLiteral("file")));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(file.fileName()));
            return 2;
        }
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QByteArray t = line.trimmed();
            if (!t.isEmpty() && !t.startsWith('#'))
                records << t;
        }
    }
    // A --timeout that is not a number gives 0 from toInt. The time-out then fires as soon as the
    // event loop runs.
    Simulator simulator(records, parser.value(QStringLiteral("timeout")).toInt());
    if (!simulator.listen(quint16(parser.value(QStringLiteral("port")).toUInt()))) {
        std::fprintf(stderr, "cannot listen on port %s\n", qPrintable(parser.value(QStringLiteral("port"))));
        return 2;
    }
    // (--port 0: a free port, named here)
    say("waiting for the interface server on port " + QByteArray::number(simulator.port()));
    std::fflush(stdout);
    return app.exec();
}
