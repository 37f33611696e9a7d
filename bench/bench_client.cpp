// The issue client: the cost of one issue tick with a card left on the
// encoder (it must not touch the database), and the time from a key message
// arriving at the client to its row being stored.
#include "client/Unit1.h"
#include "client/core/cardloop.h"
#include "client/core/issueclient.h"
#include "crelox/encoder.h"
#include "common/linkrecord.h"
#include "tests/support/reservedport.h"
#include "tests/support/serverfixture.h"
#include "tests/support/sqlfixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QTimer>
#include <algorithm>
#include <cstdio>

namespace {

double percentile(QList<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values.at(qMin(values.size() - 1, qsizetype(p * values.size())));
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
    QApplication app(argc, argv);
    WorkFolder folder;
    qputenv("CRELOX_DIR", QFile::encodeName(folder.filePath(QStringLiteral("encoder"))));
    SqlFixture::CreateSqlite(folder.filePath(QStringLiteral("client.db")));
    const ReservedPort port;
    folder.writeSettings("sport=" + QByteArray::number(port.port()) + "\ndriver=QSQLITE\nInitial Catalog=client.db\n");
    TForm1 form;
    form.FormCreate();

    // Ticks with a card that was dealt with: they end without waiting for
    // the database.
    Encoder::WriteCardFile({"101", "2612131400", "2612141200", "8001"});
    CardLoop *loop = form.core->cardLoop();
    loop->setLastCardNumber("8001");
    const int ticks = 5000;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < ticks; ++i)
        loop->tick();
    const double tick = clock.nsecsElapsed() / 1000.0 / ticks;
    std::printf("issue tick, card left on the encoder: %.1f us per tick (%d ticks)\n", tick, ticks);
    loop->stop();

    // Arrival to stored row: the history line follows the committed insert.
    QElapsedTimer sent;
    QList<double> stored;
    QObject::connect(form.HistoryListBox->model(), &QAbstractItemModel::rowsInserted, &form,
                     [&] { stored << sent.nsecsElapsed() / 1000.0; });
    QTcpSocket server;
    server.connectToHost(QHostAddress::LocalHost, port.port());
    server.waitForConnected(2000);
    server.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const int messages = 400;
    for (int i = 0; i < messages; ++i) {
        const qsizetype before = stored.size();
        sent.start();
        server.write(Link::Frame("KR|WS1|KC1|G#" + QByteArray::number(i) + "|RN101|GA261213|GD261214|").mid(1));
        server.flush();
        QElapsedTimer limit;
        limit.start();
        while (stored.size() == before && limit.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    std::printf("key message arrival to stored row: median %.0f us, p99 %.0f us (%lld messages, SQLite WAL, "
                "synchronous=FULL)\n",
                percentile(stored, 0.5), percentile(stored, 0.99), qlonglong(stored.size()));
    return 0;
}
