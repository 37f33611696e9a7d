// A bounded soak of the inbound listener on loopback: 20 peers, each sending
// a framed text that names the same workstation 5 times a second, a loopback
// workstation that echoes every text back, and a loopback HMS that receives
// the relay. Prints texts sent, forwarded and relayed, the most handler runs
// waiting at once, and the process's memory at start and end.
//
//   bench_inbound [SECONDS]   (default 60)
#include "common/linkrecord.h"
#include "tests/support/serverfixture.h"
#include "server/core/servercore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

namespace {

double residentMiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toLongLong() * double(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? QByteArray(argv[1]).toInt() : 60;
    const int peers = 20, perSecond = 5;

    WorkFolder folder;
    FakeHms hms;
    // The workstation echoes every text back.
    QTcpServer workstation;
    workstation.listen(QHostAddress::LocalHost, 0);
    qint64 forwarded = 0;
    QObject::connect(&workstation, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *s = workstation.nextPendingConnection()) {
            QObject::connect(s, &QTcpSocket::readyRead, s, [s, &forwarded] {
                const QByteArray bytes = s->readAll();
                forwarded += bytes.count("KR|");
                s->write(bytes);
            });
        }
    });
    folder.writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(hms.port()) + "\ncport=" +
                         QByteArray::number(workstation.serverPort()) + "\nsport=0\n"); // the listener's own free port
    ServerCore form;
    form.loadSettings();
    form.openLogs();
    form.startListener();
    form.activateLink();
    (void)hms.waitForLink();

    QList<QTcpSocket *> senders;
    for (int i = 0; i < peers; ++i) {
        auto *s = new QTcpSocket(&app);
        s->connectToHost(QHostAddress::LocalHost, form.inboundPort());
        s->waitForConnected(2000);
        senders << s;
    }
    const double memoryAtStart = residentMiB();
    double memoryMax = memoryAtStart;
    qint64 sent = 0;
    QTimer tick;
    tick.setInterval(1000 / perSecond);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        for (QTcpSocket *s : std::as_const(senders)) {
            s->write(Link::Frame("KR|WS127.0.0.1|KC1|G#" + QByteArray::number(sent++) + "|RN101|"));
            s->flush();
        }
        memoryMax = qMax(memoryMax, residentMiB());
    });
    QElapsedTimer clock;
    clock.start();
    tick.start();
    while (clock.elapsed() < seconds * 1000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    tick.stop();
    // Every text waits 1 s in its run and 1 s more on the way back.
    QElapsedTimer tail;
    tail.start();
    while ((form.inboundRuns() > 0 || hms.received.count("KR|") < forwarded) && tail.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    QTest::qWait(1500);

    const qint64 relayed = hms.received.count("KR|");
    std::printf("inbound soak: %d peers x %d texts/s for %d s\n", peers, perSecond, seconds);
    std::printf("  texts sent %lld, forwarded to the workstation %lld, relayed to the HMS %lld\n",
                qlonglong(sent), qlonglong(forwarded), qlonglong(relayed));
    std::printf("  most handler runs waiting at once: %d\n", form.maxInboundRuns());
    std::printf("  memory (resident): %.1f MiB at start, %.1f MiB at most, %.1f MiB at the end\n", memoryAtStart,
                memoryMax, residentMiB());
    qDeleteAll(senders);
    return sent == forwarded && forwarded == relayed ? 0 : 1;
}
