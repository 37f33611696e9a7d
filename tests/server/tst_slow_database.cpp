// A database that another program keeps locked, on SQLite and on a real
// PostgreSQL server that the test starts: the HMS link is read all the same,
// each key request has one time limit from its arrival, and an answer always
// tells the truth about its row.
#include "server/core/servercore.h"
#include "tests/support/awaited.h"
#include "tests/support/pgcluster.h"
#include "tests/support/serverfixture.h"
#include "tests/support/sqlfixture.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QRegularExpression>
#include <QTimer>

using namespace Link;

namespace {
const QByteArray Ack(1, ACK);

enum class Engine { SQLite, PostgreSQL };

// What the server's database category says of requests it could not store
// (written on the database thread).
QMutex dbWarningsMutex;
QStringList dbWarnings;
QStringList DbWarnings()
{
    const QMutexLocker hold(&dbWarningsMutex);
    return dbWarnings;
}
QtMessageHandler previousHandler = nullptr;
void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if ((type == QtWarningMsg || type == QtDebugMsg) && context.category &&
        qstrcmp(context.category, "ifserver.db") == 0 && message.contains(QLatin1String("could not be stored"))) {
        const QMutexLocker hold(&dbWarningsMutex);
        dbWarnings << message;
    }
    previousHandler(type, context, message);
}
} // namespace

class TestSlowDatabase : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void linkIsReadWhileKeyRequestsWait_data();
    void linkIsReadWhileKeyRequestsWait();
    void answerTellsTheTruthAboutTheRow_data();
    void answerTellsTheTruthAboutTheRow();
    void lockTimeOutIsNamed();
    void oneRowPerStoredRequestUnderAStall_data();
    void oneRowPerStoredRequestUnderAStall();

private:
    void start(Engine engine);
    // Another program's lock on the tables, until release().
    void lock(Engine engine);
    void release();
    QSqlDatabase checkDb(Engine engine) const;
    QSet<QByteArray> storedGuests(Engine engine) const;
    QByteArrayList answers() const;

    PgCluster m_pg;
    std::unique_ptr<WorkFolder> m_folder;
    std::unique_ptr<FakeHms> m_hms;
    std::unique_ptr<ServerCore> m_core;
    QString m_lockConnection;
};

void TestSlowDatabase::initTestCase()
{
    QString error;
    QVERIFY2(m_pg.start(&error), qPrintable(error));
    QVERIFY2(m_pg.openWithSchema(QStringLiteral("pg"), QStringLiteral(SCHEMA_DIR "/postgresql.sql"), &error),
             qPrintable(error));
    QVERIFY(SqlFixture::Exec(QStringLiteral("pg"), QStringLiteral("insert into workgroup values('1','frontdesk1','')")));
    previousHandler = qInstallMessageHandler(collect);
    // Batches that run out of time one after another say so under debugging.
    QLoggingCategory::setFilterRules(QStringLiteral("ifserver.db.debug=true"));
}

void TestSlowDatabase::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
    QSqlDatabase::database(QStringLiteral("pg"), false).close();
    QSqlDatabase::removeDatabase(QStringLiteral("pg"));
}

void TestSlowDatabase::init()
{
    m_folder = std::make_unique<WorkFolder>();
    m_hms = std::make_unique<FakeHms>();
    QVERIFY(SqlFixture::CreateSqlite(m_folder->filePath(QStringLiteral("site.db"))));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("sqlite"));
    db.setDatabaseName(m_folder->filePath(QStringLiteral("site.db")));
    QVERIFY(db.open());
    QVERIFY(SqlFixture::Exec(QStringLiteral("sqlite"), QStringLiteral("insert into workgroup values('1','frontdesk1','')")));
    QVERIFY(SqlFixture::Exec(QStringLiteral("pg"), QStringLiteral("delete from servermessage")));
    {
        const QMutexLocker hold(&dbWarningsMutex);
        dbWarnings.clear();
    }
}

void TestSlowDatabase::cleanup()
{
    release();
    m_core.reset();
    QSqlDatabase::database(QStringLiteral("sqlite"), false).close();
    QSqlDatabase::removeDatabase(QStringLiteral("sqlite"));
    m_hms.reset();
    m_folder.reset();
}

