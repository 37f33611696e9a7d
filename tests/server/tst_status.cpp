// The running server seen over HTTP, from outside as a monitoring system
// sees it: real requests on loopback to the health check, the metrics
// (checked by Prometheus's own promtool) and the status as JSON.
#include "server/core/servercore.h"
#include "tests/support/awaited.h"
#include "tests/support/httpget.h"
#include "tests/support/serverfixture.h"
#include "tests/support/sqlfixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>

using namespace Link;

// Each test starts from init's fresh work folder, fake HMS, fake issue computer and SQLite site
// database, then builds its ServerCore through start(). cleanup takes them down in reverse order,
// so the core is gone before the fakes and the database it talks to.
class TestStatus : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void unreachableComputerSaysWhy();
    void waitingTextsAreShownAndWarnedOnce();
    void init();
    void cleanup();
    void healthFollowsTheLinkAndTheDatabase();
    void metricsAndStatusCountEachAnswer();
    void unknownPathAndOff();
    void pageInABrowser_data();
    void pageInABrowser();

private:
    // Sends a GET over m_net to the status port the core really opened, so it only makes sense
    // after start() has returned with the port open.
    HttpReply get(const QString &path) { return HttpGet(m_net, m_core->statusPort(), path); }
    // Issue computer `id` as /status.json shows it now (empty when it is not there).
    QJsonObject issueComputer(int id)
    {
        // Fetches /status.json afresh on every call, so callers polling with QTRY see the current
        // state. A missing or unparsable body gives an empty array.
        const QJsonArray computers =
            QJsonDocument::fromJson(get(QStringLiteral("/status.json")).body)
                .object()
                .value(QStringLiteral("issue_computers"))
                .toArray();
        // The first entry whose numeric id equals `id` is returned.
        for (const QJsonValue &c : computers)
            if (c.toObject().value(QStringLiteral("id")).toInt() == id)
                return c.toObject();
        // With no match the empty object reads as empty strings, false and 0. This is why callers
        // poll until a field turns non-empty rather than checking once.
        return {};
    }
    // Settings with the HMS, the issue computer and `hport`; the status
    // port opened on a port that was free a moment ago (another one when
    // it was taken meanwhile).
    void start(const QByteArray &database);

    // Holds the settings file and site.db; it is reset last in cleanup because everything else
    // uses files in it.
    std::unique_ptr<WorkFolder> m_folder;
    std::unique_ptr<FakeHms> m_hms;
    // Its port goes into the settings as cport, the port the core uses for issue computers.
    std::unique_ptr<FakeIssueComputer> m_client;
    // Made anew by each attempt in start(); reset first in cleanup so no server is left using the
    // fakes or the "check" connection.
    std::unique_ptr<ServerCore> m_core;
    // Shared by every get() of a test.
    QNetworkAccessManager m_net;
};

void TestStatus::init()
{
    m_folder = std::make_unique<WorkFolder>();
    m_hms = std::make_unique<FakeHms>();
    m_client = std::make_unique<FakeIssueComputer>();
    // The schema must be in site.db before any core opens it.
    QVERIFY(SqlFixture::CreateSqlite(m_folder->filePath(QStringLiteral("site.db"))));
    // A connection of the test's own, named "check", lets tests insert workgroup rows and count
    // servermessage rows directly, apart from the core's connection.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
    db.setDatabaseName(m_folder->filePath(QStringLiteral("site.db")));
    QVERIFY(db.open());
    // Registers issue computer 1 at 127.0.0.1. metricsAndStatusCountEachAnswer expects exactly
    // this id and name in its reachable metric and in the computer field of the JSON.
    QVERIFY(SqlFixture::Exec(QStringLiteral("check"),
                             QStringLiteral("insert into workgroup values('1','127.0.0.1','')")));
}

void TestStatus::cleanup()
{
    m_core.reset();
    // Closed before removeDatabase; the false argument looks the connection up without opening it
    // again.
    QSqlDatabase::database(QStringLiteral("check"), false).close();
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    m_client.reset();
    m_hms.reset();
    m_folder.reset();
}

