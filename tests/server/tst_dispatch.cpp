// Key requests on the embedded database: lookup, storage, hand-over to the
// issue computer and the key answers, on real loopback connections.
#include "server/core/servercore.h"
#include "tests/support/awaited.h"
#include "tests/support/serverfixture.h"
#include "tests/support/sqlfixture.h"


using namespace Link;

namespace {
const QByteArray Ack(1, ACK);

struct StoredRow
{
    QByteArray message;
    QString computer;
};
} // namespace

class TestDispatch : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void keyRequest_data();
    void keyRequest();
    void requestsKeepTheirOwnValues();
    void twoRequestsInOneSegment();
    void burstIsStoredTogetherAndAnsweredInOrder();
    void burstWithoutDatabase();
    void poolPreConnectsAndRepairs();
    void slowAcceptStillDelivers();
    void missingDatabaseThenLateConnect();
    void embeddedFileRules();
    void manualAnswers();
    void brokenFramesAreNeverDispatched_data();
    void brokenFramesAreNeverDispatched();
    void wrongCheckByteStaysWithItsRecord_data();
    void wrongCheckByteStaysWithItsRecord();
    void slowConnectKeepsEveryRequest();
    void databaseFileDeletedOrReplaced_data();
    void databaseFileDeletedOrReplaced();
    void longTextShowsItsHeadOnly();
    void lockedDatabaseDelaysOnlyKeyRequests_data();
    void lockedDatabaseDelaysOnlyKeyRequests();
    void unknownNameIsReachedAtItsAddress();

private:
    void start(const QByteArray &database, int cport = 0);
    int memoLines() const;
    QList<StoredRow> rows() const;
    QByteArrayList answers() const;

    std::unique_ptr<WorkFolder> m_folder;
    std::unique_ptr<FakeHms> m_hms;
    std::unique_ptr<FakeIssueComputer> m_client;
    std::unique_ptr<ServerCore> m_core;
    QStringList m_memo; // the lines the core hands to the status memo
};

void TestDispatch::init()
{
    m_folder = std::make_unique<WorkFolder>();
    m_hms = std::make_unique<FakeHms>();
    m_client = std::make_unique<FakeIssueComputer>();
    QVERIFY(SqlFixture::CreateSqlite(m_folder->filePath(QStringLiteral("site.db"))));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
    db.setDatabaseName(m_folder->filePath(QStringLiteral("site.db")));
    QVERIFY(db.open());
    // id 1 and A1 reach the loopback issue computer; 2 has no name; 5 names
    // a loopback address where nothing listens.
    for (const auto &[id, name] : {std::pair{"1", "127.0.0.1"}, {"2", ""}, {"A1", "127.0.0.1"},
                                   {"5", "127.0.0.2"}})
        QVERIFY(SqlFixture::Exec(QStringLiteral("check"),
                                 QStringLiteral("insert into workgroup values(?,?,?)"),
                                 {QString::fromLatin1(id), QString::fromLatin1(name), QString()}));
}

void TestDispatch::cleanup()
{
    m_core.reset();
    QSqlDatabase::database(QStringLiteral("check"), false).close();
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    m_client.reset();
    m_hms.reset();
    m_folder.reset();
}

void TestDispatch::start(const QByteArray &database, int cport)
{
    m_folder->writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(m_hms->port()) +
                            "\ncport=" + QByteArray::number(cport ? cport : m_client->port()) +
                            "\nconn_type=0\ndatabase=" + database + "\n");
    m_core = std::make_unique<ServerCore>();
    m_core->loadSettings();
    m_memo.clear();
    connect(m_core.get(), &ServerCore::receivedLines, this, [this](const QStringList &lines) { m_memo += lines; });
    m_core->openLogs();
    Awaited(m_core->connectDatabase(), "m_core->connectDatabase()");
    m_core->activateLink();
    QVERIFY(m_hms->waitForLinkOf(*m_core));
}