void TestSlowDatabase::start(Engine engine)
{
    const QByteArray database = engine == Engine::SQLite
                                    ? QByteArray("conn_type=0\ndatabase=site.db\n")
                                    : "conn_type=1\ndriver=QPSQL\nData Source=127.0.0.1," + QByteArray::number(m_pg.port()) +
                                          "\nInitial Catalog=rv3000\nUser ID=postgres\n";
    m_folder->writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(m_hms->port()) + "\nsport=0\ncport=1\n" +
                            database);
    m_core = std::make_unique<ServerCore>();
    m_core->loadSettings();
    m_core->openLogs();
    QVERIFY(Awaited(m_core->connectDatabase(), "m_core->connectDatabase()"));
    m_core->activateLink();
    QVERIFY(m_hms->waitForLinkOf(*m_core));
}

void TestSlowDatabase::lock(Engine engine)
{
    m_lockConnection = QStringLiteral("lock");
    QSqlDatabase other;
    if (engine == Engine::SQLite) {
        other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_lockConnection);
        other.setDatabaseName(m_folder->filePath(QStringLiteral("site.db")));
    } else {
        other = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_lockConnection);
        other.setHostName(QStringLiteral("127.0.0.1"));
        other.setPort(m_pg.port());
        other.setDatabaseName(QStringLiteral("rv3000"));
        other.setUserName(QStringLiteral("postgres"));
    }
    QVERIFY(other.open());
    QSqlQuery q(other);
    if (engine == Engine::SQLite) {
        QVERIFY(q.exec(QStringLiteral("BEGIN EXCLUSIVE")));
    } else {
        QVERIFY(other.transaction());
        QVERIFY(q.exec(QStringLiteral("LOCK TABLE servermessage, workgroup IN ACCESS EXCLUSIVE MODE")));
    }
}

void TestSlowDatabase::release()
{
    if (m_lockConnection.isEmpty())
        return;
    {
        QSqlDatabase other = QSqlDatabase::database(m_lockConnection, false);
        other.rollback();
        other.close();
    }
    QSqlDatabase::removeDatabase(m_lockConnection);
    m_lockConnection.clear();
}

QSqlDatabase TestSlowDatabase::checkDb(Engine engine) const
{
    return QSqlDatabase::database(engine == Engine::SQLite ? QStringLiteral("sqlite") : QStringLiteral("pg"));
}

QSet<QByteArray> TestSlowDatabase::storedGuests(Engine engine) const
{
    QSet<QByteArray> guests;
    QSqlQuery q(checkDb(engine));
    q.exec(QStringLiteral("select message from servermessage"));
    static const QRegularExpression gn(QStringLiteral("\\|G#(\\d+)\\|"));
    while (q.next()) {
        const QRegularExpressionMatch m = gn.match(QString::fromLatin1(q.value(0).toByteArray()));
        if (m.hasMatch())
            guests.insert(m.captured(1).toLatin1());
    }
    return guests;
}

QByteArrayList TestSlowDatabase::answers() const
{
    QByteArrayList kas;
    for (const QByteArray &unit : m_hms->units()) {
        if (unit.startsWith("\x02KA|"))
            kas << unit;
    }
    return kas;
}

void TestSlowDatabase::linkIsReadWhileKeyRequestsWait_data()
{
    QTest::addColumn<Engine>("engine");
    QTest::addRow("SQLite") << Engine::SQLite;
    QTest::addRow("PostgreSQL") << Engine::PostgreSQL;
}

// A thousand key requests wait for a locked database: every one of them is
// acknowledged, an LS is answered and an LE is read, all before the first
// key answer can come.
void TestSlowDatabase::linkIsReadWhileKeyRequestsWait()
{
    QFETCH(Engine, engine);
    start(engine);
    lock(engine);
    constexpr int Requests = 1000;
    QByteArray burst;
    for (int i = 0; i < Requests; ++i)
        burst += Frame("KR|WS1|KC1|G#" + QByteArray::number(i) + "|RN101|");
    m_hms->send(burst);
    m_hms->send(Frame(LinkStartText(QDateTime::currentDateTime())));
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->received.contains("\x02LA|"), 30000);
    m_hms->send(Frame(LinkEndText(QDateTime::currentDateTime())));
    QTRY_COMPARE_WITH_TIMEOUT(m_hms->units().count(Ack), Requests + 2, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(m_core->isReconnecting(), 5000); // the LE was handled
    const QByteArrayList units = m_hms->units();
    const qsizetype firstAnswer = std::find_if(units.cbegin(), units.cend(), [](const QByteArray &u) {
                                      return u.startsWith("\x02KA|");
                                  }) - units.cbegin();
    QCOMPARE(units.mid(0, firstAnswer).count(Ack), Requests + 2);
    // Then every request is answered once, with the failure answer: the lock
    // outlasted the time limit, and nothing was stored.
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), Requests, 60000);
    for (const QByteArray &answer : answers())
        QVERIFY2(answer.contains("|ASRY|CTES|"), answer.constData());
    release();
    QVERIFY(storedGuests(engine).isEmpty());
}

