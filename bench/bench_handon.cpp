// The hand-on from the real interface server to the issue computers, driven
// from this process over loopback as the HMS drives it:
//  1. the lone key request's hand-on latency: from the HMS's write of a key
//     request to the arrival of its text at an issue computer (one that
//     confirms what it gets, as the client does), one request at a time;
//  2. with many texts waiting for a desk that was off, the time from the real
//     client's start until the server has them all confirmed;
//  3. with the real client as the desk, the lone key request's time from the
//     HMS's write to the text stored in the client's queue, over plain TCP
//     and over TLS in one run, and the first request after the client was
//     started again (its connection and, with TLS, the handshake).
//
//   bench_handon [waiting-texts] [lone-requests] [server-daemon-binary]
//
// The third argument runs part 1 against another build of the daemon (an
// older one, say, for a before-and-after figure); part 2 needs this build.
#include "bench/benchsupport.h"
#include "common/linkrecord.h"
#include "tests/support/reservedport.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>

namespace {

// Each call gets its own number after G#, so every request and the text handed on for it differ.
// The whole frame is sent, as the HMS writes it.
QByteArray keyRequest(qint64 n)
{
    return Link::Frame("KR|WS1|KC1|G#" + QByteArray::number(n) + "|RN101|GA261213|TI1400|GD261214|DT12:00|");
}

// Returns the first column of the first row of `sql`, or -1 when the database will not open, the
// query fails or it yields no row. The read-only connection with a 5 s busy timeout can wait while
// the server or the client is writing the same file.
qint64 count(const QString &file, const QString &sql)
{
    qint64 n = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("count"));
        db.setDatabaseName(file);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(sql) && q.next())
                n = q.value(0).toLongLong();
        }
        db.close();
    }
    // The handle lived in the inner scope, so no QSqlDatabase still refers to the "count"
    // connection when Qt removes it.
    QSqlDatabase::removeDatabase(QStringLiteral("count"));
    return n;
}

// A server on a site database of its own, with issue computer 1 at `cport`.
struct Site
{
    QByteArray extraSettings; // appended to sys.ini
    QTemporaryDir folder;
    // This depends on `folder` being declared, and so built, before `db`.
    QString db = folder.filePath(QStringLiteral("interface.db"));
    QProcess server;
    // Both hold -1 until start() sets them. This process listens here as the HMS, and `link` is
    // the server's connection to it, over which key requests go out and answers come back.
    int hmsListener = -1;
    int link = -1;

    // Makes the site database with issue computer 1 on loopback, listens as the HMS, and points
    // the server's sys.ini at both. It returns true only once the server has connected to that
    // listener within 20 s. `extraSettings` must be set before the call, since it is written into
    // the ini here.
    bool start(const QString &binary, int cport)
    {
        SqlFixture::CreateSqlite(db);
        {
            QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("setup"));
            c.setDatabaseName(db);
            c.open();
            QSqlQuery(c).exec(QStringLiteral("insert into workgroup values('1','127.0.0.1','')"));
            c.close();
        }
        // The "setup" handle went out of scope with the inner block, so the connection can be
        // removed here.
        QSqlDatabase::removeDatabase(QStringLiteral("setup"));
        int hmsPort = 0;
        hmsListener = listenLoopback(&hmsPort);
        QFile ini(folder.filePath(QStringLiteral("sys.ini")));
        ini.open(QIODevice::WriteOnly);
        ini.write("[sys]\nfserver=127.0.0.1\nfport=" + QByteArray::number(hmsPort) + "\ncport=" +
                  QByteArray::number(cport) + "\nsport=0\nhport=0\nconn_type=0\ndatabase=" + db.toUtf8() + "\n" +
                  extraSettings);
        ini.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Turns off the dispatch info lines so they do not flood the forwarded error stream.
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("ifserver.dispatch.info=false"));
        server.setProcessEnvironment(env);
        server.setWorkingDirectory(folder.path());
        // The server's stderr goes straight to this process's stderr, so no pipe is left here to
        // fill up and block it.
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.start(binary, {QStringLiteral("--config"), folder.filePath(QStringLiteral("sys.ini"))});
        server.waitForStarted();
        link = acceptWithin(hmsListener, 20000);
        return link >= 0;
    }
    // Asks the server to end with SIGTERM and gives it 15 s, then closes the link and the
    // listener. The body runs before the members, the temporary folder among them, are destroyed.
    ~Site()
    {
        if (server.state() != QProcess::NotRunning) {
            ::kill(pid_t(server.processId()), SIGTERM);
            server.waitForFinished(15000);
        }
        if (link >= 0)
            ::close(link);
        if (hmsListener >= 0)
            ::close(hmsListener);
    }
};

