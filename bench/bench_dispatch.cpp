// Key request to key answer over one HMS link on loopback, with a connected
// issue computer, for the embedded database (SQLite) and a PostgreSQL server
// that this program starts itself. Beside each it prints, measured in the same
// run, a loopback round trip and the rate of single committed inserts.
#include "common/linkrecord.h"
#include "tests/support/pgcluster.h"
#include "tests/support/serverfixture.h"
#include "tests/support/sqlfixture.h"
#include "server/core/servercore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <algorithm>
#include <cstdio>

namespace {

// Waits for the condition by handling events as they come (no polling sleep,
// which would blur the figures by its own 10 ms steps).
template<typename Condition>
bool waitUntil(Condition condition, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

double percentile(QList<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values.at(qMin(values.size() - 1, qsizetype(p * values.size())));
}

// One committed single-row insert into servermessage.
double committedInsertUs(QSqlQuery &insert)
{
    QElapsedTimer t;
    t.start();
    insert.addBindValue(QByteArray("KR|WS1|KC1|G#1|RN101|\x03x"));
    insert.addBindValue(QDateTime::currentDateTime());
    insert.addBindValue(QStringLiteral("bench"));
    insert.exec();
    return t.nsecsElapsed() / 1000.0;
}

// The HMS and the issue computer, played from a thread of their own (as
// other machines would), so that their work is not counted as the server's.
// It sends key requests and times each until its key answer arrives.
class Peers : public QObject
{
public:
    FakeHms *hms = nullptr;
    FakeIssueComputer *client = nullptr;
    std::atomic<int> hmsPort{0}, clientPort{0};
    std::atomic<bool> done{false};
    QList<double> latency; // filled by a round, read after `done`
    double streamRate = 0;

    void start()
    {
        hms = new FakeHms;
        client = new FakeIssueComputer;
        hmsPort = hms->port();
        clientPort = client->port();
    }
    // Round trips from this thread to an echo in the server's thread: the
    // same way there and back as a key request and its answer take.
    void connectEcho(quint16 port)
    {
        m_echo = new QTcpSocket(this);
        m_echo->connectToHost(QHostAddress::LocalHost, port);
        m_echo->waitForConnected(2000);
        m_echo->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        QObject::connect(m_echo, &QTcpSocket::readyRead, this, [this] {
            m_echo->readAll();
            trips << m_clock.nsecsElapsed() / 1000.0;
            if (--m_left == 0) {
                done = true;
                return;
            }
            m_clock.start();
            m_echo->write("x");
            m_echo->flush();
        });
    }
    void tripRound(int count)
    {
        done = false;
        trips.clear();
        m_left = count;
        m_clock.start();
        m_echo->write("x");
        m_echo->flush();
    }
    QList<double> trips;
    // Sends `count` requests one at a time (or all at once when `stream`).
    void round(int count, bool stream)
    {
        done = false;
        latency.clear();
        m_left = count;
        m_stream = stream;
        m_expected = answered() + (stream ? count : 1);
        if (!m_hooked) {
            m_hooked = true;
            QObject::connect(hms->link(), &QTcpSocket::readyRead, this, [this] { onAnswers(); });
        }
        m_clock.start();
        if (stream) {
            QByteArray all;
            for (int i = 0; i < count; ++i)
                all += request();
            hms->send(all);
        } else {
            hms->send(request());
        }
    }
    int delivered() const { return int(client->received.count("KR|")); }

private:
    QByteArray request()
    {
        return Link::Frame("KR|WS1|KC1|G#" + QByteArray::number(m_sent++) + "|RN101|GA261213|GD261214|");
    }
    int answered()
    {
        qsizetype at = hms->received.indexOf("KA|", qMax<qsizetype>(0, m_scanned - 2));
        while (at >= 0) {
            ++m_answers;
            at = hms->received.indexOf("KA|", at + 3);
        }
        m_scanned = hms->received.size();
        return m_answers;
    }
    void onAnswers()
    {
        // FakeHms appends what arrives in its own slot, connected earlier.
        if (answered() < m_expected)
            return;
        if (m_stream) {
            streamRate = m_left / (m_clock.nsecsElapsed() / 1e9);
            done = true;
            return;
        }
        latency << m_clock.nsecsElapsed() / 1000.0;
        if (--m_left == 0) {
            done = true;
            return;
        }
        m_expected = m_answers + 1;
        m_clock.start();
        hms->send(request());
    }

    QElapsedTimer m_clock;
    QTcpSocket *m_echo = nullptr;
    qsizetype m_scanned = 0;
    int m_answers = 0, m_expected = 0, m_left = 0, m_sent = 0;
    bool m_stream = false, m_hooked = false;
};

// The machine is shared and its speed drifts, so every figure is taken in
// interleaved rounds: key requests, committed inserts and round trips side by
// side, and the medians compared.
void run(const char *name, const QByteArray &settings, const QString &checkConnection)
{
    QThread thread;
    Peers peers;
    peers.moveToThread(&thread);
    thread.start();
    QMetaObject::invokeMethod(&peers, [&] { peers.start(); }, Qt::BlockingQueuedConnection);

    WorkFolder folder;
    folder.writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(peers.hmsPort.load()) +
                         "\ncport=" + QByteArray::number(peers.clientPort.load()) + "\n" + settings);
    {
        ServerCore form;
        form.loadSettings();
        QCoro::waitFor(form.connectDatabase());
        form.activateLink();
        (void)waitUntil([&] { return form.isHmsLinkUp(); }, 3000);
        QThread::msleep(100); // the peers' side has accepted the link

        QTcpServer echo; // answers the peers' round trips from the server's thread
        echo.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&echo, &QTcpServer::newConnection, [&echo] {
            QTcpSocket *s = echo.nextPendingConnection();
            s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
                s->write(s->readAll());
                s->flush();
            });
        });
        QMetaObject::invokeMethod(&peers, [&] { peers.connectEcho(echo.serverPort()); },
                                  Qt::BlockingQueuedConnection);
        QSqlQuery insert(QSqlDatabase::database(checkConnection));
        insert.prepare(QStringLiteral("insert into servermessage(message,sdatetime,computer) values(?,?,?)"));

        QList<double> latency, inserts, trips, streamRates, insertRates;
        int sent = 0;
        const int rounds = 8, perRound = 60, burst = 300;
        const auto runRound = [&](int count, bool stream) {
            QMetaObject::invokeMethod(&peers, [&] { peers.round(count, stream); }, Qt::BlockingQueuedConnection);
            (void)waitUntil([&] { return peers.done.load(); }, 120000);
            sent += count;
        };
        for (int round = 0; round < rounds; ++round) {
            // Finest interleaving: one key request, one committed insert, one
            // round trip, so that each meets the same conditions.
            for (int i = 0; i < perRound; ++i) {
                runRound(1, false);
                latency += peers.latency;
                inserts << committedInsertUs(insert);
                QMetaObject::invokeMethod(&peers, [&] { peers.tripRound(1); }, Qt::BlockingQueuedConnection);
                (void)waitUntil([&] { return peers.done.load(); }, 10000);
                trips += peers.trips;
            }
            runRound(burst, true);
            streamRates << peers.streamRate;
            QElapsedTimer t;
            t.start();
            for (int i = 0; i < burst; ++i)
                committedInsertUs(insert);
            insertRates << burst / (t.nsecsElapsed() / 1e9);
        }
        QThread::msleep(300);
        int delivered = 0;
        QMetaObject::invokeMethod(&peers, [&] { delivered = peers.delivered(); }, Qt::BlockingQueuedConnection);

        const double rtt = percentile(trips, 0.5), ins = percentile(inserts, 0.5);
        const double rate = percentile(streamRates, 0.5), insRate = percentile(insertRates, 0.5);
        std::printf("%s\n", name);
        std::printf("  key request -> key answer: median %.0f us, p99 %.0f us (%lld requests)\n",
                    percentile(latency, 0.5), percentile(latency, 0.99), qlonglong(latency.size()));
        std::printf("  loopback round trip (peer thread to server thread and back): median %.0f us;"
                    " committed insert: median %.0f us\n", rtt, ins);
        std::printf("  latency target 2 x (round trip + insert) = %.0f us\n", 2 * (rtt + ins));
        std::printf("  sustained: median %.0f key requests/s; committed inserts: median %.0f/s (target %.0f/s)\n",
                    rate, insRate, insRate / 2);
        std::printf("  %d key requests sent, %d delivered to the issue computer\n", sent, delivered);
    }
    QMetaObject::invokeMethod(&peers, [&] {
        delete peers.hms;
        delete peers.client;
    }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
    QCoreApplication app(argc, argv);

    // Optional argument: "sqlite" or "postgresql" to measure one of them.
    const QByteArray only = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("bench.db"));
    SqlFixture::CreateSqlite(file);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("lite"));
        db.setDatabaseName(file);
        db.open();
        QSqlQuery(db).exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        QSqlQuery(db).exec(QStringLiteral("PRAGMA synchronous=FULL"));
        SqlFixture::Exec(QStringLiteral("lite"), QStringLiteral("insert into workgroup values('1','127.0.0.1','')"));
    }
    if (only != "postgresql")
        run("SQLite (WAL, synchronous=FULL)", "conn_type=0\ndatabase=" + QFile::encodeName(file) + "\n",
        QStringLiteral("lite"));

    if (only == "sqlite")
        return 0;
    PgCluster pg;
    QString error;
    if (!pg.start(&error)) {
        std::printf("PostgreSQL: not measured (%s)\n", qPrintable(error));
        return 0;
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("pg"));
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(pg.port());
        db.setDatabaseName(QStringLiteral("rv3000"));
        db.setUserName(QStringLiteral("postgres"));
        db.open();
        SqlFixture::RunSchema(db, QStringLiteral(SCHEMA_DIR "/postgresql.sql"));
        SqlFixture::Exec(QStringLiteral("pg"), QStringLiteral("insert into workgroup values('1','127.0.0.1','')"));
    }
    run("PostgreSQL (throwaway cluster, fsync off)",
        "conn_type=1\ndriver=QPSQL\nInitial Catalog=rv3000\nUser ID=postgres\nData Source=127.0.0.1," +
            QByteArray::number(pg.port()) + "\n",
        QStringLiteral("pg"));
    return 0;
}