QList<StoredRow> TestDispatch::rows() const
{
    QList<StoredRow> out;
    QSqlQuery q(QSqlDatabase::database(QStringLiteral("check")));
    q.exec(QStringLiteral("select message, computer from servermessage order by id"));
    while (q.next())
        out << StoredRow{q.value(0).toByteArray(), q.value(1).toString()};
    return out;
}

QByteArrayList TestDispatch::answers() const
{
    QByteArrayList kas;
    for (const QByteArray &unit : m_hms->units()) {
        if (unit.startsWith("\x02KA|"))
            kas << unit;
    }
    return kas;
}

void TestDispatch::keyRequest_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("storedFor"); // null: nothing stored
    QTest::addColumn<bool>("forwarded");

    const QString none;
    QTest::addRow("registered computer") << QByteArray("KR|WS12|KC1|G#77|RN101|GA261213|")
                                         << QByteArray("KA|WS12|KC1|G#77|ASOK|CTOK|")
                                         << QStringLiteral("127.0.0.1") << true;
    QTest::addRow("key delete alike") << QByteArray("KD|KC1|RN101|WS12|G#78|")
                                      << QByteArray("KA|WS12|KC1|G#78|ASOK|CTOK|")
                                      << QStringLiteral("127.0.0.1") << true;
    QTest::addRow("lower-case type and id") << QByteArray("kr|ws3|kc1|g#4|")
                                            << QByteArray("KA|WS3|KC1|G#4|ASOK|CTOK|")
                                            << QStringLiteral("127.0.0.1") << true;
    QTest::addRow("second KC wins") << QByteArray("KR|WS1|KC9|KC1|G#2|")
                                    << QByteArray("KA|WS1|KC1|G#2|ASOK|CTOK|")
                                    << QStringLiteral("127.0.0.1") << true;
    QTest::addRow("no WS") << QByteArray("KR|KC1|G#2|RN7|")
                           << QByteArray("KA|WS|KC1|G#2|ASOK|CTOK|") << QStringLiteral("127.0.0.1")
                           << true;
    QTest::addRow("values with spaces and high bytes")
        << QByteArray("KR|WS1|KC1|G#2|GNM\xfcller, Anna|") << QByteArray("KA|WS1|KC1|G#2|ASOK|CTOK|")
        << QStringLiteral("127.0.0.1") << true;
    // "KR|WS1|KC1|G#2|RN0|": its checksum byte is 0x10, so the
    // received text loses ETX and checksum; they are added back when handed on.
    QTest::addRow("checksum byte below blank") << QByteArray("KR|WS1|KC1|G#2|RN0|")
                                               << QByteArray("KA|WS1|KC1|G#2|ASOK|CTOK|")
                                               << QStringLiteral("127.0.0.1") << true;
    QTest::addRow("unregistered computer") << QByteArray("KR|WS1|KC3|G#2|")
                                           << QByteArray("KA|WS1|KC3|G#2|ASRY|CTES|") << none << false;
    QTest::addRow("registered without a name") << QByteArray("KR|WS1|KC2|G#2|")
                                               << QByteArray("KA|WS1|KC2|G#2|ASRY|CTES|")
                                               << QStringLiteral("") << false;
    QTest::addRow("id that is no whole number") << QByteArray("KR|WS1|KCA1|G#2|")
                                                << QByteArray("KA|WS1|KCA1|G#2|ASRY|CTES|")
                                                << QStringLiteral("127.0.0.1") << false;
    QTest::addRow("last field without its bar") << QByteArray("KR|WS1|G#2|KC1")
                                                << QByteArray("KA|WS1|KC1|G#2|ASOK|CTOK|")
                                                << QStringLiteral("127.0.0.1") << true;
    QTest::addRow("quote in KC") << QByteArray("KR|WS1|KC1' or '1'='1|G#2|")
                                 << QByteArray("KA|WS1|KC1' or '1'='1|G#2|ASRY|CTES|") << none << false;
}