// Until a key request is answered OK (start-up takes a few seconds).
bool ready(Site &site, AnswerReader &reader)
{
    // Start-up takes seconds, so this retries up to 100 times: each try waits 1 s for an answer,
    // then pauses 200 ms before the next. That bounds the wait at about two minutes.
    QByteArray answer;
    for (int i = 0; i < 100 && !answer.contains("ASOK"); ++i) {
        sendAll(site.link, keyRequest(0));
        reader.waitFor(1, 1000, &answer);
        if (!answer.contains("ASOK"))
            ::usleep(200 * 1000);
    }
    return answer.contains("ASOK");
}

// Both figures run from the same write. The answer is awaited before the text at the issue
// computer is checked, so a hand-on that came sooner than the answer is recorded at the later
// time.
void loneLatency(const QString &binary, int lone)
{
    IssueComputer computer;
    Site site;
    if (!site.start(binary, computer.port)) {
        std::printf("lone hand-on: the server never connected\n");
        return;
    }
    AnswerReader reader(site.link);
    // Also waits for the readiness request's text to reach the issue computer, so the timed loop
    // starts with the hand-on path already connected.
    if (!ready(site, reader) || !computer.waitBeyond(0, 10000)) {
        std::printf("lone hand-on: the server never answered or handed on\n");
        return;
    }
    std::vector<double> handOn, answered;
    for (int i = 1; i <= lone; ++i) {
        // The issue computer's text count before this write; waitBeyond then waits for it to grow.
        const qint64 before = computer.texts();
        QElapsedTimer t;
        t.start();
        sendAll(site.link, keyRequest(i));
        reader.waitFor(1, 10000);
        answered.push_back(t.nsecsElapsed() / 1000.0);
        if (!computer.waitBeyond(before, 10000)) {
            std::printf("lone hand-on: request %d never arrived\n", i);
            return;
        }
        handOn.push_back(t.nsecsElapsed() / 1000.0);
    }
    std::printf("lone key request (%s, %d requests):\n", qPrintable(binary), lone);
    std::printf("  hand-on (HMS write to text at the issue computer): median %.0f us, p99 %.0f us\n",
                percentile(handOn, 0.5), percentile(handOn, 0.99));
    std::printf("  key answer: median %.0f us, p99 %.0f us\n", percentile(answered, 0.5), percentile(answered, 0.99));
    std::fflush(stdout);
}

