// ifserverctl against the real daemon on loopback: the registry, the link's
// manual commands, the status, a reload with a broken file, and who may use
// it.

#include "e2efixture.h"
#include "httpget.h"
#include "reservedport.h"
#include "serverfixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace
{
struct Run {
    int exitCode = -1;
    QByteArray out, err;
};
} // namespace

class TestIfserverctl : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void registryCommandsChangeWhatTheNextKeyRequestFinds();
    void linkCommandsReachTheHms();
    void statusAndReloadWithABrokenFile();
    void waitingTextsAreListedResentAndDropped();
    void noServerAndStrangers();
    void secondServerOnTheDatabaseRefuses();
    void mistypedDatabaseIsNoSilentEmptyOne();

private:
    Run ctl(const QStringList &args);
    // Sends a key request for KC `kc` and gives its answer.
    QByteArray keyRequest(int gn, const QByteArray &kc);
    QString computerOfRow(int gn);

    // Made in init, or again in mistypedDatabaseIsNoSilentEmptyOne, and deleted in cleanup, like
    // m_hms and m_desk.
    WorkFolder *m_folder = nullptr;
    FakeHms *m_hms = nullptr;
    FakeIssueComputer *m_desk = nullptr; // the issue computers' port of this computer
    QProcess *m_daemon = nullptr;
    // Collects what the daemon prints while E2e::WaitForDiagnostic watches it; it is cleared in
    // each init and shown when the wait fails.
    QByteArray m_log;
    // Path of the control socket in the work folder. Every ctl call passes it as --socket.
    QString m_socket;
    // Port reserved for the daemon's HTTP status endpoint. Only mistypedDatabaseIsNoSilentEmptyOne
    // writes it into the settings as hport; the other settings here use hport=0.
    ReservedPort m_statusPort;
};

void TestIfserverctl::init()
{
    m_folder = new WorkFolder;
    m_hms = new FakeHms;
    m_log.clear();
    m_desk = new FakeIssueComputer;
    // The daemon is pointed at the fake HMS through fport and at the fake desk through cport, both
    // on loopback. Its database is site.db in the work folder, the file computerOfRow reads.
    m_folder->writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(m_hms->port()) +
                            "\nsport=0\ncport=" + QByteArray::number(m_desk->port()) +
                            "\nconn_type=0\ndatabase=site.db\nhport=0\n");
    // The tables must exist before the daemon starts. execute blocks until the process ends and
    // must return 0.
    QCOMPARE(QProcess::execute(QStringLiteral(IFSERVERD_BINARY),
                               {QStringLiteral("--config"),
                                m_folder->filePath(QStringLiteral("sys.ini")),
                                QStringLiteral("--init-database")}),
             0);
    m_daemon = E2e::StartDaemon(QStringLiteral(IFSERVERD_BINARY), m_folder->path(),
                                {QStringLiteral("--config"), QStringLiteral("sys.ini")});
    QVERIFY(m_daemon->waitForStarted());
    // Commands are sent only after the daemon has printed where ifserverctl reaches it. If that
    // never comes within 15 s, the collected log is the failure message.
    QVERIFY2(E2e::WaitForDiagnostic(*m_daemon, m_log, "ifserverctl reaches this server at ", 15000),
             m_log.constData());
    m_socket = m_folder->filePath(QStringLiteral("control"));
    // Every test starts with the HMS link already made, so the fake HMS has counted one
    // connection.
    QVERIFY(m_hms->waitForLink(15000));
}

void TestIfserverctl::cleanup()
{
    E2e::EndDaemon(m_daemon);
    // m_desk is set back to null because mistypedDatabaseIsNoSilentEmptyOne calls cleanup itself
    // and makes no new desk. The framework's own cleanup that follows then deletes a null pointer,
    // which does nothing.
    delete m_desk;
    m_desk = nullptr;
    delete m_hms;
    delete m_folder;
    // computerOfRow keeps its connection named check across calls. Removing it here lets the next
    // test open its own file under the same name.
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
}