void TestDispatch::keyRequest()
{
    QFETCH(QByteArray, record);
    QFETCH(QByteArray, answer);
    QFETCH(QString, storedFor);
    QFETCH(bool, forwarded);
    start("site.db");
    QTRY_VERIFY_WITH_TIMEOUT(m_client->connections >= 1, 3000); // pre-connect

    const QByteArray framed = Frame(record);
    const QByteArray received = TrimControls(framed);
    if (QTest::currentDataTag() == QByteArrayLiteral("checksum byte below blank"))
        QVERIFY(quint8(Checksum(record)) <= 0x20 && !received.contains(ETX));
    m_hms->send(framed);
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 1, 3000);
    QCOMPARE(m_hms->units().first(), Ack); // the acknowledgement comes first
    QCOMPARE(answers().first(), Frame(answer));

    const QList<StoredRow> stored = rows();
    if (storedFor.isNull()) {
        QVERIFY(stored.isEmpty());
    } else {
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.first().message, received);
        QCOMPARE(stored.first().computer, storedFor);
    }
    const bool failed = answer.endsWith("|ASRY|CTES|");
    QCOMPARE(m_core->statusPanelText(1), failed ? QStringLiteral("scs") : QString());
    if (forwarded)
        QTRY_COMPARE_WITH_TIMEOUT(m_client->received, Terminated(received), 2000);
    else
        QVERIFY(!QTest::qWaitFor([this] { return !m_client->received.isEmpty(); }, 200));
}

void TestDispatch::requestsKeepTheirOwnValues()
{
    start("site.db");
    // The first request waits for a connection to computer 5; the second is
    // handled meanwhile. Each answer carries its own request's values.
    m_hms->send(Frame("KR|WS50|KC5|G#500|"));
    m_hms->send(Frame("KR|WS10|KC1|G#100|"));
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 2, 3000);
    QVERIFY(answers().contains(Frame("KA|WS50|KC5|G#500|ASOK|CTOK|")));
    QVERIFY(answers().contains(Frame("KA|WS10|KC1|G#100|ASOK|CTOK|")));
    QCOMPARE(rows().size(), 2);
}

void TestDispatch::twoRequestsInOneSegment()
{
    start("site.db");
    QTRY_VERIFY_WITH_TIMEOUT(m_client->connections >= 1, 3000);
    const QByteArray first = Frame("KR|WS1|KC1|G#1|RN101|");
    const QByteArray second = Frame("KR|WS2|KC1|G#2|RN102|");
    m_hms->send(first + second);
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 2, 3000);
    QCOMPARE(answers(), (QByteArrayList{Frame("KA|WS1|KC1|G#1|ASOK|CTOK|"),
                                        Frame("KA|WS2|KC1|G#2|ASOK|CTOK|")}));
    QCOMPARE(rows().size(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(m_client->received, Terminated(TrimControls(first)) + Terminated(TrimControls(second)), 2000);
}

void TestDispatch::burstIsStoredTogetherAndAnsweredInOrder()
{
    start("site.db");
    QTRY_VERIFY_WITH_TIMEOUT(m_client->connections >= 1, 3000);
    // One read with five requests: they are stored in one transaction, and
    // each is answered for itself (KC2's answer comes after its 50 ms wait
    // for a connection to a computer without a name).
    const QByteArrayList records{"KR|WS1|KC1|G#1|RN101|", "KR|WS2|KC3|G#2|", "KR|WS3|KC2|G#3|",
                                 "KR|WS4|KCA1|G#4|", "KD|WS5|KC1|G#5|RN101|"};
    QByteArray burst;
    for (const QByteArray &r : records)
        burst += Frame(r);
    m_hms->send(burst);
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 5, 3000);
    QByteArrayList got = answers();
    QByteArrayList expected{Frame("KA|WS1|KC1|G#1|ASOK|CTOK|"), Frame("KA|WS2|KC3|G#2|ASRY|CTES|"),
                            Frame("KA|WS3|KC2|G#3|ASRY|CTES|"), Frame("KA|WS4|KCA1|G#4|ASRY|CTES|"),
                            Frame("KA|WS5|KC1|G#5|ASOK|CTOK|")};
    QCOMPARE(got.first(), expected.first());
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    QCOMPARE(got, expected);
    QCOMPARE(m_hms->units().count(Ack), 5);
    const QList<StoredRow> stored = rows();
    QCOMPARE(stored.size(), 4); // KC3 is not registered
    QCOMPARE(stored.at(0).message, TrimControls(Frame(records.at(0))));
    QCOMPARE(stored.at(1).computer, QString()); // KC2 has no name
    QCOMPARE(stored.at(2).computer, QStringLiteral("127.0.0.1")); // A1: stored, then no whole number
    QCOMPARE(stored.at(3).message, TrimControls(Frame(records.at(4))));
    QTRY_COMPARE_WITH_TIMEOUT(m_client->received, Terminated(TrimControls(Frame(records.at(0)))) +
                                                      Terminated(TrimControls(Frame(records.at(4)))),
                              3000);
}