void TestStatus::start(const QByteArray &database)
{
    // Up to 20 tries, because a port found free can be taken by another process before the core
    // binds it.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Listening on port 0 makes the system pick a free port. Closing the probe releases that
        // port for the core to take.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        // fport points the link at the fake HMS, cport at the fake issue computer's port, and
        // hport names the status port to open.
        m_folder->writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(m_hms->port()) +
                                "\ncport=" + QByteArray::number(m_client->port()) +
                                "\nconn_type=0\ndatabase=" + database +
                                "\nhport=" + QByteArray::number(port) + "\n");
        // Assigning a new core destroys the one from a failed attempt, which frees its port and
        // logs.
        m_core = std::make_unique<ServerCore>();
        // The steps run in order: settings are loaded, then logs opened, then the status port
        // opened from hport.
        m_core->loadSettings();
        m_core->openLogs();
        m_core->openStatusPort();
        // statusPort() equals the chosen port only when the bind succeeded; any other value means
        // another attempt with a new port.
        if (m_core->statusPort() == port)
            return;
    }
    QFAIL("no free port for the status page");
}

void TestStatus::healthFollowsTheLinkAndTheDatabase()
{
    // Only the settings and the status port are up at this point: no database connection and no
    // link.
    start("site.db");
    // Nothing up yet: 503, and each failing part says why.
    HttpReply health = get(QStringLiteral("/health"));
    // Health answers 503 while any part fails.
    QCOMPARE(health.status, 503);
    QJsonObject body = QJsonDocument::fromJson(health.body).object();
    QCOMPARE(body.value(QStringLiteral("status")).toString(), QStringLiteral("failing"));
    QVERIFY(!body.value(QStringLiteral("hms_link"))
                 .toObject()
                 .value(QStringLiteral("cause"))
                 .toString()
                 .isEmpty());
    QVERIFY(!body.value(QStringLiteral("database"))
                 .toObject()
                 .value(QStringLiteral("cause"))
                 .toString()
                 .isEmpty());

    // Health only turns 200 with "ok" once both the database is connected and the fake HMS sees
    // the link.
    QVERIFY(Awaited(m_core->connectDatabase(), "m_core->connectDatabase()"));
    m_core->activateLink();
    QVERIFY(m_hms->waitForLinkOf(*m_core));
    health = get(QStringLiteral("/health"));
    QCOMPARE(health.status, 200);
    QCOMPARE(
        QJsonDocument::fromJson(health.body).object().value(QStringLiteral("status")).toString(),
        QStringLiteral("ok"));

    // The HMS goes away: 503 again, naming the link.
    m_hms.reset();
    // The core notices the lost link asynchronously, so this polls for up to 5 s before asking.
    QTRY_VERIFY_WITH_TIMEOUT(!m_core->isHmsLinkUp(), 5000);
    health = get(QStringLiteral("/health"));
    QCOMPARE(health.status, 503);
    body = QJsonDocument::fromJson(health.body).object();
    QVERIFY(
        !body.value(QStringLiteral("hms_link")).toObject().value(QStringLiteral("ok")).toBool());
    // Only the link is failing now, so the database part still reports ok: each part is judged on
    // its own.
    QVERIFY(body.value(QStringLiteral("database")).toObject().value(QStringLiteral("ok")).toBool());
}

