// Two real daemons for one site on a throwaway PostgreSQL server (standby=1),
// and an HMS played from this process that sends a key request again when it
// got no answer within 3 s. One server acts, the other waits; when the
// active is killed or frozen, the standby takes over, and no key request
// answered OK is lost or answered by both.
#include "tests/support/pgcluster.h"
#include "tests/support/resendinghms.h"
#include "tests/support/serverfixture.h"
#include "tests/support/siteserver.h"

#include <QRegularExpression>
#include <QSqlQuery>
#include <QTest>

#include <csignal>
#include <memory>

class TestStandby : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void bothStartedTogetherOneActs();
    void stopOfTheActiveEndsItsLinkFirst();
    void killOfTheActiveUnderLoad();
    void frozenActiveLosesTheLock();
    void wokenActiveWritesNothingOnItsOldLink();

private:
    // Starts both together, waits for the first link's session and gives
    // the index of the server whose health check says "active".
    void startServers(int *active);
    QString siteSettings(bool standby) const; // the settings of a server of this site
    QString roleOf(const SiteServer &server) { return server.role(m_net); }
    // Rows of each G#: none for a key request that was never stored.
    QHash<int, int> rowsPerRequest();
    // The key requests answered OK have their rows; none was answered by
    // two servers. Prints the figures, duplicate rows among them.
    void checkAnswersAgainstRows();

    PgCluster m_pg;
    QNetworkAccessManager m_net;
    QString m_database;
    std::unique_ptr<ResendingHms> m_hms;
    std::unique_ptr<FakeIssueComputer> m_computer;
    std::array<std::unique_ptr<SiteServer>, 2> m_servers;
};

void TestStandby::initTestCase()
{
    QString error;
    QVERIFY2(m_pg.start(&error), qPrintable(error));
}

void TestStandby::init()
{
    // A database of its own for each test, with the schema and one issue computer.
    m_database =
        QStringLiteral("site_%1").arg(QString::fromLatin1(QTest::currentTestFunction()).toLower());
    {
        QSqlDatabase admin =
            QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("admin"));
        admin.setHostName(QStringLiteral("127.0.0.1"));
        admin.setPort(m_pg.port());
        admin.setDatabaseName(QStringLiteral("rv3000"));
        admin.setUserName(QStringLiteral("postgres"));
        QVERIFY(admin.open());
        QSqlQuery create(admin);
        QVERIFY2(create.exec(QStringLiteral("create database ") + m_database),
                 qPrintable(create.lastError().text()));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("admin"));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("site"));
    db.setHostName(QStringLiteral("127.0.0.1"));
    db.setPort(m_pg.port());
    db.setDatabaseName(m_database);
    db.setUserName(QStringLiteral("postgres"));
    QVERIFY(db.open());
    QString error;
    QVERIFY2(SqlFixture::RunSchema(db, QStringLiteral(SCHEMA_DIR "/postgresql.sql"), &error),
             qPrintable(error));
    QSqlQuery add(db);
    QVERIFY(add.exec(QStringLiteral("insert into workgroup values('1','127.0.0.1','')")));
    m_hms = std::make_unique<ResendingHms>();
    m_computer = std::make_unique<FakeIssueComputer>();
}

void TestStandby::cleanup()
{
    for (std::unique_ptr<SiteServer> &server : m_servers) {
        if (!server)
            continue;
        if (server->process.state() != QProcess::NotRunning) {
            ::kill(server->pid(), SIGCONT);
            server->process.kill();
            server->process.waitForFinished(10000);
        }
        if (QTest::currentTestFailed())
            qInfo("--- server %lld ---\n%s", static_cast<long long>(&server - m_servers.data()),
                  server->log().right(6000).constData());
        server.reset();
    }
    m_hms.reset();
    m_computer.reset();
    QSqlDatabase::database(QStringLiteral("site"), false).close();
    QSqlDatabase::removeDatabase(QStringLiteral("site"));
}

QString TestStandby::siteSettings(bool standby) const
{
    return QStringLiteral("fserver=127.0.0.1\nfport=%1\nsport=0\ncport=%2\nconn_type=1\n"
                          "driver=QPSQL\nData Source=127.0.0.1,%3\nInitial Catalog=%4\n"
                          "User ID=postgres\nstandby=%5\n")
        .arg(m_hms->port())
        .arg(m_computer->port())
        .arg(m_pg.port())
        .arg(m_database)
        .arg(standby ? 1 : 0);
}

void TestStandby::startServers(int *active)
{
    for (std::unique_ptr<SiteServer> &server : m_servers) {
        server = std::make_unique<SiteServer>();
        QVERIFY(server->writeSettings(siteSettings(true)));
    }
    // Together, as two machines that boot at once.
    for (std::unique_ptr<SiteServer> &server : m_servers)
        QVERIFY(server->start());
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->current() == 0, 20000);
    const auto findActive = [this, active] {
        *active = roleOf(*m_servers[0]) == QLatin1String("active")   ? 0
                  : roleOf(*m_servers[1]) == QLatin1String("active") ? 1
                                                                     : -1;
        return *active >= 0;
    };
    QTRY_VERIFY_WITH_TIMEOUT(findActive(), 10000);
}

