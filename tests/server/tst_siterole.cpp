// A server of a site that runs two (standby=1): the site's active lock on its
// PostgreSQL server decides whether it acts. The test plays the other server
// by taking the lock on a connection of its own. A throwaway PostgreSQL
// server of the test's own.
#include "server/core/dbworker.h"
#include "server/core/servercore.h"
#include "tests/support/awaited.h"
#include "tests/support/httpget.h"
#include "tests/support/pgcluster.h"
#include "tests/support/reservedport.h"
#include "tests/support/serverfixture.h"
#include "tests/support/sqlfixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>

using namespace Link;

class TestSiteRole : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void standbyOpensNothingUntilTheLockIsFree();
    void activeGivesUpWhenItsSessionEnds();
    void exitGivesTheLockBack();
    void standbyWithoutItsDatabaseIsNotHealthy(); // last: it stops the database server

private:
    HttpReply get(const QString &path) { return HttpGet(m_net, m_statusPort->port(), path); }
    // Starts the core as the daemon does; the HMS link is made when active.
    void startCore();
    // The test's own connection takes (or tries) the lock, as the other server.
    bool otherTakesTheLock(bool wait);
    int rowsWith(const QByteArray &text);

    PgCluster m_pg;
    QNetworkAccessManager m_net;
    std::unique_ptr<WorkFolder> m_folder;
    std::unique_ptr<FakeHms> m_hms;
    std::unique_ptr<FakeIssueComputer> m_client;
    std::unique_ptr<ReservedPort> m_statusPort;
    std::unique_ptr<ServerCore> m_core;
};

void TestSiteRole::initTestCase()
{
    QString error;
    QVERIFY2(m_pg.start(&error), qPrintable(error));
    QVERIFY2(m_pg.openWithSchema(QStringLiteral("check"),
                                 QStringLiteral(SCHEMA_DIR "/postgresql.sql"), &error),
             qPrintable(error));
    QVERIFY(SqlFixture::Exec(QStringLiteral("check"),
                             QStringLiteral("insert into workgroup values('1','127.0.0.1','')")));
}

void TestSiteRole::cleanupTestCase()
{
    QSqlDatabase::database(QStringLiteral("check"), false).close();
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
}

void TestSiteRole::init()
{
    m_folder = std::make_unique<WorkFolder>();
    m_hms = std::make_unique<FakeHms>();
    m_client = std::make_unique<FakeIssueComputer>();
    m_statusPort = std::make_unique<ReservedPort>();
    m_folder->writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(m_hms->port()) +
                            "\ncport=" + QByteArray::number(m_client->port()) +
                            "\nsport=0\nconn_type=1\ndriver=QPSQL\n" + "Data Source=127.0.0.1," +
                            QByteArray::number(m_pg.port()) +
                            "\nInitial Catalog=rv3000\nUser ID=postgres\nstandby=1\nhport=" +
                            QByteArray::number(m_statusPort->port()) + "\n");
}

void TestSiteRole::cleanup()
{
    m_core.reset();
    QSqlDatabase::database(QStringLiteral("other"), false).close();
    QSqlDatabase::removeDatabase(QStringLiteral("other"));
    m_client.reset();
    m_hms.reset();
    m_statusPort.reset();
    m_folder.reset();
}

void TestSiteRole::startCore()
{
    m_core = std::make_unique<ServerCore>();
    Awaited(m_core->start(ServerCore::StartOrder::DatabaseFirst),
            "m_core->start(ServerCore::StartOrder::DatabaseFirst)");
}

bool TestSiteRole::otherTakesTheLock(bool wait)
{
    QSqlDatabase db =
        QSqlDatabase::contains(QStringLiteral("other"))
            ? QSqlDatabase::database(QStringLiteral("other"))
            : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("other"));
    db.setHostName(QStringLiteral("127.0.0.1"));
    db.setPort(m_pg.port());
    db.setDatabaseName(QStringLiteral("rv3000"));
    db.setUserName(QStringLiteral("postgres"));
    if (!db.isOpen() && !db.open())
        return false;
    QSqlQuery take(db);
    const QString call =
        wait ? QStringLiteral("pg_advisory_lock") : QStringLiteral("pg_try_advisory_lock");
    if (!take.exec(
            QStringLiteral("select %1(%2)::text").arg(call).arg(DatabaseWorker::ActiveLockKey)) ||
        !take.next())
        return false;
    return wait || take.value(0).toString() == QLatin1String("true");
}

// The standby whose database does not answer its tries of the lock is not
// well: its health check says standby, with the database's cause, and 503.
void TestSiteRole::standbyWithoutItsDatabaseIsNotHealthy()
{
    QVERIFY(otherTakesTheLock(true));
    startCore();
    QCOMPARE(m_core->role(), SiteRole::Role::Standby);
    QCOMPARE(get(QStringLiteral("/health")).status, 200);
    m_pg.stop();
    HttpReply health;
    QTRY_COMPARE_WITH_TIMEOUT((health = get(QStringLiteral("/health"))).status, 503, 15000);
    const QJsonObject body = QJsonDocument::fromJson(health.body).object();
    QCOMPARE(body.value(QStringLiteral("status")).toString(), QStringLiteral("standby"));
    const QJsonObject database = body.value(QStringLiteral("database")).toObject();
    QCOMPARE(database.value(QStringLiteral("ok")).toBool(), false);
    QVERIFY(!database.value(QStringLiteral("cause")).toString().isEmpty());
}