void TestStatus::metricsAndStatusCountEachAnswer()
{
    start("site.db");
    QVERIFY(Awaited(m_core->connectDatabase(), "m_core->connectDatabase()"));
    m_core->activateLink();
    QVERIFY(m_hms->waitForLinkOf(*m_core));
    m_hms->send(Frame("KR|WS12|KC1|G#77|RN1017|"));
    m_hms->send(Frame("KD|WS3|KC9|G#78|RN1018|")); // no such computer: the failure answer
    // Both answers must be back before the metrics are read. count() adds up every occurrence of
    // the answer's start in all the fake HMS has received, so 2 means one answer per request.
    QTRY_COMPARE_WITH_TIMEOUT(m_hms->received.count("\x02KA|"), 2, 5000);

    const HttpReply metrics = get(QStringLiteral("/metrics"));
    QCOMPARE(metrics.status, 200);
    // This is the content type of the Prometheus text exposition format, version 0.0.4.
    QVERIFY(metrics.contentType.startsWith("text/plain; version=0.0.4"));
    QVERIFY(
        metrics.body.contains("ifserver_key_requests_total{type=\"KR\",answer=\"ASOK|CTOK\"} 1\n"));
    QVERIFY(
        metrics.body.contains("ifserver_key_requests_total{type=\"KD\",answer=\"ASRY|CTES\"} 1\n"));
    // For the answer-time histogram, both _count and the +Inf bucket equal the number of answers,
    // 2.
    QVERIFY(metrics.body.contains("ifserver_key_answer_seconds_count 2\n"));
    QVERIFY(metrics.body.contains("ifserver_key_answer_seconds_bucket{le=\"+Inf\"} 2\n"));
    QVERIFY(metrics.body.contains("ifserver_hms_link_up 1\n"));
    QVERIFY(metrics.body.contains(
        "ifserver_issue_computer_reachable{id=\"1\",name=\"127.0.0.1\"} 1\n"));
    QVERIFY(metrics.body.contains("process_start_time_seconds "));
    // The leading "\n" anchors the name at the start of a line, so a longer name ending in the
    // same text cannot match.
    QVERIFY(metrics.body.contains("\nifserver_database_up 1\n"));
    QVERIFY(metrics.body.contains("\nifserver_build_info{version=\"" IFSERVER_VERSION "\"} 1\n"));
    // These process metrics are checked by name only, at the start of a line, since their values
    // vary from run to run.
    for (const char *name : {"process_resident_memory_bytes ", "process_open_fds ",
                             "process_max_fds ", "process_cpu_seconds_total "})
        QVERIFY2(metrics.body.contains(QByteArray("\n") + name), name);
    // Prometheus's own checker accepts the text.
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    // The test fails rather than skips when promtool is absent.
    QVERIFY2(!promtool.isEmpty(), "promtool (Debian package prometheus) is not installed");
    QProcess check;
    // promtool reads the metrics from standard input. Closing the write channel ends that input so
    // it can finish. An exit code of 0 means it accepted the text.
    check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    QVERIFY(check.waitForStarted());
    check.write(metrics.body);
    check.closeWriteChannel();
    QVERIFY(check.waitForFinished(30000));
    QVERIFY2(check.exitCode() == 0, check.readAll().constData());

    const HttpReply status = get(QStringLiteral("/status.json"));
    QCOMPARE(status.status, 200);
    const QJsonObject json = QJsonDocument::fromJson(status.body).object();
    const QJsonArray rows = json.value(QStringLiteral("last_requests")).toArray();
    // last_requests holds the two answers in the order sent: row 0 is the G#77 request, row 1 the
    // failed one.
    QCOMPARE(rows.size(), 2);
    const QJsonObject first = rows.at(0).toObject();
    QCOMPARE(first.value(QStringLiteral("gn")).toString(), QStringLiteral("77"));
    QCOMPARE(first.value(QStringLiteral("room")).toString(), QStringLiteral("1017"));
    QCOMPARE(first.value(QStringLiteral("computer")).toString(), QStringLiteral("127.0.0.1"));
    QVERIFY(first.value(QStringLiteral("ok")).toBool());
    QVERIFY(!rows.at(1).toObject().value(QStringLiteral("ok")).toBool());
    const QJsonArray minutes = json.value(QStringLiteral("per_minute")).toArray();
    // per_minute always has 60 entries. Summing them counts each answer once, whichever minutes
    // they fell in.
    QCOMPARE(minutes.size(), 60);
    int ok = 0, failed = 0;
    for (const QJsonValue &m : minutes) {
        ok += m.toObject().value(QStringLiteral("ok")).toInt();
        failed += m.toObject().value(QStringLiteral("failed")).toInt();
    }
    QCOMPARE(ok, 1);
    QCOMPARE(failed, 1);
    // The JSON carries nothing named password, and the browser test checks the page the same way.
    QVERIFY(!status.body.contains("password"));
}

