// The real `ifclient`, with its window on the offscreen platform, driven from
// this process over loopback as the interface server drives it:
//   - a lone key message, sent and waited for until the client says it is
//     stored (its debug line), against the floor measured in the same run,
//     interleaved with it: one loopback round trip plus one committed insert
//     of the same row bytes with the same durability (SQLite, WAL, full sync);
//   - texts stored per second, 50,000 sent back to back;
//   - the client's resident memory before and after those 50,000 texts, and
//     after 50,000 more (its history then holds its last 10,000 lines);
//   - the card loop's time per card with the encoder simulator (from the
//     tick's start to the card made and its row deleted, as the client
//     reports it).
//
//   bench_client_binary [lone-texts] [texts] [cards]
#include "bench/benchsupport.h"
#include "crelox/encoder.h"
#include "tests/support/reservedport.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdio>

namespace {

// The client's diagnostics, read as they come.
class Diagnostics
{
public:
    explicit Diagnostics(QProcess &process) : m_process(process) {}
    // Waits until `count` more lines holding `marker` came; false on time-out.
    bool waitFor(const QByteArray &marker, int count, int ms, QByteArrayList *lines = nullptr)
    {
        QElapsedTimer limit;
        limit.start();
        int found = 0;
        while (found < count) {
            while (m_process.canReadLine()) {
                const QByteArray line = m_process.readLine();
                if (line.contains(marker)) {
                    ++found;
                    if (lines)
                        *lines << line;
                }
            }
            if (found >= count)
                break;
            if (limit.elapsed() > ms || !m_process.waitForReadyRead(std::max<qint64>(1, ms - limit.elapsed())))
                return found >= count;
        }
        return true;
    }

private:
    QProcess &m_process;
};

QByteArray text(qint64 n)
{
    return Link::Frame("KR|WS1|KC1|G#" + QByteArray::number(n) + "|RN101|GA261213|TI1400|GD261214|DT12:00|").mid(1);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int lone = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int texts = argc > 2 ? std::atoi(argv[2]) : 50000;
    const int cards = argc > 3 ? std::atoi(argv[3]) : 10;
    QTemporaryDir folder;
    SqlFixture::CreateSqlite(folder.filePath(QStringLiteral("client.db")));
    const ReservedPort reserved; // kept for the client while it runs
    const int port = reserved.port();
    QFile ini(folder.filePath(QStringLiteral("sys.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write("[sys]\nsport=" + QByteArray::number(port) + "\ndriver=QSQLITE\nInitial Catalog=client.db\n");
    ini.close();
    const QByteArray encoder = QFile::encodeName(folder.filePath(QStringLiteral("encoder")));
    qputenv("CRELOX_DIR", encoder);

    QProcess client;
    client.setWorkingDirectory(folder.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("ifclient.intake.debug=true"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder.path());
    env.insert(QStringLiteral("CRELOX_DIR"), QString::fromLocal8Bit(encoder));
    client.setProcessEnvironment(env);
    client.setReadChannel(QProcess::StandardError);
    client.start(QStringLiteral(IFCLIENT_BINARY), {});
    client.waitForStarted();
    Diagnostics log(client);
    if (!log.waitFor("Listening for key messages", 1, 15000)) {
        std::printf("the client never listened\n");
        return 1;
    }
    const int fd = connectLoopback(port);

    // Lone texts, each interleaved with the floor.
    std::vector<double> times, inserts, roundTrips;
    {
        RoundTrip echo;
        CommittedInsert floor(folder.filePath(QStringLiteral("floor.db")));
        for (int i = 0; i < lone; ++i) {
            QElapsedTimer t;
            t.start();
            sendAll(fd, text(i));
            if (!log.waitFor("Stored a text", 1, 10000)) {
                std::printf("text %d was never stored\n", i);
                return 1;
            }
            times.push_back(t.nsecsElapsed() / 1000.0);
            inserts.push_back(floor.onceUs(text(i)));
            roundTrips.push_back(echo.onceUs(text(i)));
            ::usleep(2000); // idle gaps, as a server hands texts on
        }
    }
    const double floorUs = percentile(roundTrips, 0.5) + percentile(inserts, 0.5);
    std::printf("lone text: median %.0f us, p99 %.0f us (%d texts)\n", percentile(times, 0.5),
                percentile(times, 0.99), lone);
    std::printf("floor: loopback round trip %.0f us + committed insert %.0f us = %.0f us\n",
                percentile(roundTrips, 0.5), percentile(inserts, 0.5), floorUs);
    std::printf("lone median / floor: %.2f\n", percentile(times, 0.5) / floorUs);

    // Texts back to back, twice: the second time the history is full.
    for (int round = 0; round < 2; ++round) {
        const qint64 before = residentKb(client.processId());
        QElapsedTimer t;
        t.start();
        std::thread writer([&] {
            for (int i = 0; i < texts; ++i)
                sendAll(fd, text(lone + round * texts + i));
        });
        const bool all = log.waitFor("Stored a text", texts, 600000);
        const double seconds = t.nsecsElapsed() / 1e9;
        writer.join();
        ::usleep(1500 * 1000); // the window draws its last lines
        const qint64 after = residentKb(client.processId());
        std::printf("%s: %d texts stored in %.2f s = %.0f per second%s; resident memory %lld KB before, %lld KB "
                    "after: growth %lld KB\n",
                    round == 0 ? "texts back to back" : "again, history full", texts, seconds, texts / seconds,
                    all ? "" : " (not all stored)", static_cast<long long>(before), static_cast<long long>(after),
                    static_cast<long long>(after - before));
    }

    // Cards: a blank card laid on for each waiting key request.
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("empty"));
        db.setDatabaseName(folder.filePath(QStringLiteral("client.db")));
        db.open();
        QSqlQuery(db).exec(QStringLiteral("delete from servermessage"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("empty"));
    for (int i = 0; i < cards; ++i)
        sendAll(fd, text(900000 + i));
    log.waitFor("Stored a text", cards, 30000);
    std::vector<double> perCard;
    static const QRegularExpression us(QStringLiteral("in (\\d+) us"));
    for (int i = 0; i < cards; ++i) {
        Encoder::WriteCardFile({"", "", "", std::to_string(20000 + i)});
        QByteArrayList lines;
        if (!log.waitFor("Made a card", 1, 10000, &lines))
            break;
        perCard.push_back(us.match(QString::fromLatin1(lines.first())).captured(1).toDouble());
    }
    if (!perCard.empty())
        std::printf("card loop: median %.0f us, slowest %.0f us per card (%zu cards, encoder simulator)\n",
                    percentile(perCard, 0.5), percentile(perCard, 1.0), perCard.size());
    ::close(fd);
    client.terminate();
    client.waitForFinished(10000);
    return 0;
}