int TestSiteRole::rowsWith(const QByteArray &text)
{
    QSqlQuery q(QSqlDatabase::database(QStringLiteral("check")));
    q.prepare(
        QStringLiteral("select count(*) from servermessage where position(? in message) > 0"));
    q.addBindValue(text);
    return q.exec() && q.next() ? q.value(0).toInt() : -1;
}

// While the other server holds the lock, this one opens no HMS link, no
// listener and no issue computer connection, and says so; once the lock is
// free it takes it and starts as an active server starts.
void TestSiteRole::standbyOpensNothingUntilTheLockIsFree()
{
    QVERIFY(otherTakesTheLock(true));
    startCore();
    QCOMPARE(m_core->role(), SiteRole::Role::Standby);
    const HttpReply health = get(QStringLiteral("/health"));
    QCOMPARE(health.status, 200);
    const QJsonObject body = QJsonDocument::fromJson(health.body).object();
    QCOMPARE(body.value(QStringLiteral("status")).toString(), QStringLiteral("standby"));
    QCOMPARE(body.value(QStringLiteral("role")).toString(), QStringLiteral("standby"));
    QVERIFY(get(QStringLiteral("/metrics")).body.contains("\nifserver_active 0\n"));
    QVERIFY(m_core->statusPanelText(0).startsWith(QStringLiteral("Standby")));

    // Several tries of the lock pass (one a second): still nothing opened.
    QTest::qWait(2500);
    QCOMPARE(m_core->role(), SiteRole::Role::Standby);
    QCOMPARE(m_hms->connections, 0);
    QCOMPARE(m_client->connections, 0);
    QCOMPARE(m_core->inboundPort(), quint16(0));
    QVERIFY(m_core->pooledComputers().isEmpty());

    // The other server ends: its session, and with it the lock, goes.
    QSqlDatabase::database(QStringLiteral("other")).close();
    QVERIFY(m_hms->waitForLinkOf(*m_core, 10000));
    QCOMPARE(m_core->role(), SiteRole::Role::Active);
    QVERIFY(m_core->inboundPort() != 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_client->connections, 1, 5000);
    QVERIFY(get(QStringLiteral("/metrics")).body.contains("\nifserver_active 1\n"));
    QCOMPARE(QJsonDocument::fromJson(get(QStringLiteral("/health")).body)
                 .object()
                 .value(QStringLiteral("role")),
             QStringLiteral("active"));
    QVERIFY(!otherTakesTheLock(false));

    m_hms->send(Frame(LinkStartText(QDateTime::currentDateTime())));
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->received.contains("\x02LA|"), 5000);
    m_hms->send(Frame("LA|"));
    m_hms->send(Frame("KR|RN101|G#71|KC1|WS2|"));
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->received.contains("G#71|ASOK|"), 10000);
    QCOMPARE(rowsWith("G#71|"), 1);
}

// The session that holds the lock is ended under the active (as PostgreSQL
// ends a frozen or cut-off one): the active drops the HMS link at once and
// answers the key request that came meanwhile with nothing; it stores
// nothing on a new session. Then, the lock being free, it takes it again
// and makes a new link.
void TestSiteRole::activeGivesUpWhenItsSessionEnds()
{
    startCore();
    QCOMPARE(m_core->role(), SiteRole::Role::Active);
    QVERIFY(m_hms->waitForLinkOf(*m_core, 10000));
    m_hms->send(Frame(LinkStartText(QDateTime::currentDateTime())));
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->received.contains("\x02LA|"), 5000);
    m_hms->send(Frame("KR|RN101|G#1|KC1|WS2|"));
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->received.contains("G#1|ASOK|"), 10000);

    QVERIFY(SqlFixture::Exec(QStringLiteral("check"),
                             QStringLiteral("select pg_terminate_backend(pid, 5000) from pg_locks "
                                            "where locktype = 'advisory' and granted")));
    QTcpSocket *firstLink = m_hms->link();
    m_hms->send(Frame("KR|RN102|G#2|KC1|WS2|"));
    QTRY_COMPARE_WITH_TIMEOUT(firstLink->state(), QAbstractSocket::UnconnectedState, 10000);
    // The lock is free again: this server takes it anew and makes a new link.
    QTRY_COMPARE_WITH_TIMEOUT(m_hms->connections, 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_core->role(), SiteRole::Role::Active, 5000);
    QVERIFY(!m_hms->received.contains("G#2|"));
    QCOMPARE(rowsWith("G#2|"), 0);
    QCOMPARE(rowsWith("G#1|"), 1);
}

// Exit: once the link end is through, the lock goes back at once, and the
// other server can take it.
void TestSiteRole::exitGivesTheLockBack()
{
    startCore();
    QCOMPARE(m_core->role(), SiteRole::Role::Active);
    QVERIFY(!otherTakesTheLock(false));
    m_core->requestExit();
    Awaited(m_core->close(), "m_core->close()");
    QVERIFY(otherTakesTheLock(false));
}

QTEST_GUILESS_MAIN(TestSiteRole)
#include "tst_siterole.moc"