QHash<int, int> TestStandby::rowsPerRequest()
{
    QHash<int, int> rows;
    QSqlQuery q(QSqlDatabase::database(QStringLiteral("site")));
    q.exec(QStringLiteral("select message from servermessage"));
    static const QRegularExpression gn(QStringLiteral("\\|G#(\\d+)\\|"));
    while (q.next())
        ++rows[gn.match(QString::fromLatin1(q.value(0).toByteArray())).captured(1).toInt()];
    return rows;
}

void TestStandby::checkAnswersAgainstRows()
{
    const QHash<int, int> rows = rowsPerRequest();
    int lost = 0, byBoth = 0, duplicates = 0;
    for (auto it = m_hms->answers().cbegin(); it != m_hms->answers().cend(); ++it) {
        QSet<int> links;
        for (const ResendingHms::Answer &a : it.value())
            links << a.link;
        byBoth += links.size() > 1;
        if (m_hms->answeredOk(it.key()) && rows.value(it.key()) == 0)
            ++lost;
    }
    for (int count : rows)
        duplicates += count - 1;
    qInfo("%d key requests, %d sent again, %d answered OK without a row, %d answered on two links, "
          "%d duplicate rows",
          m_hms->requestsSent(), m_hms->resends(), lost, byBoth, duplicates);
    QCOMPARE(lost, 0);
    QCOMPARE(byBoth, 0);
}

// Both start at once: exactly one takes the lock and makes the HMS link; the
// other opens nothing, and each one's health check says which it is.
void TestStandby::bothStartedTogetherOneActs()
{
    int active = -1;
    startServers(&active);
    if (QTest::currentTestFailed())
        return;
    QTest::qWait(3000); // the standby tries the lock three times meanwhile
    QCOMPARE(m_hms->links().size(), 1);
    QCOMPARE(roleOf(*m_servers[1 - active]), QStringLiteral("standby"));
    QTRY_COMPARE_WITH_TIMEOUT(m_computer->connections, 1, 5000);
    m_hms->sendKeyRequest(1);
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->allAnsweredOk(), 10000);

    // A third server on the pair's database, without standby=1: it says who
    // has the database, opens nothing and ends.
    SiteServer third;
    QVERIFY(third.writeSettings(siteSettings(false)));
    QVERIFY(third.start());
    QTRY_VERIFY_WITH_TIMEOUT(third.process.state() == QProcess::NotRunning, 30000);
    QCOMPARE(third.process.exitCode(), 1);
    QVERIFY2(third.log().contains("is in use by another interface server (ifserverd_pid_"),
             third.log().constData());
    QCOMPARE(m_hms->links().size(), 1);
}

// SIGTERM of the active (as systemctl stop): it ends its link session with
// an LE, which the HMS answers, and gives the lock back; only then does the
// standby make its link.
void TestStandby::stopOfTheActiveEndsItsLinkFirst()
{
    int active = -1;
    startServers(&active);
    if (QTest::currentTestFailed())
        return;
    ::kill(m_servers[active]->pid(), SIGTERM);
    QVERIFY(m_servers[active]->process.waitForFinished(15000));
    QCOMPARE(m_servers[active]->process.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->current() == 1, 20000);
    const ResendingHms::Connection &old = m_hms->links().at(0);
    QVERIFY(old.linkEndMs >= 0);
    QVERIFY(m_hms->links().at(1).connectedMs >= old.linkEndMs);
    qInfo("Takeover after SIGTERM: link made %lld ms after the LE",
          static_cast<long long>(m_hms->links().at(1).connectedMs - old.linkEndMs));
    m_hms->sendKeyRequest(1);
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->allAnsweredOk(), 10000);
}