Run TestIfserverctl::ctl(const QStringList &args)
{
    QProcess p;
    // --socket comes before the test's args, so every command reaches this test's daemon.
    p.start(QStringLiteral(IFSERVERCTL_BINARY),
            QStringList{QStringLiteral("--socket"), m_socket} + args);
    // The event loop runs meanwhile: the test HMS takes what the server sends.
    if (!QTest::qWaitFor([&p] { return p.state() == QProcess::NotRunning; }, 30000))
        p.kill();
    // After a kill the exit status is a crash, so the result carries -1 rather than an exit code
    // the command never chose.
    p.waitForFinished();
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

QByteArray TestIfserverctl::keyRequest(int gn, const QByteArray &kc)
{
    // Only bytes that arrive after this point are searched, so an earlier answer with the same
    // group number cannot be taken for this one.
    const qsizetype before = m_hms->received.size();
    m_hms->send(Link::Frame("KR|WS1|KC" + kc + "|G#" + QByteArray::number(gn) +
                            "|RN101|GA261213|GD261214|"));
    const QByteArray mark = "G#" + QByteArray::number(gn) + "|AS";
    // An empty result means no answer came within 15 s; the callers compare it with an expected
    // answer and fail.
    if (!QTest::qWaitFor([&] { return m_hms->received.indexOf(mark, before) >= 0; }, 15000))
        return {};
    // Worked example for gn 2: mark is "G#2|AS", 6 bytes long, so index + 6 - 2 points at "AS".
    // The 9 bytes from there are the AS and CT fields with the bar between them.
    const qsizetype at = m_hms->received.indexOf(mark, before) + mark.size() - 2;
    return m_hms->received.mid(at, 9); // "ASOK|CTOK"
}

QString TestIfserverctl::computerOfRow(int gn)
{
    // Reuses the check connection when an earlier call made it, so repeated calls in one test add
    // no second connection under that name.
    QSqlDatabase db =
        QSqlDatabase::contains(QStringLiteral("check"))
            ? QSqlDatabase::database(QStringLiteral("check"))
            : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
    db.setDatabaseName(m_folder->filePath(QStringLiteral("site.db")));
    db.open();
    QSqlQuery q(db);
    q.exec(QStringLiteral("select computer, message from servermessage"));
    while (q.next()) {
        // The bars on both sides keep gn 1 from matching a text for G#10. The first matching row
        // wins.
        if (q.value(1).toByteArray().contains("|G#" + QByteArray::number(gn) + "|"))
            return q.value(0).toString();
    }
    return {};
}

// Each registry command changes the table, and the next key request finds
// what it made; the registry window's rules hold.
void TestIfserverctl::registryCommandsChangeWhatTheNextKeyRequestFinds()
{
    // Each request below uses its own gn, so keyRequest's mark never meets an answer to an earlier
    // request.
    QCOMPARE(keyRequest(1, "3"), QByteArray("ASRY|CTES")); // nothing registered yet

    Run r = ctl({QStringLiteral("computers"), QStringLiteral("add"), QStringLiteral("3"),
                 QStringLiteral("desk3"), QStringLiteral("127.0.0.1")});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QCOMPARE(keyRequest(2, "3"), QByteArray("ASOK|CTOK"));
    // The stored row carries the name given to add, not the id.
    QCOMPARE(computerOfRow(2), QStringLiteral("desk3"));

    // A duplicate id: the database's own message; an empty id: refused.
    r = ctl({QStringLiteral("computers"), QStringLiteral("add"), QStringLiteral("3"),
             QStringLiteral("other")});
    QCOMPARE(r.exitCode, 1);
    // The duplicate is caught by the database's unique constraint, and its message is passed
    // through to standard error.
    QVERIFY2(r.err.contains("UNIQUE"), r.err.constData());
    r = ctl({QStringLiteral("computers"), QStringLiteral("add"), QStringLiteral(" "),
             QStringLiteral("other")});
    QCOMPARE(r.exitCode, 1);
    // A blank id is refused with a message naming the Computer ID field.
    QVERIFY2(r.err.contains("Computer ID"), r.err.constData());

    r = ctl({QStringLiteral("computers"), QStringLiteral("set"), QStringLiteral("3"),
             QStringLiteral("--name"), QStringLiteral("desk4")});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    // After the rename, the next stored row carries the new name.
    QCOMPARE(keyRequest(3, "3"), QByteArray("ASOK|CTOK"));
    QCOMPARE(computerOfRow(3), QStringLiteral("desk4"));

    // The list, for people and for scripts.
    r = ctl({QStringLiteral("computers")});
    QVERIFY(r.out.contains("desk4"));
    // --json placed before the command wraps the result in an object whose data member holds the
    // list.
    r = ctl({QStringLiteral("--json"), QStringLiteral("computers")});
    QCOMPARE(r.exitCode, 0);
    const QJsonArray list =
        QJsonDocument::fromJson(r.out).object().value(QStringLiteral("data")).toArray();
    QCOMPARE(list.size(), 1);
    QCOMPARE(list.first().toObject().value(QStringLiteral("name")).toString(),
             QStringLiteral("desk4"));
    QCOMPARE(list.first().toObject().value(QStringLiteral("ip")).toString(),
             QStringLiteral("127.0.0.1"));

    r = ctl({QStringLiteral("computers"), QStringLiteral("remove"), QStringLiteral("3")});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    // After removal KC 3 is unknown again, so the answer is the same as before any add.
    QCOMPARE(keyRequest(4, "3"), QByteArray("ASRY|CTES"));
    r = ctl({QStringLiteral("computers"), QStringLiteral("remove"), QStringLiteral("3")});
    // Removing an id that is already gone is an error, not a silent success.
    QCOMPARE(r.exitCode, 1);
}

void TestIfserverctl::linkCommandsReachTheHms()
{
    // Cleared so the checks below see only what these commands cause.
    m_hms->received.clear();
    QCOMPARE(ctl({QStringLiteral("link"), QStringLiteral("enq")}).exitCode, 0);
    QTRY_VERIFY(m_hms->received.contains(Link::ENQ));
    QCOMPARE(ctl({QStringLiteral("link"), QStringLiteral("nak")}).exitCode, 0);
    QTRY_VERIFY(m_hms->received.contains(Link::NAK));
    m_hms->received.clear();
    // The link start waits for the HMS's LA; the command ends meanwhile or
    // once it has.
    QProcess ls;
    // Started here rather than through ctl, because ctl would wait for the command to end, and ls
    // ends only after this test sends the HMS's answer below.
    ls.start(QStringLiteral(IFSERVERCTL_BINARY),
             {QStringLiteral("--socket"), m_socket, QStringLiteral("link"), QStringLiteral("ls")});
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->received.contains("LS|"), 15000);
    // The link alive text is what ls waits for. It is sent only once the LS frame has been seen.
    m_hms->send(Link::Frame(Link::LinkAliveText(QDateTime::currentDateTime())));
    QTRY_VERIFY_WITH_TIMEOUT(ls.state() == QProcess::NotRunning, 30000);
    QCOMPARE(ls.exitCode(), 0);
    // A key answer by hand for the last key request.
    keyRequest(601, "7");
    m_hms->received.clear();
    QCOMPARE(ctl({QStringLiteral("answer"), QStringLiteral("timeout")}).exitCode, 0);
    // The manual answer carries the last request's group number together with the AS and CT fields
    // that the timeout option gives.
    QTRY_VERIFY(m_hms->received.contains("KA|WS1|G#601|ASRY|CTTI|"));
    // An unknown answer option fails with exit code 1.
    QCOMPARE(ctl({QStringLiteral("answer"), QStringLiteral("maybe")}).exitCode, 1);
    const Run wrong = ctl({QStringLiteral("link"), QStringLiteral("fly")});
    QCOMPARE(wrong.exitCode, 1);
    // The error lists every accepted link subcommand.
    QVERIFY(wrong.err.contains("enq|ack|nak|ls|le|restart|activate"));
}

