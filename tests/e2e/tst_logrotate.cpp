// The traffic logs rotated by the real logrotate with the shipped file while
// key requests keep coming: every answer the daemon sent is written down
// once, whole, in one of the rotated files or the new one.
#include "common/linkrecord.h"
#include "tests/support/e2efixture.h"
#include "tests/support/reservedport.h"
#include "tests/support/serverfixture.h"

#include <QProcess>
#include <QTcpSocket>
#include <QRegularExpression>
#include <QTest>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

constexpr int Requests = 600;
constexpr int Rotations = 10; // fewer than the shipped file keeps

// The shipped file, pointed at `folder` and run as this test's own user.
QByteArray configFor(const QString &folder)
{
    QFile shipped(QStringLiteral(LOGROTATE_CONFIG));
    shipped.open(QIODevice::ReadOnly);
    QByteArray config = shipped.readAll();
    const passwd *user = ::getpwuid(::getuid());
    const group *grp = ::getgrgid(::getgid());
    config.replace("/var/lib/vantor-interface/", QFile::encodeName(folder) + '/');
    config.replace("su vantor-interface vantor-interface",
                   "su " + QByteArray(user->pw_name) + ' ' + QByteArray(grp->gr_name));
    return config;
}

// What a rotated log holds, uncompressed.
QByteArray contentOf(const QString &path)
{
    if (!path.endsWith(QLatin1String(".gz"))) {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }
    QProcess gzip;
    gzip.start(QStringLiteral("gzip"), {QStringLiteral("-dc"), path});
    gzip.waitForFinished(30000);
    return gzip.readAllStandardOutput();
}

// The values of a log and its rotated files, oldest first. Every file must
// be a whole log: "[sys]", then entries "stamp=value" (a value may hold a
// line end).
QList<QByteArray> entriesOf(const WorkFolder &folder, const QString &name)
{
    QDir dir(folder.path());
    QMap<int, QString> byAge; // 0: the current file, 1: ".1", 2: ".2.gz", ...
    for (const QString &file : dir.entryList({name + QLatin1Char('*')}, QDir::Files)) {
        const QString suffix = file.mid(name.size()).remove(QStringLiteral(".gz"));
        byAge.insert(suffix.isEmpty() ? 0 : suffix.mid(1).toInt(), file);
    }
    static const QRegularExpression key(QStringLiteral("(?:^|\\n)(\\d{14}(?:\\.\\d+)?)="));
    QList<QByteArray> values;
    const QList<int> ages = byAge.keys();
    for (auto age = ages.crbegin(); age != ages.crend(); ++age) {
        const QString file = byAge.value(*age);
        const QByteArray content = contentOf(dir.filePath(file));
        if (!content.startsWith("[sys]\n") || !content.endsWith('\n') || content.contains('\0')) {
            qWarning("%s is not a whole log", qPrintable(file));
            return {};
        }
        const QString text = QString::fromLatin1(content.mid(6));
        QList<QRegularExpressionMatch> keys;
        for (auto m = key.globalMatch(text); m.hasNext();)
            keys << m.next();
        if (keys.isEmpty() || keys.first().capturedStart() != 0) {
            qWarning("%s does not start with an entry", qPrintable(file));
            return {};
        }
        for (qsizetype k = 0; k < keys.size(); ++k) {
            const qsizetype from = keys[k].capturedEnd();
            const qsizetype to = k + 1 < keys.size() ? keys[k + 1].capturedStart() : text.size() - 1;
            values << text.mid(from, to - from).toLatin1();
        }
    }
    return values;
}

} // namespace

class TestLogrotate : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void shippedFileIsAccepted();
    void noEntryLostOrTornUnderTraffic();

private:
    static bool runLogrotate(const QStringList &args, QByteArray *output);
};

bool TestLogrotate::runLogrotate(const QStringList &args, QByteArray *output)
{
    QProcess logrotate;
    logrotate.setProcessChannelMode(QProcess::MergedChannels);
    logrotate.start(QStringLiteral(LOGROTATE), args);
    const bool ok = logrotate.waitForFinished(60000) && logrotate.exitStatus() == QProcess::NormalExit &&
                    logrotate.exitCode() == 0;
    *output = logrotate.readAll();
    return ok;
}