// kill -9 of the active while key requests come at 100 a second: the
// standby takes over and answers the LS; every key request is answered OK
// in the end, each by one server, and each answered OK has its row.
void TestStandby::killOfTheActiveUnderLoad()
{
    int active = -1;
    startServers(&active);
    if (QTest::currentTestFailed())
        return;

    constexpr int Requests = 600, KillAt = 200;
    qint64 killedMs = -1;
    int next = 1;
    QTimer load;
    load.setInterval(10);
    connect(&load, &QTimer::timeout, this, [&] {
        if (next > Requests) {
            load.stop();
            return;
        }
        m_hms->sendKeyRequest(next);
        if (next++ == KillAt) {
            killedMs = m_hms->now();
            ::kill(m_servers[active]->pid(), SIGKILL);
        }
    });
    load.start();
    QTRY_VERIFY_WITH_TIMEOUT(!load.isActive(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->current() == 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->allAnsweredOk(), 60000);
    const ResendingHms::Connection &taken = m_hms->links().at(1);
    qInfo("Takeover after kill -9: link made after %lld ms, LS answered after %lld ms",
          static_cast<long long>(taken.connectedMs - killedMs),
          static_cast<long long>(taken.readyMs - killedMs));
    QVERIFY(taken.connectedMs > killedMs);
    QCOMPARE(roleOf(*m_servers[1 - active]), QStringLiteral("active"));
    checkAnswersAgainstRows();
}

// SIGSTOP of the active: PostgreSQL ends its idle session, and the standby
// takes over. On SIGCONT the old active finds its lock gone, answers no key
// request more, drops its link and becomes the standby.
void TestStandby::frozenActiveLosesTheLock()
{
    int active = -1;
    startServers(&active);
    if (QTest::currentTestFailed())
        return;
    SiteServer &old = *m_servers[active];

    int next = 1;
    QTimer load; // 10 a second, throughout
    load.setInterval(100);
    connect(&load, &QTimer::timeout, this, [&] {
        if (next <= 1000)
            m_hms->sendKeyRequest(next++);
    });
    load.start();
    QTest::qWait(1000);
    // Frozen with no key request under way (one whose row is committed may
    // still get its ASOK after a freeze, rightly); those that come while it
    // is frozen wait in its link.
    load.stop();
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->allAnsweredOk(), 10000);
    const qint64 stoppedMs = m_hms->now();
    ::kill(old.pid(), SIGSTOP);
    load.start();
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->current() == 1, 40000);
    const ResendingHms::Connection &taken = m_hms->links().at(1);
    qInfo("Takeover after SIGSTOP: link made after %lld ms, LS answered after %lld ms",
          static_cast<long long>(taken.connectedMs - stoppedMs),
          static_cast<long long>(taken.readyMs - stoppedMs));

    QTest::qWait(1000);
    const qint64 continuedMs = m_hms->now();
    ::kill(old.pid(), SIGCONT);
    QTRY_COMPARE_WITH_TIMEOUT(roleOf(old), QStringLiteral("standby"), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->links().at(0).droppedMs >= 0, 10000);
    QTest::qWait(1500); // the old server's tries of the lock: it stays the standby
    load.stop();
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->allAnsweredOk(), 30000);
    QCOMPARE(m_hms->answersOn(0, continuedMs), 0);
    QCOMPARE(m_hms->links().size(), 2);
    QCOMPARE(m_hms->current(), 1);
    QCOMPARE(roleOf(old), QStringLiteral("standby"));
    checkAnswersAgainstRows();
}

// SIGSTOP of the active while key requests flow, round after round, each
// time of the server that is active then: once woken, the old active writes
// nothing more on its old link (no answer, no ACK), whatever it had under
// way when it was frozen.
void TestStandby::wokenActiveWritesNothingOnItsOldLink()
{
    int active = -1;
    startServers(&active);
    if (QTest::currentTestFailed())
        return;
    int next = 1;
    QTimer load; // 50 a second, throughout
    load.setInterval(20);
    connect(&load, &QTimer::timeout, this, [&] { m_hms->sendKeyRequest(next++); });
    load.start();
    constexpr int Rounds = 4;
    for (int round = 0; round < Rounds; ++round) {
        SiteServer &frozen = *m_servers[active];
        QTest::qWait(300 + 170 * round); // a different moment of the flow each round
        const int oldLink = m_hms->current();
        QVERIFY(oldLink >= 0);
        const qint64 stoppedMs = m_hms->now();
        ::kill(frozen.pid(), SIGSTOP);
        QTRY_VERIFY_WITH_TIMEOUT(m_hms->current() > oldLink, 40000);
        QTest::qWait(1000);
        const qint64 continuedMs = m_hms->now();
        ::kill(frozen.pid(), SIGCONT);
        QTRY_COMPARE_WITH_TIMEOUT(roleOf(frozen), QStringLiteral("standby"), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(m_hms->links().at(oldLink).droppedMs >= 0, 10000);
        const qint64 lastBytes = m_hms->links().at(oldLink).lastBytesMs;
        qInfo("Round %d: frozen %lld ms; the old link's last bytes came %lld ms after the SIGSTOP",
              round + 1, static_cast<long long>(continuedMs - stoppedMs),
              static_cast<long long>(lastBytes - stoppedMs));
        QVERIFY2(lastBytes <= continuedMs, "the woken server wrote on its old link");
        active = 1 - active;
        QCOMPARE(roleOf(*m_servers[active]), QStringLiteral("active"));
    }
    load.stop();
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->allAnsweredOk(), 30000);
    checkAnswersAgainstRows();
}

QTEST_GUILESS_MAIN(TestStandby)
#include "tst_standby.moc"