// The status for scripts; a reload with a port out of range changes
// nothing, says why, and the status says it was not applied.
void TestIfserverctl::statusAndReloadWithABrokenFile()
{
    // Here --json follows the command, while other tests put it first, so both positions are
    // accepted.
    Run r = ctl({QStringLiteral("status"), QStringLiteral("--json")});
    QCOMPARE(r.exitCode, 0);
    QJsonObject data =
        QJsonDocument::fromJson(r.out).object().value(QStringLiteral("data")).toObject();
    QCOMPARE(data.value(QStringLiteral("role")).toString(), QStringLiteral("alone"));
    QVERIFY(data.value(QStringLiteral("hms_link")).toObject().value(QStringLiteral("ok")).toBool());

    // fport=99999 is above the largest TCP port, 65535. The reload must reject the file, even
    // though cport here also differs from the running value.
    m_folder->writeSettings(
        "fserver=127.0.0.1\nfport=99999\nsport=0\ncport=1058\nconn_type=0\ndatabase=site.db\n"
        "hport=0\n");
    r = ctl({QStringLiteral("reload")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("fport=\"99999\" is out of range"), r.err.constData());
    QVERIFY(r.err.contains("not applied"));
    r = ctl({QStringLiteral("status")});
    QVERIFY2(r.out.contains("not applied at the last reload"), r.out.constData());
    // The link stays where it was, and is made there again when it drops.
    m_hms->link()->abort();
    // The first connection came during init. The second is the daemon reconnecting to the port it
    // already had, which shows the rejected fport was not taken.
    QTRY_COMPARE_WITH_TIMEOUT(m_hms->connections, 2, 20000);

    // A good reload: applied, with what needs a restart named.
    m_folder->writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(m_hms->port()) +
                            "\nsport=4711\ncport=1059\nconn_type=0\ndatabase=site.db\nhport=0\n");
    // This file keeps fport and changes sport and cport. cport is reported as changed, and sport
    // is the single entry reported as needing a restart.
    r = ctl({QStringLiteral("--json"), QStringLiteral("reload")});
    QCOMPARE(r.exitCode, 0);
    data = QJsonDocument::fromJson(r.out).object().value(QStringLiteral("data")).toObject();
    QVERIFY(data.value(QStringLiteral("changed")).toArray().contains(QStringLiteral("cport=1059")));
    QCOMPARE(data.value(QStringLiteral("needs_restart")).toArray().size(), 1);
    QVERIFY(data.value(QStringLiteral("needs_restart"))
                .toArray()
                .first()
                .toString()
                .startsWith(QStringLiteral("sport")));
    // A successful reload clears the not-applied note left by the broken one.
    QVERIFY(!ctl({QStringLiteral("status")}).out.contains("not applied"));
}