void TestStatus::unknownPathAndOff()
{
    start("site.db");
    // A path the status page does not serve gets 404.
    QCOMPARE(get(QStringLiteral("/nothing-here")).status, 404);
    // hport=0 closes it at the next reload.
    m_folder->writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(m_hms->port()) +
                            "\nsport=65533\ncport=1058\nconn_type=0\ndatabase=site.db\nhport=0\n");
    m_core->reloadSettings();
    // After the reload, statusPort() reports 0, meaning no status port is open.
    QCOMPARE(m_core->statusPort(), quint16(0));
}

// Runs headless Chromium on the page while this event loop (and so the
// server) goes on; gives what it printed.
static QByteArray chromium(const QStringList &args)
{
    // Returns empty output when chromium is not found or does not start; pageInABrowser checks for
    // the program before it calls this.
    const QString program = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (program.isEmpty())
        return {};
    QProcess browser;
    // --virtual-time-budget lets the page's scripts run for up to 5000 ms of virtual time before
    // the dump or screenshot is taken.
    browser.start(program, QStringList{QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
                                       QStringLiteral("--disable-gpu"),
                                       QStringLiteral("--virtual-time-budget=5000")} +
                               args);
    if (!browser.waitForStarted())
        return {};
    QByteArray out;
    (void)QTest::qWaitFor( // the callers look at what it printed
        [&] {
            out += browser.readAllStandardOutput();
            return browser.state() == QProcess::NotRunning;
        },
        60000);
    // Picks up output that arrived after the last poll.
    return out + browser.readAllStandardOutput();
}

void TestStatus::pageInABrowser_data()
{
    QTest::addColumn<int>("width");
    // One width above 800 and one below; 800 is also where the screenshot height changes.
    QTest::newRow("a desktop, 1280 px") << 1280;
    QTest::newRow("a phone, 420 px") << 420;
}

void TestStatus::pageInABrowser()
{
    QFETCH(int, width);
    // The test fails rather than skips when chromium is missing.
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("chromium")).isEmpty(),
             "chromium (Debian package chromium) is not installed");
    start("site.db");
    QVERIFY(Awaited(m_core->connectDatabase(), "m_core->connectDatabase()"));
    m_core->activateLink();
    QVERIFY(m_hms->waitForLinkOf(*m_core));
    // These are the same two requests as in the metrics test: one row should be plain and one
    // failed.
    m_hms->send(Frame("KR|WS12|KC1|G#77|RN1017|"));
    m_hms->send(Frame("KD|WS3|KC9|G#78|RN1018|"));
    QTRY_COMPARE_WITH_TIMEOUT(m_hms->received.count("\x02KA|"), 2, 5000);

    // The page as the browser made it from /status.json, at this width.
    const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(m_core->statusPort());
    const QString size = QStringLiteral("--window-size=%1,900").arg(width);
    // --dump-dom prints the DOM after the scripts ran, so the checks see the page as built from
    // /status.json, not the bare HTML.
    const QByteArray dom = chromium({size, QStringLiteral("--dump-dom"), url});
    QVERIFY2(dom.contains("<span id=\"link-state\" class=\"up\">up</span>"), dom.constData());
    // The closing quote in the pattern keeps "request" apart from "request failed", so each class
    // counts exactly one row.
    QCOMPARE(dom.count("<tr class=\"request\""), 1);
    QCOMPARE(dom.count("<tr class=\"request failed\""), 1);
    QVERIFY(dom.contains("<td data-label=\"Room\">1017</td>"));
    QVERIFY(dom.contains("<tr class=\"computer\""));
    QVERIFY(dom.contains("<svg id=\"chart\""));
    QVERIFY(dom.contains("class=\"bar ok\""));
    QVERIFY(dom.contains("class=\"bar failed\""));
    // Why the failure answer, whether the text reached its desk, the role.
    QVERIFY(dom.contains(
        "<span class=\"cause\">the key request names no registered issue computer</span>"));
    // Either state is accepted, because the text may still be on its way to the desk when the
    // browser loads the page.
    QVERIFY(dom.contains(">delivered</td>") || dom.contains(">waiting</td>"));
    QVERIFY(dom.contains("<span id=\"role\">alone (no standby server)</span>"));
    QVERIFY(dom.contains("<span id=\"settings-state\""));
    // Nothing runs off the screen sideways.
    QVERIFY2(dom.contains("data-fits=\"true\""), dom.left(300).constData());
    QVERIFY(!dom.contains("password"));
    QVERIFY(!dom.contains("<button"));

    // A screenshot for people to look at.
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    // Screenshots go beside the test binary, one per width. The old file is removed first so the
    // size check below sees a new one.
    QDir().mkpath(folder);
    const QString shot = folder + QStringLiteral("/status-page-%1.png").arg(width);
    QFile::remove(shot);
    // Tall enough for the whole page.
    chromium({QStringLiteral("--window-size=%1,%2").arg(width).arg(width < 800 ? 2000 : 1000),
              QStringLiteral("--screenshot=") + shot, url});
    QVERIFY(QFileInfo(shot).size() > 0);
}