void TestLogrotate::shippedFileIsAccepted()
{
    WorkFolder folder;
    E2e::WriteFile(folder.filePath(QStringLiteral("logrotate.conf")), configFor(folder.path()));
    QByteArray output;
    QVERIFY2(runLogrotate({QStringLiteral("-d"), QStringLiteral("-s"), folder.filePath(QStringLiteral("state")),
                           folder.filePath(QStringLiteral("logrotate.conf"))},
                          &output),
             output.constData());
    QVERIFY2(!output.contains("error"), output.constData());
}

void TestLogrotate::noEntryLostOrTornUnderTraffic()
{
    WorkFolder folder;
    FakeHms hms;
    ReservedPort inbound;
    folder.writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(hms.port()) +
                         "\nsport=" + QByteArray::number(inbound.port()) +
                         "\ncport=1058\nconn_type=0\ndatabase=site.db\n");
    const QString settings = folder.filePath(QStringLiteral("sys.ini"));
    QCOMPARE(QProcess::execute(QStringLiteral(IFSERVERD_BINARY),
                               {QStringLiteral("--config"), settings, QStringLiteral("--init-database")}),
             0);
    const QString config = folder.filePath(QStringLiteral("logrotate.conf"));
    E2e::WriteFile(config, configFor(folder.path()));
    QProcess *daemon = E2e::StartDaemon(QStringLiteral(IFSERVERD_BINARY), folder.path(),
                                        {QStringLiteral("--config"), settings});
    QVERIFY(hms.waitForLink(15000));
    QTcpSocket peer;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            if (peer.state() == QAbstractSocket::UnconnectedState)
                peer.connectToHost(QHostAddress::LocalHost, inbound.port());
            return peer.waitForConnected(1000);
        }(),
        15000);
    QByteArray fromServer;
    connect(&peer, &QTcpSocket::readyRead, this, [&] { fromServer += peer.readAll(); });

    // Texts from a desk one after another, each answered at once (it names a
    // workstation that is none of the site's), and logrotate run now and
    // then while they keep coming: both logs are written on every text.
    QByteArray sent;
    QProcess logrotate;
    int rotations = 0;
    for (int i = 0; i < Requests; ++i) {
        if (i % (Requests / Rotations) == 5) {
            QVERIFY(logrotate.state() == QProcess::NotRunning || logrotate.waitForFinished(60000));
            logrotate.setProcessChannelMode(QProcess::MergedChannels);
            logrotate.start(QStringLiteral(LOGROTATE),
                            {QStringLiteral("-f"), QStringLiteral("-s"), folder.filePath(QStringLiteral("state")), config});
            ++rotations;
        }
        const QByteArray text = Link::Frame("KR|WSX" + QByteArray::number(i) + "|KC1|RN101|");
        sent += text;
        peer.write(text);
        QTRY_VERIFY_WITH_TIMEOUT(fromServer.contains("|WSX" + QByteArray::number(i) + "|KC3|ASTI|"), 15000);
    }
    QVERIFY(logrotate.state() == QProcess::NotRunning || logrotate.waitForFinished(60000));
    QVERIFY2(logrotate.exitCode() == 0, logrotate.readAll().constData());
    E2e::EndDaemon(daemon);
    QCOMPARE(rotations, Rotations);

    // Each log whole in every file: its section, then entries. The received
    // log holds every byte the desk sent, in order; the sent log each answer
    // once, whole.
    const QList<QByteArray> receivedLog = entriesOf(folder, QStringLiteral("Receiveinfo.ini"));
    QVERIFY(receivedLog.size() >= Requests);
    QCOMPARE(receivedLog.join(), sent);
    static const QRegularExpression answer(QStringLiteral("^\x02KA\\|WSX(\\d+)\\|KC3\\|ASTI\\|[^\x03]*\x03.$"),
                                           QRegularExpression::DotMatchesEverythingOption);
    QMap<int, int> answered;
    for (const QByteArray &value : entriesOf(folder, QStringLiteral("Sentinfo.ini"))) {
        const QRegularExpressionMatch m = answer.match(QString::fromLatin1(value));
        QVERIFY2(m.hasMatch(), value.constData());
        ++answered[m.captured(1).toInt()];
    }
    QCOMPARE(answered.size(), Requests);
    for (auto it = answered.cbegin(); it != answered.cend(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(QStringLiteral("X%1 written %2 times").arg(it.key()).arg(it.value())));
}

QTEST_GUILESS_MAIN(TestLogrotate)
#include "tst_logrotate.moc"