void TestDispatch::burstWithoutDatabase()
{
    start("later.db");
    m_hms->send(Frame("KR|WS1|KC1|G#1|") + Frame("KR|WS2|KC1|G#2|"));
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 2, 3000);
    QCOMPARE(answers(), (QByteArrayList{Frame("KA|WS1|KC1|G#1|ASRY|CTES|"), Frame("KA|WS2|KC1|G#2|ASRY|CTES|")}));
    QCOMPARE(m_core->statusPanelText(1), QStringLiteral("scs"));
}

void TestDispatch::poolPreConnectsAndRepairs()
{
    start("site.db");
    // Rows 1 and 5 get sockets; only 1 reaches a listener. A1 is no id.
    QTRY_COMPARE_WITH_TIMEOUT(m_client->connections, 1, 3000);
    const QList<int> pooled = m_core->pooledComputers();
    QVERIFY(pooled.contains(1) && pooled.contains(5));
    QVERIFY(pooled.contains(2));
    QCOMPARE(pooled.size(), 3);

    // The issue client restarts: its connection is gone, the next request
    // makes a new one and goes through.
    m_client->dropConnections();
    QTest::qWait(100);
    m_hms->send(Frame("KR|WS1|KC1|G#1|"));
    QTRY_COMPARE_WITH_TIMEOUT(m_client->received, Terminated(TrimControls(Frame("KR|WS1|KC1|G#1|"))), 3000);
    QCOMPARE(m_client->connections, 2);

    // Switched off: stored and answered OK; it waits for the computer.
    const quint16 port = m_client->port();
    m_client->stop();
    m_client->received.clear();
    QTest::qWait(100);
    m_hms->send(Frame("KR|WS1|KC1|G#2|"));
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 2, 3000);
    QCOMPARE(answers().last(), Frame("KA|WS1|KC1|G#2|ASOK|CTOK|"));
    QCOMPARE(rows().size(), 2);

    // Switched on again: what waited goes out first, then the next request.
    QVERIFY(m_client->listen(port));
    m_hms->send(Frame("KR|WS1|KC1|G#3|"));
    QTRY_COMPARE_WITH_TIMEOUT(m_client->received,
                              Terminated(TrimControls(Frame("KR|WS1|KC1|G#2|"))) +
                                  Terminated(TrimControls(Frame("KR|WS1|KC1|G#3|"))),
                              10000);
}

void TestDispatch::slowAcceptStillDelivers()
{
    m_client->pauseAccepting();
    start("site.db");
    m_hms->send(Frame("KR|WS1|KC1|G#1|"));
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 1, 3000);
    QTest::qWait(300);
    m_client->resumeAccepting();
    QTRY_COMPARE_WITH_TIMEOUT(m_client->received, Terminated(TrimControls(Frame("KR|WS1|KC1|G#1|"))), 3000);
}