void TestSlowDatabase::answerTellsTheTruthAboutTheRow_data()
{
    QTest::addColumn<Engine>("engine");
    QTest::addColumn<int>("lockMs");
    QTest::addRow("SQLite, lock of 3 s") << Engine::SQLite << 3000;
    QTest::addRow("SQLite, lock of 20 s") << Engine::SQLite << 20000;
    QTest::addRow("PostgreSQL, lock of 3 s") << Engine::PostgreSQL << 3000;
    QTest::addRow("PostgreSQL, lock of 20 s") << Engine::PostgreSQL << 20000;
}

// Key requests come at 50 a second for the first two seconds of a lock. A
// lock shorter than the time limit delays them and all are stored and
// answered OK; a lock that outlasts it fails every one of them while it
// still holds, and none is stored afterwards. Each is answered once.
void TestSlowDatabase::answerTellsTheTruthAboutTheRow()
{
    QFETCH(Engine, engine);
    QFETCH(int, lockMs);
    start(engine);
    lock(engine);
    QElapsedTimer locked;
    locked.start();
    constexpr int Requests = 100;
    int sent = 0;
    QTimer pace;
    pace.setInterval(20);
    connect(&pace, &QTimer::timeout, this, [&] {
        m_hms->send(Frame("KR|WS1|KC1|G#" + QByteArray::number(sent) + "|RN101|"));
        if (++sent == Requests)
            pace.stop();
    });
    pace.start();
    const bool outlasts = lockMs > ServerCore::StoreTimeLimitMs;
    if (outlasts) {
        // Every answer comes while the lock still holds.
        QTRY_COMPARE_WITH_TIMEOUT(answers().size(), Requests, lockMs);
        QVERIFY2(locked.elapsed() < lockMs, "the lock was held shorter than planned");
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(sent, Requests, 10000);
        QTest::qWait(int(std::max<qint64>(0, lockMs - locked.elapsed())));
    }
    release();
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), Requests, 30000);
    QTest::qWait(500); // nothing more may come, nor be stored
    QCOMPARE(answers().size(), Requests);

    const QSet<QByteArray> stored = storedGuests(engine);
    QSet<QByteArray> answeredOk, answered;
    static const QRegularExpression gn(QStringLiteral("\\|G#(\\d+)\\|"));
    for (const QByteArray &answer : answers()) {
        const QByteArray guest = gn.match(QString::fromLatin1(answer)).captured(1).toLatin1();
        QVERIFY2(!answered.contains(guest), answer.constData()); // once
        answered.insert(guest);
        if (answer.contains("|ASOK|CTOK|"))
            answeredOk.insert(guest);
        else
            QVERIFY2(answer.contains("|ASRY|CTES|"), answer.constData());
    }
    QCOMPARE(stored, answeredOk); // an OK has its row, a failure has none
    QCOMPARE(answeredOk.size(), outlasts ? 0 : Requests);
}

// On PostgreSQL a batch whose statements wait on a table lock past their
// time limit fails with the lock time-out named: a statement that could not
// be prepared is never run.
void TestSlowDatabase::lockTimeOutIsNamed()
{
    start(Engine::PostgreSQL);
    lock(Engine::PostgreSQL);
    // The first request goes alone; those that follow while it waits form a
    // batch, which runs once the first has failed, with time left.
    m_hms->send(Frame("KR|WS1|KC1|G#1|"));
    QTRY_COMPARE_WITH_TIMEOUT(m_hms->units().count(Ack), 1, 5000);
    QTest::qWait(ServerCore::StoreTimeLimitMs / 2);
    QByteArray burst;
    for (int i = 2; i <= 20; ++i)
        burst += Frame("KR|WS1|KC1|G#" + QByteArray::number(i) + "|");
    m_hms->send(burst);
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 20, 30000);
    release();
    const QStringList warnings = DbWarnings();
    QVERIFY2(warnings.size() >= 2, qPrintable(warnings.join(u'\n'))); // the lone request's, then the batch's
    for (const QString &warning : warnings) {
        QVERIFY2(!warning.contains(QLatin1String("syntax error")), qPrintable(warning));
        QVERIFY2(warning.contains(QLatin1String("statement timeout")) ||
                     warning.contains(QLatin1String("time limit")),
                 qPrintable(warning));
    }
}