// The desk's port is reserved but not listening, so each answered request stays in servermessage
// with delivered = 0. The timer then runs from the real client's start until that count reaches 0.
void waitingTexts(int waiting)
{
    const ReservedPort clientPort; // bound, not listening: the desk is off
    Site site;
    if (!site.start(QStringLiteral(IFSERVERD_BINARY), clientPort.port())) {
        std::printf("waiting texts: the server never connected\n");
        return;
    }
    AnswerReader reader(site.link);
    if (!ready(site, reader)) {
        std::printf("waiting texts: the server never answered\n");
        return;
    }
    QByteArray burst;
    for (int i = 1; i <= waiting; ++i) {
        burst += keyRequest(i);
        // Requests are gathered and written once the batch passes 8192 bytes. The last request
        // always flushes what is left, so all `waiting` are sent.
        if (burst.size() > 8192 || i == waiting) {
            sendAll(site.link, burst);
            burst.clear();
        }
    }
    // All answers must be in before the count, or texts could still be arriving and `before` would
    // come up short.
    if (!reader.waitFor(waiting, 120000)) {
        std::printf("waiting texts: not all answered\n");
        return;
    }
    const QString unconfirmed = QStringLiteral("select count(*) from servermessage where delivered = 0");
    const qint64 before = count(site.db, unconfirmed);

    QTemporaryDir desk;
    const QString clientDb = desk.filePath(QStringLiteral("client.db"));
    SqlFixture::CreateSqlite(clientDb);
    QFile ini(desk.filePath(QStringLiteral("sys.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write("[sys]\nsport=" + QByteArray::number(clientPort.port()) + "\ndriver=QSQLITE\nInitial Catalog=" +
              clientDb.toUtf8() + "\n");
    ini.close();
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CRELOX_DIR"), desk.filePath(QStringLiteral("encoder")));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("ifclient.history.info=false"));
    client.setProcessEnvironment(env);
    client.setWorkingDirectory(desk.path());
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer t;
    t.start();
    client.start(QStringLiteral(IFCLIENT_BINARY), {QStringLiteral("--headless")});
    client.waitForStarted();
    // `left` starts at `before`, so if the loop never reads a count, it still reports "not all in
    // time".
    qint64 firstMs = -1, left = before;
    while (t.elapsed() < 300000) {
        left = count(site.db, unconfirmed);
        // `left >= 0` keeps a failed count (-1) from passing for the first confirmation. The first
        // drop below `before` marks the moment the client took its first text.
        if (firstMs < 0 && left >= 0 && left < before)
            firstMs = t.elapsed();
        if (left == 0)
            break;
        ::usleep(50 * 1000);
    }
    const double seconds = t.nsecsElapsed() / 1e9;
    const qint64 stored = count(clientDb, QStringLiteral("select count(*) from servermessage"));
    std::printf("waiting texts: %lld waited for the desk (of %d answered)\n", static_cast<long long>(before), waiting + 1);
    std::printf("  from the client's start: first confirmed after %.2f s, all confirmed after %.2f s%s\n",
                firstMs / 1000.0, seconds, left == 0 ? "" : " (not all in time)");
    std::printf("  %.0f texts per second from the client's start; %.0f per second from the first confirmation\n",
                before / seconds, before / (seconds - firstMs / 1000.0));
    std::printf("  rows in the client's queue: %lld\n", static_cast<long long>(stored));
    std::fflush(stdout);
    ::kill(pid_t(client.processId()), SIGTERM);
    client.waitForFinished(10000);
}

// The real client as the desk: its folder, its database, its process.
struct Desk
{
    QTemporaryDir folder;
    QString db = folder.filePath(QStringLiteral("client.db"));
    QProcess client;

    // Keeps the queue database of an earlier start, so ids go on rising across restarts and
    // newest() stays comparable. The 1.5 s pause covers the database opening after the listener.
    void start(int port, const QByteArray &extraSettings)
    {
        if (!QFile::exists(db))
            SqlFixture::CreateSqlite(db);
        QFile ini(folder.filePath(QStringLiteral("sys.ini")));
        ini.open(QIODevice::WriteOnly);
        ini.write("[sys]\nsport=" + QByteArray::number(port) + "\ndriver=QSQLITE\nInitial Catalog=" + db.toUtf8() +
                  "\n" + extraSettings);
        ini.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("CRELOX_DIR"), folder.filePath(QStringLiteral("encoder")));
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("ifclient.history.info=false"));
        client.setProcessEnvironment(env);
        client.setWorkingDirectory(folder.path());
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.start(QStringLiteral(IFCLIENT_BINARY), {QStringLiteral("--headless")});
        client.waitForStarted();
        ::usleep(1500 * 1000); // its listener opens at once; its database a moment later
    }
    void stop()
    {
        ::kill(pid_t(client.processId()), SIGTERM);
        client.waitForFinished(10000);
    }
    // The connection name comes from this object's address, so each Desk has its own, and it is
    // closed and removed only here.
    ~Desk()
    {
        if (client.state() != QProcess::NotRunning)
            stop();
        const QString name = QStringLiteral("desk-%1").arg(quintptr(this));
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
    // The newest row of the queue (0: none), read on a connection kept open.
    qint64 newest()
    {
        // The connection is added once and kept open, so the 100 µs polling in storedAfter pays no
        // reopen each time.
        const QString name = QStringLiteral("desk-%1").arg(quintptr(this));
        QSqlDatabase conn = QSqlDatabase::database(name, false);
        if (!conn.isValid()) {
            conn = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            conn.setDatabaseName(db);
            conn.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        }
        if (!conn.isOpen() && !conn.open())
            return -1;
        QSqlQuery q(conn);
        // Returns 0 for an empty queue and -1 when the query fails or yields no row.
        return q.exec(QStringLiteral("select coalesce(max(id), 0) from servermessage")) && q.next()
                   ? q.value(0).toLongLong()
                   : -1;
    }
    // Waits until a row newer than `than` is stored; its time in microseconds from `clock`.
    double storedAfter(qint64 than, const QElapsedTimer &clock)
    {
        // Polls every 100 µs and gives up 20 s after `clock` started. The caller starts `clock`
        // just before its write, so the figure runs from that write.
        while (clock.elapsed() < 20000) {
            if (newest() > than)
                return clock.nsecsElapsed() / 1000.0;
            ::usleep(100);
        }
        return -1;
    }
};

// For plain TCP and then TLS, this times each lone request from the HMS write to a new row in the
// real client's queue. It then restarts the client five times and times the first request after
// each restart.
void storedLatency(int lone)
{
    QTemporaryDir certs;
    const auto tool = [&certs](const QStringList &args) {
        QProcess p;
        p.start(QStringLiteral(CERTS_TOOL), args);
        return p.waitForFinished(60000) && p.exitCode() == 0;
    };
    const QString dir = certs.path();
    if (!tool({QStringLiteral("init"), QStringLiteral("--dir"), dir, QStringLiteral("--name"), QStringLiteral("ifserver")}) ||
        !tool({QStringLiteral("desk"), QStringLiteral("127.0.0.1"), QStringLiteral("--dir"), dir, QStringLiteral("--out"),
               dir + QStringLiteral("/desk.tar")}) ||
        !tool({QStringLiteral("install-bundle"), dir + QStringLiteral("/desk.tar"), QStringLiteral("--dir"),
               dir + QStringLiteral("/desk")})) {
        std::printf("stored texts: the certificates could not be made\n");
        return;
    }
    const QByteArray d = dir.toUtf8();
    const QByteArray serverTls = "tls_ca=" + d + "/ca.pem\ntls_cert=" + d + "/server.pem\ntls_key=" + d + "/server.key\n";
    const QByteArray deskTls = "tls_ca=" + d + "/desk/ca.pem\ntls_cert=" + d + "/desk/desk.pem\ntls_key=" + d +
                               "/desk/desk.key\n";
    for (const bool tls : {false, true}) {
        const ReservedPort port;
        Desk desk;
        // The desk starts before the server, so the server finds it listening when it first hands
        // on.
        desk.start(port.port(), tls ? deskTls : QByteArray());
        Site site;
        site.extraSettings = tls ? serverTls : QByteArray();
        if (!site.start(QStringLiteral(IFSERVERD_BINARY), port.port())) {
            std::printf("stored texts: the server never connected\n");
            return;
        }
        AnswerReader reader(site.link);
        if (!ready(site, reader)) {
            std::printf("stored texts: the server never answered\n");
            return;
        }
        qint64 last = 0;
        QElapsedTimer settle;
        settle.start();
        // Waits up to 20 s for the readiness request's text to be stored (id 1 or more), so that
        // `last` is a baseline every timed row must beat.
        while (settle.elapsed() < 20000 && (last = desk.newest()) < 1)
            ::usleep(1000);
        std::vector<double> stored;
        for (int i = 1; i <= lone; ++i) {
            QElapsedTimer t;
            t.start();
            sendAll(site.link, keyRequest(i));
            const double us = desk.storedAfter(last, t);
            // This request's key answer is awaited too, so the next request starts with it already
            // taken.
            reader.waitFor(1, 10000);
            if (us < 0) {
                std::printf("stored texts: request %d never stored\n", i);
                return;
            }
            stored.push_back(us);
            // The baseline is re-read rather than taken as the awaited id, in case more than one
            // row came in.
            last = desk.newest();
        }
        // The desk starts again: the first request pays the connection (and
        // the handshake) once.
        std::vector<double> first;
        for (int round = 0; round < 5; ++round) {
            desk.stop();
            desk.start(port.port(), tls ? deskTls : QByteArray());
            // The database survives the restart, so the baseline is its newest row and not zero.
            last = desk.newest();
            QElapsedTimer t;
            t.start();
            sendAll(site.link, keyRequest(100000 + round));
            const double us = desk.storedAfter(last, t);
            reader.waitFor(1, 10000);
            if (us < 0) {
                std::printf("stored texts: the first request after a restart was never stored\n");
                return;
            }
            first.push_back(us);
        }
        std::printf("HMS write to the text stored by the real client, %s (%d requests):\n", tls ? "TLS" : "plain TCP",
                    lone);
        std::printf("  lone: median %.0f us, p99 %.0f us\n", percentile(stored, 0.5), percentile(stored, 0.99));
        std::printf("  first after the client's restart (connect%s): median %.0f us of 5\n",
                    tls ? " and handshake" : "", percentile(first, 0.5));
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The defaults are 10000 waiting texts and 500 lone requests. A third argument runs only part
    // 1, against that binary.
    const int waiting = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int lone = argc > 2 ? std::atoi(argv[2]) : 500;
    const QString binary = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral(IFSERVERD_BINARY);
    loneLatency(binary, lone);
    if (argc <= 3) {
        waitingTexts(waiting);
        storedLatency(lone);
    }
    return 0;
}