void TestDispatch::missingDatabaseThenLateConnect()
{
    start("later.db");
    m_hms->send(Frame("KR|WS1|KC1|G#1|"));
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 1, 3000);
    QCOMPARE(answers().first(), Frame("KA|WS1|KC1|G#1|ASRY|CTES|"));
    QCOMPARE(m_core->statusPanelText(1), QStringLiteral("scs"));
    QVERIFY(!QFile::exists(m_folder->filePath(QStringLiteral("later.db")))); // never created

    // The database appears; the next request connects late and is served.
    QVERIFY(QFile::copy(m_folder->filePath(QStringLiteral("site.db")),
                        m_folder->filePath(QStringLiteral("later.db"))));
    m_hms->send(Frame("KR|WS1|KC1|G#2|"));
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 2, 3000);
    QCOMPARE(answers().last(), Frame("KA|WS1|KC1|G#2|ASOK|CTOK|"));
    QTRY_COMPARE_WITH_TIMEOUT(m_client->received, Terminated(TrimControls(Frame("KR|WS1|KC1|G#2|"))), 3000);
}

void TestDispatch::embeddedFileRules()
{
    // The exact name RV3000.MDB lives in the program's folder; anything else
    // is taken as it stands.
    start("RV3000.MDB");
    QCOMPARE(m_core->databaseTarget().file, QCoreApplication::applicationDirPath() + QStringLiteral("/RV3000.MDB"));
    m_core.reset();
    start("rv3000.mdb");
    QCOMPARE(m_core->databaseTarget().file, QStringLiteral("rv3000.mdb"));
    m_core.reset();

    // "#" and "?" in a path cannot cut the file name short; the file is in
    // WAL mode once the server opened it.
    QVERIFY(QFile::copy(m_folder->filePath(QStringLiteral("site.db")),
                        m_folder->filePath(QStringLiteral("a#b?c.db"))));
    start("a#b?c.db");
    QCOMPARE(m_core->registryRows().size(), 4);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("odd"));
        db.setDatabaseName(m_folder->filePath(QStringLiteral("a#b?c.db")));
        QVERIFY(db.open());
        QSqlQuery mode(db);
        QVERIFY(mode.exec(QStringLiteral("PRAGMA journal_mode")) && mode.next());
        QCOMPARE(mode.value(0).toString(), QStringLiteral("wal"));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("odd"));
}

void TestDispatch::manualAnswers()
{
    start("site.db");
    m_hms->send(Frame("KR|WS12|KC1|G#77|"));
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 1, 3000);
    m_core->sendManualAnswer(m_core->keyAnswers().noKeyText); // the hidden Button3
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 2, 3000);
    const QByteArray manual = answers().last();
    // (the checksum byte may be a line end: the pattern matches any byte there)
    QVERIFY(QRegularExpression(QStringLiteral("^\\x02KA\\|WS12\\|G#77\\|ASRY\\|CTNK\\|DA\\d{6}\\|TI\\d{6}\\|\\x03.$"),
                               QRegularExpression::DotMatchesEverythingOption)
                .match(QString::fromLatin1(manual))
                .hasMatch());
    QCOMPARE(manual.back(), Checksum(manual.mid(1, manual.size() - 3)));
    // (the checksum byte may be a line end, which the memo shows as one)
    QVERIFY(m_core->sentLines().last().contains(QString::fromLatin1(manual.chopped(1))));
}

int TestDispatch::memoLines() const
{
    return int(m_memo.size());
}

void TestDispatch::brokenFramesAreNeverDispatched_data()
{
    // What the HMS sends before a good request: pieces with a pause between.
    // None of it is stored, acknowledged, answered or shown.
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<int>("pauseMs");
    const QByteArray cut = Frame("KR|WS1|KC1|G#a|RN1017|GA261213|");
    QTest::addRow("rest comes after the link was quiet") << QByteArrayList{cut.left(19), cut.mid(19)} << 2500;
    QTest::addRow("new STX inside the frame") << QByteArrayList{cut.left(19)} << 0;
    QTest::addRow("oversized complete frame")
        << QByteArrayList{Frame("KR|WS1|KC1|G#a|RN" + QByteArray(256 * 1024, '7') + '|')} << 0;
    QTest::addRow("STX storm") << QByteArrayList{QByteArray(64 * 1024, STX)} << 0;
}

