// The server's and the client's windows on a real X desktop: a virtual display (Xvfb), a
// window manager (openbox) and, where a row wants one, a tray panel
// (trayer). The real program is driven from outside as a user would: xdotool
// minimises it and clicks its tray icon, xprop reads the window's state.
// Skipped (77) where these programs are not installed.
#include "tests/support/serverfixture.h"

#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>

namespace {

const QString Title = QStringLiteral("^Vantor Interface Server");
const QString ClientTitle = QStringLiteral("^Vantor Client");

enum class Shown { Normal, Iconic, Withdrawn };

} // namespace

class TestDesktop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void endsInEveryWindowState_data();
    void endsInEveryWindowState();
    void trayThatAppearsLaterGetsTheIcon();
    void clientStartsInTheTray_data();
    void clientStartsInTheTray();

private:
    QByteArray run(const QString &program, const QStringList &args);
    QString windowId(const QString &title = Title);
    Shown shown(const QString &id);
    bool startTray();
    void startServer(const QString &folder);
    void minimise();
    // The visible windows of a program's class, each with its place and size.
    QHash<QString, QRect> visibleWindows(const QString &cls);
    // Where a program's docked tray icon is (its centre); none until the
    // panel shows it.
    std::optional<QPoint> trayIcon(const QString &cls);
    // Clicks the docked tray icon with `button` until `done` holds (by
    // default: a new window of the program, the icon's menu, is shown).
    bool clickTrayIcon(const QString &cls, int button, std::function<bool()> done = {});

    QProcess m_xvfb, m_wm, m_tray;
    QProcess m_server, m_client;
    QProcessEnvironment m_env;
    QTemporaryDir m_runtime;
};

QByteArray TestDesktop::run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setProcessEnvironment(m_env);
    p.start(program, args);
    p.waitForFinished(10000);
    return p.readAllStandardOutput();
}

void TestDesktop::initTestCase()
{
    for (const char *tool : {"Xvfb", "openbox", "trayer", "xdotool", "xprop"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QString::fromLatin1(tool))));
    }
    // Xvfb picks a free display and names it on its standard output. It
    // never resets: without -noreset every poll below that leaves it without
    // a client (before the window manager is connected) makes it reset,
    // which on a loaded machine starved the window manager's start for minutes.
    m_xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                          QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                                          QStringLiteral("tcp"), QStringLiteral("-noreset")});
    QVERIFY(m_xvfb.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(m_xvfb.canReadLine(), 15000);
    const QString display = QLatin1Char(':') + QString::fromLatin1(m_xvfb.readLine().trimmed());
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("DISPLAY"), display);
    m_env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    m_env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    m_env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")); // the X tray, not a desktop's D-Bus one
    m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    m_wm.setProcessEnvironment(m_env);
    m_wm.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    QVERIFY(m_wm.waitForStarted());
    // The window manager manages windows once it announces itself (a
    // loaded machine may take its time).
    QTRY_VERIFY2_WITH_TIMEOUT(
        run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
            .contains("window id"),
        qPrintable(QStringLiteral("openbox did not come up: %1").arg(QString::fromLocal8Bit(m_wm.readAllStandardError()))),
        90000);
}

void TestDesktop::cleanupTestCase()
{
    for (QProcess *p : {&m_tray, &m_wm, &m_xvfb}) {
        p->terminate();
        p->waitForFinished(5000);
    }
}

void TestDesktop::cleanup()
{
    for (QProcess *p : {&m_server, &m_client}) {
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(5000);
        }
    }
    m_tray.terminate();
    m_tray.waitForFinished(5000);
}

QString TestDesktop::windowId(const QString &title)
{
    const QByteArrayList ids = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--name"), title})
                                   .trimmed()
                                   .split('\n');
    return QString::fromLatin1(ids.last());
}

Shown TestDesktop::shown(const QString &id)
{
    const QByteArray state = run(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("WM_STATE")});
    if (state.contains("window state: Normal"))
        return Shown::Normal;
    if (state.contains("window state: Iconic"))
        return Shown::Iconic;
    return Shown::Withdrawn; // hidden by the program: no state at all
}

bool TestDesktop::startTray()
{
    // A panel at the top left: its first icon sits at about (12, 12).
    m_tray.setProcessEnvironment(m_env);
    m_tray.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                            QStringLiteral("left"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                                            QStringLiteral("--height"), QStringLiteral("24")});
    return m_tray.waitForStarted();
}