// A computer that cannot be reached says why, in words, in /status.json.
void TestStatus::unreachableComputerSaysWhy()
{
    QVERIFY(SqlFixture::Exec(QStringLiteral("check"),
                             QStringLiteral("insert into workgroup values('2','127.0.0.2','')")));
    start("site.db");
    QVERIFY(Awaited(m_core->connectDatabase(), "the database's connect"));
    QJsonObject second;
    // The assignment inside the condition keeps the last fetched object for the checks that
    // follow. Polling lasts up to 10 s until a failure text appears.
    QTRY_VERIFY_WITH_TIMEOUT(
        !(second = issueComputer(2)).value(QStringLiteral("failure")).toString().isEmpty(), 10000);
    QVERIFY(!second.value(QStringLiteral("reachable")).toBool());
    QCOMPARE(second.value(QStringLiteral("failure")).toString(),
             QStringLiteral("Connection refused"));
}

namespace
{
// The pool's lines, as logged while a test runs.
QStringList g_poolLines;
QtMessageHandler g_previousHandler = nullptr;
// Keeps only messages of category ifserver.pool, labelled warning, info or debug; any other type,
// critical included, is labelled debug. Every message, kept or not, is then passed on to the
// handler this one replaced, so normal output goes on.
void keepPoolLines(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // context.category can be null, so it is tested before the comparison.
    if (context.category && QByteArray(context.category) == "ifserver.pool")
        g_poolLines << QStringLiteral("%1 %2").arg(type == QtWarningMsg ? QStringLiteral("warning")
                                                   : type == QtInfoMsg  ? QStringLiteral("info")
                                                                        : QStringLiteral("debug"),
                                                   text);
    g_previousHandler(type, context, text);
}
} // namespace