void TestDispatch::brokenFramesAreNeverDispatched()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(int, pauseMs);
    start("site.db");
    for (const QByteArray &piece : pieces) {
        m_hms->send(piece);
        QTest::qWait(pauseMs);
    }
    const QByteArray good = Frame("KR|WS1|KC1|G#ok|RN101|");
    m_hms->send(good);
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 1, 5000);
    QCOMPARE(answers().first(), Frame("KA|WS1|KC1|G#ok|ASOK|CTOK|"));
    QCOMPARE(m_hms->units().count(Ack), 1);
    QCOMPARE(rows().size(), 1);
    QCOMPARE(rows().first().message, TrimControls(good));
    QTRY_COMPARE_WITH_TIMEOUT(memoLines(), 1, 3000);
}

void TestDispatch::wrongCheckByteStaysWithItsRecord_data()
{
    QTest::addColumn<char>("checkByte");
    QTest::addRow("printable") << 'j';
    QTest::addRow("a line end, trimmed when stored") << '\n';
}

void TestDispatch::wrongCheckByteStaysWithItsRecord()
{
    // One record, shown once, stored and handed on as stored: trimmed, and
    // ended with ETX and a check byte where trimming took them.
    QFETCH(char, checkByte);
    const QByteArray text("KR|WS1|KC1|G#1|RN1017|");
    QVERIFY(checkByte != Checksum(text));
    const QByteArray received = STX + text + ETX + checkByte;
    start("site.db");
    QTRY_VERIFY_WITH_TIMEOUT(m_client->connections >= 1, 3000);
    m_hms->send(received);
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 1, 3000);
    QCOMPARE(answers().first(), Frame("KA|WS1|KC1|G#1|ASOK|CTOK|"));
    QCOMPARE(rows().first().message, TrimControls(received));
    QTRY_COMPARE_WITH_TIMEOUT(m_client->received, Terminated(TrimControls(received)), 3000);
    if (checkByte == 'j')
        QCOMPARE(m_client->received, received.mid(1)); // nothing trimmed but the STX
    QTRY_COMPARE_WITH_TIMEOUT(memoLines(), 1, 3000);
}

void TestDispatch::slowConnectKeepsEveryRequest()
{
    // The issue computer's connect stays under way while two requests for it
    // arrive; both reach it, in order, once the connect completes.
    SlowListener slow;
    QVERIFY(slow.port() > 0);
    start("site.db", slow.port());
    const QByteArray first = Frame("KR|WS1|KC1|G#1|RN101|");
    const QByteArray second = Frame("KR|WS1|KC1|G#2|RN102|");
    m_hms->send(first);
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 1, 3000);
    m_hms->send(second);
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 2, 3000);
    QVERIFY(m_client->received.isEmpty());
    QVERIFY(slow.release(*m_client));
    QTRY_COMPARE_WITH_TIMEOUT(m_client->received, first.mid(1) + second.mid(1), 10000);
}

void TestDispatch::databaseFileDeletedOrReplaced_data()
{
    QTest::addColumn<bool>("replaced");
    QTest::addRow("deleted") << false;
    QTest::addRow("replaced by a new file") << true;
}

void TestDispatch::databaseFileDeletedOrReplaced()
{
    // Rows written into a file that no longer has a name are lost: a deleted
    // file fails the request, a new file in its place is opened and used.
    QFETCH(bool, replaced);
    start("site.db");
    m_hms->send(Frame("KR|WS1|KC1|G#1|"));
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 1, 3000);
    QCOMPARE(answers().first(), Frame("KA|WS1|KC1|G#1|ASOK|CTOK|"));

    const QString file = m_folder->filePath(QStringLiteral("site.db"));
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(file + suffix);
    if (replaced) {
        QVERIFY(SqlFixture::CreateSqlite(file));
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("new"));
        db.setDatabaseName(file);
        QVERIFY(db.open());
        QVERIFY(SqlFixture::Exec(QStringLiteral("new"), QStringLiteral("insert into workgroup values('1','127.0.0.1','')")));
    }
    m_hms->send(Frame("KR|WS1|KC1|G#2|"));
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 2, 3000);
    if (!replaced) {
        QCOMPARE(answers().last(), Frame("KA|WS1|KC1|G#2|ASRY|CTES|"));
        return;
    }
    QCOMPARE(answers().last(), Frame("KA|WS1|KC1|G#2|ASOK|CTOK|"));
    {
        QSqlQuery q(QSqlDatabase::database(QStringLiteral("new")));
        QVERIFY(q.exec(QStringLiteral("select message from servermessage")));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toByteArray(), TrimControls(Frame("KR|WS1|KC1|G#2|")));
        QVERIFY(!q.next());
    }
    QSqlDatabase::database(QStringLiteral("new"), false).close();
    QSqlDatabase::removeDatabase(QStringLiteral("new"));
}