void TestDesktop::startServer(const QString &folder)
{
    QFile ini(folder + QStringLiteral("/sys.ini"));
    ini.open(QIODevice::WriteOnly);
    ini.write("[sys]\nfserver=127.0.0.1\nfport=1\nsport=0\ncport=1\nconn_type=0\ndatabase=site.db\n");
    ini.close();
    m_server.setProcessEnvironment(m_env);
    m_server.setWorkingDirectory(folder);
    m_server.start(QStringLiteral(IFSERVER_BINARY), {});
    QVERIFY(m_server.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(!windowId().isEmpty() && shown(windowId()) == Shown::Normal, 20000);
}

void TestDesktop::minimise() { run(QStringLiteral("xdotool"), {QStringLiteral("windowminimize"), windowId()}); }

QHash<QString, QRect> TestDesktop::visibleWindows(const QString &cls)
{
    QHash<QString, QRect> windows;
    const QByteArray ids =
        run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"), cls});
    static const QRegularExpression place(QStringLiteral("Position: (-?\\d+),(-?\\d+).*Geometry: (\\d+)x(\\d+)"),
                                          QRegularExpression::DotMatchesEverythingOption);
    for (const QByteArray &id : ids.trimmed().split('\n')) {
        if (id.isEmpty())
            continue;
        const QString where = QString::fromLatin1(
            run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QString::fromLatin1(id)}));
        const QRegularExpressionMatch m = place.match(where);
        if (m.hasMatch())
            windows.insert(QString::fromLatin1(id),
                           QRect(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt()));
    }
    return windows;
}

std::optional<QPoint> TestDesktop::trayIcon(const QString &cls)
{
    // The icon is the program's one small window, shown once the panel took it.
    for (const QRect &r : visibleWindows(cls)) {
        if (r.width() <= 32 && r.height() <= 32 && r.width() > 1)
            return r.center();
    }
    return std::nullopt;
}

bool TestDesktop::clickTrayIcon(const QString &cls, int button, std::function<bool()> done)
{
    std::optional<QPoint> icon;
    if (!QTest::qWaitFor([&] { return (icon = trayIcon(cls)).has_value(); }, 20000))
        return false;
    const QHash<QString, QRect> before = visibleWindows(cls);
    const auto click = [&] {
        run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(icon->x()),
                                        QString::number(icon->y()), QStringLiteral("click"), QString::number(button)});
    };
    if (!done) {
        done = [&] {
            const QHash<QString, QRect> now = visibleWindows(cls);
            for (auto it = now.cbegin(); it != now.cend(); ++it)
                if (!before.contains(it.key()))
                    return true;
            return false;
        };
    }
    // An icon just docked may not take a click yet: clicked again until
    // the click has its effect.
    for (int attempt = 0; attempt < 10; ++attempt) {
        click();
        if (QTest::qWaitFor(done, 2000))
            return true;
    }
    return false;
}

void TestDesktop::endsInEveryWindowState_data()
{
    QTest::addColumn<bool>("tray");
    QTest::addColumn<bool>("minimised");
    QTest::addColumn<bool>("byTrayMenu"); // else SIGTERM
    QTest::addRow("shown, SIGTERM") << false << false << false;
    QTest::addRow("minimised without a tray, SIGTERM") << false << true << false;
    QTest::addRow("hidden in the tray, SIGTERM") << true << true << false;
    QTest::addRow("shown, the tray menu's Exit") << true << false << true;
    QTest::addRow("hidden in the tray, the tray menu's Exit") << true << true << true;
}

// Exit from the tray menu and SIGTERM end the program with exit code 0,
// whether its window is shown, minimised or hidden in the tray.
void TestDesktop::endsInEveryWindowState()
{
    QFETCH(bool, tray);
    QFETCH(bool, minimised);
    QFETCH(bool, byTrayMenu);
    QTemporaryDir folder;
    if (tray)
        QVERIFY(startTray());
    startServer(folder.path());
    if (minimised) {
        minimise();
        const Shown expected = tray ? Shown::Withdrawn : Shown::Iconic;
        QTRY_VERIFY_WITH_TIMEOUT(shown(windowId()) == expected, 10000);
    }
    if (byTrayMenu) {
        // Its menu from the icon once the panel shows it, then its mnemonic: 退出(&Q).
        QVERIFY2(clickTrayIcon(QStringLiteral("ifserver"), 3), "no tray icon, or no menu from it");
        run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("q")});
    } else {
        ::kill(pid_t(m_server.processId()), SIGTERM);
    }
    QVERIFY(m_server.waitForFinished(20000));
    QCOMPARE(m_server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_server.exitCode(), 0);
}

