// The real daemon (ifserverd) behind a database that another program keeps
// locked: SQLite (a second connection holds its write lock) and a throwaway
// PostgreSQL server (a second session holds a table lock), for 3 s and for
// 20 s. The HMS, played from this process over loopback, sends 1000 key
// requests at 100 a second, then an LS, then an LE. Printed: the slowest ACK,
// the LS and LE answers, how late the latest key answer came after the 5 s
// time limit, and whether every answer told the truth about its row.
#include "common/linkrecord.h"
#include "tests/support/pgcluster.h"
#include "tests/support/serverfixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <cstdio>

namespace {

// With the pacing timer firing every 10 ms, these requests take about 10 s to send.
constexpr int Requests = 1000;
// A key answer that arrives later than this after its KR was sent counts toward
// latestBeyondLimitMs.
constexpr int LimitMs = 5000;

// Filled by Hms::read while the scenario runs and tallied afterwards in scenario; -1 means the
// answer never came, and the printout shows it as -0.001 ms.
struct Figures
{
    qint64 slowestAckUs = 0;
    qint64 lsAnswerUs = -1;
    qint64 leAckUs = -1;
    qint64 latestBeyondLimitMs = LLONG_MIN; // of the key answers that came after the limit
    qint64 slowestAnswerMs = 0;
    int ok = 0, failed = 0, okWithoutRow = 0, failedWithRow = 0, answeredTwice = 0;
};

// Plays the HMS end of the link: scenario pushes a timer into awaitingAck and sentAt before each
// send, and read() takes them back out as ACKs and answers arrive.
class Hms : public QObject
{
public:
    explicit Hms(QTcpServer &server) : m_server(server) {}

    // Waits up to 20 s for the daemon to dial in and keeps only the first pending connection.
    bool waitForLink()
    {
        if (!m_server.waitForNewConnection(20000))
            return false;
        m_link = m_server.nextPendingConnection();
        QObject::connect(m_link, &QTcpSocket::readyRead, this, [this] { read(); });
        return true;
    }
    // Flushing pushes the framed record out at once, so the timers the caller started just before
    // measure from the send.
    void send(const QByteArray &record)
    {
        m_link->write(Link::Frame(record));
        m_link->flush();
    }

    // Each ACK belongs to the oldest record still waiting for one.
    QList<QElapsedTimer> awaitingAck;
    QHash<QByteArray, QElapsedTimer> sentAt; // G# -> when its KR went out
    QHash<QByteArray, QByteArray> answers;   // G# -> "ASOK" or "ASRY"
    QElapsedTimer lsSent, leSent;
    Figures figures;
    bool leAcked = false;
    // Set only after the LS answer, so an ACK that arrives once awaitingAck is empty is not
    // mistaken for the LE's ACK too early.
    bool expectLeAck = false;

private:
    // Bytes build up in m_buffer across readyRead calls; a lone ACK byte is handled, a framed text
    // is consumed whole, and any other byte is dropped one at a time.
    void read()
    {
        m_buffer += m_link->readAll();
        while (!m_buffer.isEmpty()) {
            if (m_buffer.at(0) == Link::ACK) {
                m_buffer.remove(0, 1);
                if (!awaitingAck.isEmpty()) {
                    figures.slowestAckUs = std::max(figures.slowestAckUs, awaitingAck.takeFirst().nsecsElapsed() / 1000);
                } else if (expectLeAck && !leAcked) {
                    figures.leAckUs = leSent.nsecsElapsed() / 1000;
                    leAcked = true;
                }
                continue;
            }
            if (m_buffer.at(0) != Link::STX) {
                m_buffer.remove(0, 1);
                continue;
            }
            const qsizetype etx = m_buffer.indexOf(Link::ETX);
            // A frame is taken only once the byte after ETX has also arrived; until then it stays
            // buffered for the next read.
            if (etx < 0 || etx + 1 >= m_buffer.size())
                return;
            // The text drops STX, ETX and the byte after ETX, which together account for the etx +
            // 2 bytes removed.
            const QByteArray text = m_buffer.mid(1, etx - 1);
            m_buffer.remove(0, etx + 2);
            // Only the first LD after the LS is timed, since lsAnswerUs stops being negative.
            if (text.startsWith("LD|") && figures.lsAnswerUs < 0 && lsSent.isValid())
                figures.lsAnswerUs = lsSent.nsecsElapsed() / 1000;
            if (text.startsWith("KA|")) {
                static const QRegularExpression gn(QStringLiteral("\\|G#(\\d+)\\|"));
                // Pulls the digits from "|G#123|"; a text without that field yields an empty key.
                const QByteArray guest = gn.match(QString::fromLatin1(text)).captured(1).toLatin1();
                // A repeated answer for the same G# is counted, and the later answer overwrites
                // the earlier one.
                if (answers.contains(guest))
                    ++figures.answeredTwice;
                answers.insert(guest, text.contains("|ASOK|") ? "ASOK" : "ASRY");
                const qint64 ms = sentAt.value(guest).elapsed();
                figures.slowestAnswerMs = std::max(figures.slowestAnswerMs, ms);
                // For example, an answer 7200 ms after its KR is 2200 ms beyond the limit.
                if (ms > LimitMs)
                    figures.latestBeyondLimitMs = std::max(figures.latestBeyondLimitMs, ms - LimitMs);
            }
        }
    }