void TestDispatch::longTextShowsItsHeadOnly()
{
    start("site.db");
    const QByteArray record = "KR|WS1|KC1|G#1|GN" + QByteArray(6000, 'x') + '|';
    m_hms->send(Frame(record));
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 1, 3000);
    QCOMPARE(rows().first().message.size(), TrimControls(Frame(record)).size()); // stored whole
    QTRY_COMPARE_WITH_TIMEOUT(memoLines(), 1, 3000);
    const QString line = m_memo.first();
    QVERIFY(line.size() < 400);
    QVERIFY(line.endsWith(QStringLiteral("(%1 bytes)").arg(TrimControls(Frame(record)).size())));
}

void TestDispatch::lockedDatabaseDelaysOnlyKeyRequests_data()
{
    QTest::addColumn<bool>("lockEndsInTime");
    QTest::addRow("lock ends in time") << true;
    QTest::addRow("lock outlasts the time limit") << false;
}

void TestDispatch::lockedDatabaseDelaysOnlyKeyRequests()
{
    // Another program holds the database's write lock: the link goes on at
    // once (ACK, LS answer), and only the key answer waits for the database.
    QFETCH(bool, lockEndsInTime);
    start("site.db");
    {
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other"));
        other.setDatabaseName(m_folder->filePath(QStringLiteral("site.db")));
        QVERIFY(other.open());
        QSqlQuery lock(other);
        QVERIFY(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")));

        m_hms->send(Frame("KR|WS1|KC1|G#1|"));
        QTRY_COMPARE_WITH_TIMEOUT(m_hms->units().count(Ack), 1, 3000);
        m_hms->send(Frame(LinkStartText(QDateTime::currentDateTime())));
        QTRY_VERIFY_WITH_TIMEOUT(m_hms->received.contains("\x02LA|"), 5000);
        QVERIFY(answers().isEmpty()); // still waiting for the lock
        if (lockEndsInTime) {
            QVERIFY(other.commit());
            QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 1, 10000);
            QCOMPARE(answers().first(), Frame("KA|WS1|KC1|G#1|ASOK|CTOK|"));
            QCOMPARE(rows().size(), 1);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 1, 20000);
            QCOMPARE(answers().first(), Frame("KA|WS1|KC1|G#1|ASRY|CTES|"));
            QVERIFY(other.commit());
            QCOMPARE(rows().size(), 0);
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("other"));
}

// A desk registered by a name that no resolver knows (this test runs with
// loopback only) and with its IP address: the server reaches it there, at
// start-up and for its key requests.
void TestDispatch::unknownNameIsReachedAtItsAddress()
{
    QVERIFY(SqlFixture::Exec(QStringLiteral("check"),
                             QStringLiteral("insert into workgroup values('7','desk7.invalid','127.0.0.1')")));
    start("site.db");
    QTRY_VERIFY_WITH_TIMEOUT(m_client->connections >= 2, 10000); // id 1, and id 7 at its address
    m_hms->send(Frame("KR|WS1|KC7|G#9|RN101|"));
    QTRY_COMPARE_WITH_TIMEOUT(answers().size(), 1, 10000);
    QCOMPARE(answers().first(), Frame("KA|WS1|KC7|G#9|ASOK|CTOK|"));
    QTRY_VERIFY_WITH_TIMEOUT(m_client->received.contains("KR|WS1|KC7|G#9|RN101|"), 10000);
    QCOMPARE(m_client->connections, 2); // the connection to the address serves the name too
}

QTEST_GUILESS_MAIN(TestDispatch)
#include "tst_dispatch.moc"