// The panel starts after the server: until then minimising leaves an
// ordinary minimised window; then the icon is docked and the window goes to
// the tray. A second start brings it back from there.
void TestDesktop::trayThatAppearsLaterGetsTheIcon()
{
    QTemporaryDir folder;
    startServer(folder.path());
    minimise();
    QTRY_VERIFY_WITH_TIMEOUT(shown(windowId()) == Shown::Iconic, 10000);
    QVERIFY(startTray());
    // The icon appears in the panel.
    QTRY_VERIFY_WITH_TIMEOUT(run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")})
                                 .contains("\"panel\""),
                             10000);
    QTRY_VERIFY_WITH_TIMEOUT(trayIcon(QStringLiteral("ifserver")).has_value(), 20000); // docked
    run(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), windowId()});
    QTRY_VERIFY_WITH_TIMEOUT(shown(windowId()) == Shown::Normal, 10000);
    minimise();
    QTRY_VERIFY_WITH_TIMEOUT(shown(windowId()) == Shown::Withdrawn, 10000);

    QProcess second;
    second.setProcessEnvironment(m_env);
    second.setWorkingDirectory(folder.path());
    second.start(QStringLiteral(IFSERVER_BINARY), {});
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(shown(windowId()) == Shown::Normal, 10000);

    ::kill(pid_t(m_server.processId()), SIGTERM);
    QVERIFY(m_server.waitForFinished(20000));
    QCOMPARE(m_server.exitCode(), 0);
}

void TestDesktop::clientStartsInTheTray_data()
{
    QTest::addColumn<bool>("tray");
    QTest::addRow("with a tray: only the icon") << true;
    QTest::addRow("without a tray: minimised") << false;
}

// The autostart entry's `ifclient --tray`: the icon only, and the window
// from it; where the desktop has no tray, a minimised window.
void TestDesktop::clientStartsInTheTray()
{
    QFETCH(bool, tray);
    QTemporaryDir folder;
    {
        QFile ini(folder.filePath(QStringLiteral("sys.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[sys]\nsport=0\ndriver=QSQLITE\nInitial Catalog=client.db\n");
    }
    QProcessEnvironment env = m_env;
    env.insert(QStringLiteral("CRELOX_DIR"), folder.filePath(QStringLiteral("encoder")));
    QProcess init;
    init.setProcessEnvironment(env);
    init.setWorkingDirectory(folder.path());
    init.start(QStringLiteral(IFCLIENT_BINARY), {QStringLiteral("--init-database")});
    QVERIFY(init.waitForFinished(30000) && init.exitCode() == 0);
    if (tray) {
        QVERIFY(startTray());
        QTRY_VERIFY_WITH_TIMEOUT(run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")})
                                     .contains("\"panel\""),
                                 10000);
    }
    m_client.setProcessEnvironment(env);
    m_client.setWorkingDirectory(folder.path());
    m_client.start(QStringLiteral(IFCLIENT_BINARY), {QStringLiteral("--tray")});
    QVERIFY(m_client.waitForStarted());
    if (tray) {
        QTRY_VERIFY_WITH_TIMEOUT(trayIcon(QStringLiteral("ifclient")).has_value(), 20000); // docked
        QCOMPARE(m_client.state(), QProcess::Running);
        QVERIFY(run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                QStringLiteral("--name"), ClientTitle})
                    .trimmed()
                    .isEmpty());
        QVERIFY2(clickTrayIcon(QStringLiteral("ifclient"), 1,
                               [&] { return !windowId(ClientTitle).isEmpty() && shown(windowId(ClientTitle)) == Shown::Normal; }),
                 "the window did not come from the tray icon");
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!windowId(ClientTitle).isEmpty() && shown(windowId(ClientTitle)) == Shown::Iconic,
                                 20000);
    }
    ::kill(pid_t(m_client.processId()), SIGTERM);
    QVERIFY(m_client.waitForFinished(20000));
    QCOMPARE(m_client.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestDesktop)
#include "tst_desktop.moc"