// Key requests for a desk that cannot be reached wait for it: the count, the
// oldest's age and the cause show in /status.json and the metrics; one
// warning for the outage however often the pool tries again, and one line
// when the desk is reached and has them all.
void TestStatus::waitingTextsAreShownAndWarnedOnce()
{
    QVERIFY(SqlFixture::Exec(QStringLiteral("check"),
                             QStringLiteral("insert into workgroup values('2','127.0.0.2','')")));
    // Turns on debug output for the pool so its retry lines reach the handler.
    QLoggingCategory::setFilterRules(QStringLiteral("ifserver.pool.debug=true"));
    g_poolLines.clear();
    g_previousHandler = qInstallMessageHandler(keepPoolLines);
    // Restores the previous handler and the filter rules on every way out of the test, including
    // an early return from a failed QVERIFY.
    const auto restore = qScopeGuard([] {
        qInstallMessageHandler(g_previousHandler);
        QLoggingCategory::setFilterRules(QString());
    });
    start("site.db");
    QVERIFY(Awaited(m_core->connectDatabase(), "the database's connect"));
    m_core->activateLink();
    QVERIFY(m_hms->waitForLinkOf(*m_core));
    // Sends three key requests, G#1 to G#3, all for computer 2, which cannot be reached.
    for (int g = 1; g <= 3; ++g)
        m_hms->send(Frame("KR|WS1|KC2|G#" + QByteArray::number(g) + "|RN101|"));
    // The HMS is still answered OK for the third request: the text waits for the desk instead of
    // failing the answer.
    QTRY_COMPARE_WITH_TIMEOUT(m_hms->units().count(Frame("KA|WS1|KC2|G#3|ASOK|CTOK|")), 1, 5000);

    // Fetches /status.json again on each call.
    const auto second = [this] { return issueComputer(2); };
    QTRY_COMPARE_WITH_TIMEOUT(second().value(QStringLiteral("waiting")).toInt(), 3, 5000);
    QCOMPARE(second().value(QStringLiteral("failure")).toString(),
             QStringLiteral("Connection refused"));
    QVERIFY(second().value(QStringLiteral("oldest_waiting_seconds")).toInt() >= 0);
    // The isNull check proves the key holds a value, because a missing key would read as 0 and
    // pass the check above.
    QVERIFY(!second().value(QStringLiteral("oldest_waiting_seconds")).isNull());
    const QByteArray metrics = get(QStringLiteral("/metrics")).body;
    QVERIFY2(
        metrics.contains("ifserver_issue_computer_waiting_texts{id=\"2\",name=\"127.0.0.2\"} 3\n"),
        metrics.constData());
    QVERIFY(metrics.contains("ifserver_issue_computer_oldest_waiting_seconds{id=\"2\""));

    // The pool tries again on its own; the outage is told once.
    const auto refusals = [] {
        // Each debug line for computer 2 is one retry, so two or more shows that the pool tried
        // again on its own.
        return g_poolLines.filter(QStringLiteral("debug Issue computer 2")).size();
    };
    QTRY_VERIFY_WITH_TIMEOUT(refusals() >= 2, 20000);
    // There is exactly one warning however many retries happened.
    QCOMPARE(g_poolLines.filter(QStringLiteral("warning Issue computer 2")).size(), 1);
    // The warning gives the count at the moment it was logged: 1, the first text, even though
    // three wait now.
    QVERIFY2(g_poolLines.filter(QStringLiteral("warning"))
                 .first()
                 .contains(QStringLiteral("Connection refused; 1 text(s) wait for it")),
             qPrintable(g_poolLines.join(QLatin1Char('\n'))));

    // The desk comes up: it gets all three in order, and nothing waits.
    FakeIssueComputer desk(quint16(m_client->port()), QHostAddress(QStringLiteral("127.0.0.2")));
    QTRY_COMPARE_WITH_TIMEOUT(desk.ids.size(), 3, 20000);
    // The desk must receive the three requests in the order they were sent, G#1, G#2 and G#3.
    QCOMPARE(desk.received, Terminated(TrimControls(Frame("KR|WS1|KC2|G#1|RN101|"))) +
                                Terminated(TrimControls(Frame("KR|WS1|KC2|G#2|RN101|"))) +
                                Terminated(TrimControls(Frame("KR|WS1|KC2|G#3|RN101|"))));
    QTRY_COMPARE_WITH_TIMEOUT(second().value(QStringLiteral("waiting")).toInt(), 0, 5000);
    QCOMPARE(second().value(QStringLiteral("delivered")).toInt(), 3);
    QVERIFY(second().value(QStringLiteral("reachable")).toBool());
    QTRY_COMPARE_WITH_TIMEOUT(
        g_poolLines.filter(QStringLiteral("info Issue computer 2 (127.0.0.2) is reached again"))
            .size(),
        1, 5000);
    // The database no longer holds any undelivered servermessage rows, so the delivery was
    // recorded as well as shown.
    QTRY_COMPARE_WITH_TIMEOUT(
        SqlFixture::Count(QStringLiteral("check"),
                          QStringLiteral("select count(*) from servermessage where delivered = 0")),
        0, 5000);
}

// GUI-less main: this test needs no widgets.
QTEST_GUILESS_MAIN(TestStatus)
#include "tst_status.moc"