    QTcpServer &m_server;
    QTcpSocket *m_link = nullptr;
    QByteArray m_buffer;
};

// The other program's lock, on its own connection.
struct Lock
{
    QString name;
    // Each query names the connection, so the lock lives on that connection alone. SQLite gets
    // BEGIN EXCLUSIVE; any other driver gets a transaction holding both tables in ACCESS EXCLUSIVE
    // mode until release.
    explicit Lock(const QSqlDatabase &db) : name(db.connectionName())
    {
        QSqlQuery q(QSqlDatabase::database(name));
        if (QSqlDatabase::database(name).driverName() == QLatin1String("QSQLITE")) {
            q.exec(QStringLiteral("BEGIN EXCLUSIVE"));
        } else {
            QSqlDatabase::database(name).transaction();
            q.exec(QStringLiteral("LOCK TABLE servermessage, workgroup IN ACCESS EXCLUSIVE MODE"));
        }
    }
    // Rolling back ends the transaction and with it the lock.
    void release() { QSqlDatabase::database(name).rollback(); }
};

// One timed run: configure and initialise the daemon, start it, lock the database, pace the key
// requests, release the lock after lockMs, then check each answer against the stored rows.
void scenario(const char *engine, const QByteArray &databaseKeys, const std::function<QSqlDatabase(QString)> &open,
              int lockMs)
{
    QTemporaryDir folder;
    QTcpServer hmsServer;
    hmsServer.listen(QHostAddress::LocalHost, 0);
    QFile ini(folder.filePath(QStringLiteral("sys.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write("[sys]\nfserver=127.0.0.1\nfport=" + QByteArray::number(hmsServer.serverPort()) +
              "\nsport=0\ncport=1\n" + databaseKeys);
    ini.close();
    QProcess daemon;
    daemon.setWorkingDirectory(folder.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("RUNTIME_DIRECTORY"), folder.path());
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("ifserver.*.info=false;ifserver.*.warning=false"));
    daemon.setProcessEnvironment(env);
    daemon.setProcessChannelMode(QProcess::ForwardedChannels);
    // Initialisation runs to completion before the daemon starts; a nonzero exit skips the
    // scenario without printing.
    if (QProcess::execute(QStringLiteral(IFSERVERD_BINARY), {QStringLiteral("--config"), ini.fileName(),
                                                             QStringLiteral("--init-database")}) != 0)
        return;
    {
        // Empties both tables and adds one workgroup row, so the check below sees only this run's
        // rows even when the same database file is reused.
        QSqlDatabase setup = open(QStringLiteral("setup"));
        QSqlQuery(setup).exec(QStringLiteral("delete from servermessage"));
        QSqlQuery(setup).exec(QStringLiteral("delete from workgroup"));
        QSqlQuery(setup).exec(QStringLiteral("insert into workgroup values('1','frontdesk1','')"));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("setup"));
    daemon.start(QStringLiteral(IFSERVERD_BINARY), {});
    Hms hms(hmsServer);
    if (!hms.waitForLink()) {
        std::printf("%s: the daemon never connected\n", engine);
        return;
    }
    // The LS goes out before the lock, so the link is up before the first key request.
    hms.send(Link::LinkStartText(QDateTime::currentDateTime()));
    QTest::qWait(1500); // its answer comes in 800 ms

    // The lock is taken right before pacing starts, so the first key requests meet a locked
    // database.
    Lock lock(open(QStringLiteral("lock")));
    QElapsedTimer locked;
    locked.start();
    int sent = 0;
    QTimer pace;
    pace.setTimerType(Qt::PreciseTimer);
    pace.setInterval(10);
    // Each tick starts the ACK and answer timers before sending. After the last request the timer
    // stops and an LS goes out, timed until its LD.
    QObject::connect(&pace, &QTimer::timeout, [&] {
        const QByteArray gn = QByteArray::number(sent);
        hms.awaitingAck.append(QElapsedTimer());
        hms.awaitingAck.last().start();
        hms.sentAt[gn].start();
        hms.send("KR|WS1|KC1|G#" + gn + "|RN101|");
        if (++sent == Requests) {
            pace.stop();
            hms.lsSent.start();
            hms.send(Link::LinkStartText(QDateTime::currentDateTime()));
        }
    });
    pace.start();
    bool released = false;
    // 3000 ms ends inside the 5 s limit; 20000 ms runs far past it.
    QTimer::singleShot(lockMs, [&] {
        lock.release();
        released = true;
    });
    (void)QTest::qWaitFor([&] { return sent == Requests && hms.figures.lsAnswerUs >= 0 && released; }, 60000);
    QTest::qWait(1000); // past the LS answer
    // Sent only after all requests, the LS answer and the release, so its ACK is the only one left
    // to expect.
    hms.expectLeAck = true;
    hms.leSent.start();
    hms.send(Link::LinkEndText(QDateTime::currentDateTime()));
    (void)QTest::qWaitFor([&] { return hms.answers.size() == Requests && hms.leAcked; }, 30000);

    // The G# values of the rows that actually reached servermessage.
    QSet<QByteArray> stored;
    {
        QSqlDatabase check = open(QStringLiteral("check"));
        QSqlQuery q(check);
        q.exec(QStringLiteral("select message from servermessage"));
        static const QRegularExpression gn(QStringLiteral("\\|G#(\\d+)\\|"));
        while (q.next())
            stored.insert(gn.match(QString::fromLatin1(q.value(0).toByteArray())).captured(1).toLatin1());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    QSqlDatabase::removeDatabase(QStringLiteral("lock"));
    Figures &f = hms.figures;
    // An ASOK with no stored row, or a failure answer whose row was stored anyway, marks an answer
    // that did not match the database.
    for (auto it = hms.answers.cbegin(); it != hms.answers.cend(); ++it) {
        if (it.value() == "ASOK") {
            ++f.ok;
            f.okWithoutRow += stored.contains(it.key()) ? 0 : 1;
        } else {
            ++f.failed;
            f.failedWithRow += stored.contains(it.key()) ? 1 : 0;
        }
    }
    daemon.terminate();
    daemon.waitForFinished(10000);
    std::printf("%s, lock of %d s: %d key requests at 100/s\n", engine, lockMs / 1000, Requests);
    std::printf("  slowest ACK %.1f ms; LS answered (LD) after %.1f ms; LE acknowledged after %.1f ms\n",
                f.slowestAckUs / 1000.0, f.lsAnswerUs / 1000.0, f.leAckUs / 1000.0);
    // Missing counts the G# values that never got any answer at all.
    std::printf("  answers: %d OK, %d failed, %d missing; slowest %lld ms", f.ok, f.failed,
                Requests - int(hms.answers.size()), static_cast<long long>(f.slowestAnswerMs));
    if (f.latestBeyondLimitMs != LLONG_MIN)
        std::printf(", at most %lld ms after the 5 s limit", static_cast<long long>(f.latestBeyondLimitMs));
    std::printf("\n  OK without a row: %d; failure with a row: %d; answered twice: %d\n", f.okWithoutRow,
                f.failedWithRow, f.answeredTwice);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir sqliteFolder;
    const QString file = sqliteFolder.filePath(QStringLiteral("site.db"));
    // Each call adds a new named connection to the same file, so the setup, lock and check
    // connections are separate sessions.
    const auto sqlite = [file](const QString &name) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        db.open();
        return db;
    };
    // Both lock durations share one SQLite file; the setup deletes in scenario reset it between
    // runs.
    for (int lockMs : {3000, 20000})
        scenario("SQLite", "conn_type=0\ndatabase=" + QFile::encodeName(file) + "\n", sqlite, lockMs);

    PgCluster pg;
    QString error;
    // Without a PostgreSQL server the reason is printed and the program still exits 0.
    if (!pg.start(&error)) {
        std::printf("PostgreSQL: not measured (%s)\n", qPrintable(error));
        return 0;
    }
    const int port = pg.port();
    const auto postgres = [port](const QString &name) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(port);
        db.setDatabaseName(QStringLiteral("rv3000"));
        db.setUserName(QStringLiteral("postgres"));
        db.open();
        return db;
    };
    // The daemon's own configuration keys for reaching the same cluster the bench connects to.
    const QByteArray keys = "conn_type=1\ndriver=QPSQL\nData Source=127.0.0.1," + QByteArray::number(port) +
                            "\nInitial Catalog=rv3000\nUser ID=postgres\n";
    for (int lockMs : {3000, 20000})
        scenario("PostgreSQL", keys, postgres, lockMs);
    return 0;
}
