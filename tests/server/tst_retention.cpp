// How long stored key requests are kept: on a real SQLite file, rows older
// than the days kept are deleted in batches, texts still waiting for their
// issue computer and newer rows stay, and 0 keeps everything.

#include "awaited.h"
#include "server/core/requeststore.h"
#include "server/core/retention.h"
#include "sqlfixture.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

class TestRetention : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void oldRowsGoWaitingAndNewStay_data();
    void oldRowsGoWaitingAndNewStay();
    void lockedTableWaitsForTheNextRound();

private:
    // A stored key request of G# `gn`, `age` days old.
    void row(int gn, int ageDays, bool delivered);
    QStringList guestsLeft();
    // The store on the test's file, as the full edition keeps it.
    bool openStore(RequestStore &store) const;

    QTemporaryDir m_dir;
    QString m_file;
    QDateTime m_now;
};

void TestRetention::init()
{
    m_file = m_dir.filePath(QStringLiteral("site-%1.db")
                                .arg(QString::fromLatin1(QTest::currentDataTag()))
                                .replace(u' ', u'-'));
    QVERIFY(SqlFixture::CreateSqlite(m_file));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
    db.setDatabaseName(m_file);
    QVERIFY(db.open());
    m_now = QDateTime(QDate(2026, 12, 14), QTime(12, 0));
}

void TestRetention::cleanup()
{
    QSqlDatabase::database(QStringLiteral("check")).close();
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
}

void TestRetention::row(int gn, int ageDays, bool delivered)
{
    QVERIFY(SqlFixture::Exec(
        QStringLiteral("check"),
        QStringLiteral("insert into servermessage (message, sdatetime, computer, delivered) "
                       "values (?, ?, 'desk1', ?)"),
        {QByteArray("\x02KR|WS1|KC1|G#" + QByteArray::number(gn) + "|RN101|\x03"),
         m_now.addDays(-ageDays).addSecs(-60), delivered ? 1 : 0}));
}

bool TestRetention::openStore(RequestStore &store) const
{
    DatabaseTarget target;
    target.file = m_file;
    target.confirmedHandOn = true;
    store.setTarget(target);
    return Awaited(store.connectDatabase(), "the database's connect");
}

QStringList TestRetention::guestsLeft()
{
    QStringList out;
    QSqlQuery q(QSqlDatabase::database(QStringLiteral("check")));
    q.exec(QStringLiteral("select message from servermessage order by id"));
    while (q.next())
        out << QString::fromLatin1(q.value(0).toByteArray().split('|').value(3));
    return out;
}

void TestRetention::oldRowsGoWaitingAndNewStay_data()
{
    QTest::addColumn<int>("keepDays");
    QTest::addColumn<int>("oldRows");
    QTest::addColumn<QStringList>("left");
    // 1,201 old rows: three batches of at most 500.
    QTest::newRow("90 days") << 90 << 1201
                             << QStringList{QStringLiteral("G#2"), QStringLiteral("G#3"),
                                            QStringLiteral("G#4")};
    QTest::newRow("1 day") << 1 << 3 << QStringList{QStringLiteral("G#2"), QStringLiteral("G#4")};
    QTest::newRow("0 keeps everything") << 0 << 3 << QStringList();
}

void TestRetention::oldRowsGoWaitingAndNewStay()
{
    QFETCH(int, keepDays);
    QFETCH(int, oldRows);
    QFETCH(QStringList, left);
    QSqlDatabase::database(QStringLiteral("check")).transaction();
    for (int i = 0; i < oldRows; ++i)
        row(1000 + i, 200, true); // delivered long ago
    QSqlDatabase::database(QStringLiteral("check")).commit();
    row(2, 200, false); // never confirmed by its desk: kept whatever its age
    row(3, 30, true);   // a month old
    row(4, 0, true);    // today

    RequestStore store;
    QVERIFY(openStore(store));
    Retention retention(&store);
    retention.setKeepDays(keepDays);
    const qint64 deleted = Awaited(retention.run(m_now), "the retention run");
    if (keepDays == 0) {
        QCOMPARE(deleted, 0);
        QCOMPARE(guestsLeft().size(), oldRows + 3);
        return;
    }
    QCOMPARE(guestsLeft(), left);
    QCOMPARE(deleted, qint64(oldRows + 3 - left.size()));
}

// Another program holds the file locked: the deletion gives up after its own
// short limit and says so, a key request queued behind it keeps its time
// limit from its arrival (it fails, nothing stored), and the next round,
// the lock gone, deletes what is due.
void TestRetention::lockedTableWaitsForTheNextRound()
{
    row(1, 200, true);
    RequestStore store;
    QVERIFY(openStore(store));
    QSqlQuery lock(QSqlDatabase::database(QStringLiteral("check")));
    QVERIFY(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")));

    Retention retention(&store);
    retention.setKeepDays(90);
    QCoro::Task<qint64> pruning = retention.run(m_now);
    const RequestStore::Stored stored =
        Awaited(store.store("1", "\x02KR|WS1|KC1|G#2|RN101|\x03"), "the key request's store");
    QCOMPARE(Awaited(std::move(pruning), "the retention run"), qint64(-1));
    QVERIFY(!stored.ok);
    QVERIFY2(stored.error.contains(QLatin1String("time limit")), qPrintable(stored.error));

    QVERIFY(lock.exec(QStringLiteral("ROLLBACK")));
    QCOMPARE(guestsLeft(), QStringList{QStringLiteral("G#1")});
    QCOMPARE(Awaited(retention.run(m_now), "the next retention run"), qint64(1));
    QVERIFY(guestsLeft().isEmpty());
}

QTEST_GUILESS_MAIN(TestRetention)
#include "tst_retention.moc"