// A desk that confirms nothing: its texts are listed as waiting; one
// guest's are dropped (only with --yes), the rest sent again.
void TestIfserverctl::waitingTextsAreListedResentAndDropped()
{
    // Since the desk confirms nothing, each text sent to it stays waiting.
    m_desk->confirms = false;
    QCOMPARE(ctl({QStringLiteral("computers"), QStringLiteral("add"), QStringLiteral("3"),
                  QStringLiteral("127.0.0.1")})
                 .exitCode,
             0);
    QCOMPARE(keyRequest(501, "3"), QByteArray("ASOK|CTOK"));
    QCOMPARE(keyRequest(502, "3"), QByteArray("ASOK|CTOK"));
    // Both texts have reached the desk before the list is asked for, so both must be listed.
    QTRY_COMPARE_WITH_TIMEOUT(m_desk->ids.size(), 2, 15000);

    Run r = ctl({QStringLiteral("--json"), QStringLiteral("waiting"), QStringLiteral("3")});
    QVERIFY2(r.exitCode == 0, r.out.constData());
    const QJsonArray texts =
        QJsonDocument::fromJson(r.out).object().value(QStringLiteral("data")).toArray();
    QCOMPARE(texts.size(), 2);
    // The texts are listed in the order of the requests. room is the RN101 that every keyRequest
    // sends.
    QCOMPARE(texts.at(0).toObject().value(QStringLiteral("gn")).toString(), QStringLiteral("501"));
    QCOMPARE(texts.at(1).toObject().value(QStringLiteral("room")).toString(),
             QStringLiteral("101"));

    r = ctl({QStringLiteral("waiting"), QStringLiteral("3"), QStringLiteral("--drop"),
             QStringLiteral("501")});
    // Without --yes the drop is refused with exit code 1 and a message naming the option.
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains("--yes"));
    r = ctl({QStringLiteral("waiting"), QStringLiteral("3"), QStringLiteral("--drop"),
             QStringLiteral("501"), QStringLiteral("--yes")});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    r = ctl({QStringLiteral("waiting"), QStringLiteral("3")});
    QVERIFY(!r.out.contains("501"));
    QVERIFY(r.out.contains("502"));

    // Sent again on a new connection: the waiting one, not the dropped one.
    const qsizetype before = m_desk->raw.count("G#502|");
    QCOMPARE(
        ctl({QStringLiteral("waiting"), QStringLiteral("3"), QStringLiteral("--resend")}).exitCode,
        0);
    QTRY_VERIFY_WITH_TIMEOUT(m_desk->raw.count("G#502|") > before, 15000);
    // 501 was seen once, on its first sending, and the dropped text is not sent again.
    QCOMPARE(m_desk->raw.count("G#501|"), 1);
    // A computer id with no registry entry, 9 here, fails with exit code 1.
    QCOMPARE(ctl({QStringLiteral("waiting"), QStringLiteral("9")}).exitCode, 1);
}