void TestSlowDatabase::oneRowPerStoredRequestUnderAStall_data()
{
    QTest::addColumn<Engine>("engine");
    QTest::addColumn<int>("lockMs");
    QTest::addColumn<int>("perSecond");
    for (const int rate : {20, 50, 100}) {
        QTest::addRow("SQLite locked 8 s, %d a second", rate) << Engine::SQLite << 8000 << rate;
        QTest::addRow("PostgreSQL locked 20 s, %d a second", rate) << Engine::PostgreSQL << 20000 << rate;
    }
}

// Another program holds the database locked while key requests keep coming
// and an LS arrives 5 s into the lock. When the lock goes, each request
// answered OK has exactly one row, and one answered with the failure answer
// has none: batches that ran out of time leave nothing behind to be
// committed later.
void TestSlowDatabase::oneRowPerStoredRequestUnderAStall()
{
    QFETCH(Engine, engine);
    QFETCH(int, lockMs);
    QFETCH(int, perSecond);
    start(engine);
    lock(engine);
    QElapsedTimer locked;
    locked.start();
    const int requests = lockMs / 1000 * perSecond;
    int sent = 0;
    bool linkStartSent = false;
    QTimer pace;
    pace.setTimerType(Qt::PreciseTimer);
    pace.setInterval(1000 / perSecond);
    connect(&pace, &QTimer::timeout, this, [&] {
        // Paced by the clock: a late timer sends what is due at once.
        const int due = std::min<int>(requests, int(locked.elapsed() * perSecond / 1000) + 1);
        QByteArray burst;
        for (; sent < due; ++sent)
            burst += Frame("KR|WS1|KC1|G#" + QByteArray::number(sent) + "|RN101|");
        if (!linkStartSent && locked.elapsed() >= 5000) {
            burst += Frame(LinkStartText(QDateTime::currentDateTime()));
            linkStartSent = true;
        }
        m_hms->send(burst);
        if (sent == requests && linkStartSent)
            pace.stop();
    });
    pace.start();
    QTRY_VERIFY_WITH_TIMEOUT(!pace.isActive(), lockMs + 30000);
    QTest::qWait(int(std::max<qint64>(0, lockMs - locked.elapsed())));
    release();
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), requests, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->received.contains("\x02LA|"), 30000);

    QHash<QByteArray, int> rows;
    QSqlQuery q(checkDb(engine));
    QVERIFY(q.exec(QStringLiteral("select message from servermessage")));
    static const QRegularExpression gn(QStringLiteral("\\|G#(\\d+)\\|"));
    while (q.next())
        ++rows[gn.match(QString::fromLatin1(q.value(0).toByteArray())).captured(1).toLatin1()];
    QSet<QByteArray> answered;
    int ok = 0;
    for (const QByteArray &answer : answers()) {
        const QByteArray guest = gn.match(QString::fromLatin1(answer)).captured(1).toLatin1();
        QVERIFY2(!answered.contains(guest), answer.constData()); // once
        answered.insert(guest);
        const bool answeredOk = answer.contains("|ASOK|CTOK|");
        ok += answeredOk ? 1 : 0;
        QVERIFY2(rows.value(guest) == (answeredOk ? 1 : 0),
                 qPrintable(QStringLiteral("G#%1 answered %2 has %3 row(s)")
                                .arg(QString::fromLatin1(guest), QString::fromLatin1(answer.mid(1, answer.size() - 3)))
                                .arg(rows.value(guest))));
    }
    QCOMPARE(answered.size(), requests);
    int total = 0;
    for (const int n : std::as_const(rows))
        total += n;
    QCOMPARE(total, ok); // no row of a request that was never answered OK
    qInfo("%d of %d requests stored (the rest answered with the failure answer)", ok, requests);
}

QTEST_GUILESS_MAIN(TestSlowDatabase)
#include "tst_slow_database.moc"
