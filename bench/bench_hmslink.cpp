// Prints the cost of the HMS link's read handler per record (its waits
// excluded) and of one traffic log write with 10 and with 100,000 entries
// already in the file.
#include "common/linkrecord.h"
#include "common/profilelog.h"
#include "server/core/servercore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

namespace {

QByteArray key(qint64 n)
{
    return QByteArray::number(20260000000000LL + n);
}

void fillLog(const QString &path, int entries)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    QByteArray content = "[sys]\n";
    for (int i = 0; i < entries; ++i)
        content += key(i) + "=\x02LR|RIKR|FLK#KCKTRNWSDTGAGDGG|\x03x\n";
    f.write(content);
}

void benchLog(const QTemporaryDir &dir, int entries)
{
    const QString path = dir.filePath(QStringLiteral("log%1.ini").arg(entries));
    fillLog(path, entries);
    ProfileLog log(path);
    log.write(key(entries), "warm-up"); // the first write looks at the file once
    const int writes = 300;
    QElapsedTimer clock;
    clock.start();
    for (int i = 1; i <= writes; ++i)
        log.write(key(entries + i), "\x02KA|WS1|KC3|ASTI|DA261213|TI101010|\x03x");
    const double append = clock.nsecsElapsed() / 1000.0 / writes;
    clock.restart();
    for (int i = 0; i < writes; ++i)
        log.write(key(entries + writes), QByteArray("same second ") + QByteArray::number(i));
    const double replace = clock.nsecsElapsed() / 1000.0 / writes;
    std::printf("log write, %6d entries in the file: new key %8.1f us, same-second key %8.1f us\n",
                entries, append, replace);
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    QDir::setCurrent(dir.path());

    benchLog(dir, 10);
    benchLog(dir, 100000);

    // The read handler on a record that needs no wait (LA), the link down so
    // nothing leaves the process: trim, split, memo line, flags.
    ServerCore form;
    form.loadSettings();
    // The status memo is on when something takes its lines, as the window does.
    qsizetype memoLines = 0;
    QObject::connect(&form, &ServerCore::receivedLines, &form,
                     [&memoLines](const QStringList &lines) { memoLines += lines.size(); });
    const QByteArray record = Link::Frame(Link::LinkAliveText(QDateTime::currentDateTime()));
    const int records = 20000;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < records; ++i)
        form.handleHmsRecord(record);
    const double perRecord = clock.nsecsElapsed() / 1000.0 / records;
    // The memo's lines go out in batches once the event loop runs (the memo
    // keeps its last TrafficLog::MaxStatusLines only).
    QElapsedTimer drain;
    drain.start();
    while (memoLines == 0 && drain.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::printf("read handler: %.1f us per record (%d records, status memo on: %lld lines taken)\n", perRecord,
                records, static_cast<long long>(memoLines));
    return 0;
}