// No server at the socket: 2, with a clear message. A user who is neither
// root nor of the group is refused by the server itself, even where the
// socket's folder and mode would let it in.
void TestIfserverctl::noServerAndStrangers()
{
    // A socket path where nothing listens.
    QProcess none;
    none.start(QStringLiteral(IFSERVERCTL_BINARY),
               {QStringLiteral("--socket"), m_folder->filePath(QStringLiteral("nothing")),
                QStringLiteral("status")});
    QVERIFY(none.waitForFinished(15000));
    // Exit code 2 tells an unreachable server apart from a wrong or refused command, which give 1,
    // as the next line and the stranger below show.
    QCOMPARE(none.exitCode(), 2);
    QVERIFY(none.readAllStandardError().contains("no interface server answers"));
    QCOMPARE(ctl({QStringLiteral("fly")}).exitCode, 1);

    // setpriv can take another uid only when run as root, so the stranger part runs only then.
    if (::geteuid() != 0)
        QSKIP("a stranger's uid needs root to take");
    // The folder and the socket are opened wide, so the file system lets the stranger connect and
    // any refusal has to come from the server.
    QFile::setPermissions(m_folder->path(), QFile::Permissions(0x7755));
    QFile::setPermissions(m_socket, QFile::Permissions(0x6666));
    QProcess stranger;
    // setpriv runs ifserverctl with uid and gid 65534 and no supplementary groups, so the process
    // has neither root nor the group.
    stranger.start(QStringLiteral("setpriv"),
                   {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                    QStringLiteral("--clear-groups"), QStringLiteral(IFSERVERCTL_BINARY),
                    QStringLiteral("--socket"), m_socket, QStringLiteral("status")});
    QVERIFY(
        QTest::qWaitFor([&stranger] { return stranger.state() == QProcess::NotRunning; }, 15000));
    QCOMPARE(stranger.exitCode(), 1);
    QVERIFY2(stranger.readAllStandardError().contains(
                 "refused: it is neither root nor a member of the group "
                 "vantor-interface"),
             "no refusal");
}

// A window program, and a second daemon, beside the running one on the same
// SQLite file: each refuses, names the running one and ifserverctl, and ends.
void TestIfserverctl::secondServerOnTheDatabaseRefuses()
{
    // A runtime folder apart from the running daemon's, shared by both programs below.
    QTemporaryDir otherRuntime;
    const struct {
        const char *binary;
        bool window;
    } programs[] = {{IFSERVER_BINARY, true}, {IFSERVERD_BINARY, false}};
    for (const auto &program : programs) {
        QProcess second;
        second.setWorkingDirectory(m_folder->path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("RUNTIME_DIRECTORY"),
                   otherRuntime.path()); // not stopped by the lock of one copy
        // The window program needs a Qt platform, and offscreen lets it start without a display.
        if (program.window)
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        second.setProcessEnvironment(env);
        second.start(QString::fromUtf8(program.binary),
                     {QStringLiteral("--config"), QStringLiteral("sys.ini")});
        QVERIFY(
            QTest::qWaitFor([&second] { return second.state() == QProcess::NotRunning; }, 30000));
        // Since the runtime folder differs, the refusal with exit code 1 must come from the shared
        // database file.
        QCOMPARE(second.exitCode(), 1);
        const QByteArray said = second.readAllStandardError();
        // The message names the running daemon by its real pid, taken from the QProcess that
        // started it.
        QVERIFY2(said.contains("is in use by another interface server (ifserverd, pid " +
                               QByteArray::number(m_daemon->processId())),
                 said.constData());
        QVERIFY(said.contains("ifserverctl at " + QFile::encodeName(m_socket)));
        // Still 1 after each attempt, so the refusing program never connected to the fake HMS.
        QCOMPARE(m_hms->connections, 1); // it opened nothing towards the site
    }
    // The running one goes on.
    QCOMPARE(ctl({QStringLiteral("status")}).exitCode, 0);
}

// A mistyped database name makes a new file: a warning says so, and the
// health check says that no computer is registered.
void TestIfserverctl::mistypedDatabaseIsNoSilentEmptyOne()
{
    // Stops the daemon that init started on site.db and frees its helpers. No fake desk is made
    // again, so m_desk stays null.
    cleanup();
    m_folder = new WorkFolder;
    m_hms = new FakeHms;
    // The database name is not the file the standard init makes, and hport takes the reserved port
    // so the status endpoint can be asked.
    m_folder->writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(m_hms->port()) +
                            "\nsport=0\ncport=1058\nconn_type=0\ndatabase=interfce.db\nhport=" +
                            QByteArray::number(m_statusPort.port()) + "\n");
    QProcess check;
    check.setWorkingDirectory(m_folder->path());
    check.start(
        QStringLiteral(IFSERVERD_BINARY),
        {QStringLiteral("--config"), QStringLiteral("sys.ini"), QStringLiteral("--check-config")});
    QVERIFY(check.waitForFinished(15000));
    // --check-config reports the missing file on standard output before anything creates it.
    QVERIFY(check.readAllStandardOutput().contains("database=interfce.db: no such file"));
    QProcess init;
    init.setWorkingDirectory(m_folder->path());
    init.start(
        QStringLiteral(IFSERVERD_BINARY),
        {QStringLiteral("--config"), QStringLiteral("sys.ini"), QStringLiteral("--init-database")});
    QVERIFY(init.waitForFinished(15000));
    QCOMPARE(init.exitCode(), 0);
    // Creating the file is allowed, but the message gives its full path and says that it is empty.
    QVERIFY(init.readAllStandardError().contains(
        "Created the database " +
        QFile::encodeName(m_folder->filePath(QStringLiteral("interfce.db"))) +
        ": a new, empty file, no issue computer is registered in it"));
    m_daemon = E2e::StartDaemon(QStringLiteral(IFSERVERD_BINARY), m_folder->path(),
                                {QStringLiteral("--config"), QStringLiteral("sys.ini")});
    QVERIFY(m_hms->waitForLink(15000));
    QNetworkAccessManager net;
    HttpReply health;
    // Retried until the answer is 503, since the endpoint may not be up at first. health keeps the
    // last reply, whose body is read next.
    QTRY_VERIFY_WITH_TIMEOUT(
        (health = HttpGet(net, m_statusPort.port(), QStringLiteral("/health"))).status == 503,
        15000);
    const QJsonObject registry =
        QJsonDocument::fromJson(health.body).object().value(QStringLiteral("registry")).toObject();
    QCOMPARE(registry.value(QStringLiteral("cause")).toString(),
             QStringLiteral("no issue computers are registered"));
}

// Runs the tests with a core application rather than a GUI one, whose event loop serves the
// sockets and processes.
QTEST_GUILESS_MAIN(TestIfserverctl)
#include "tst_ifserverctl.moc"
