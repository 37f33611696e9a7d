// Two real daemons (ifserverd) for one site on a throwaway PostgreSQL server
// (standby=1), and the HMS played from this process over loopback. Twenty
// times: kill -9 of the active, then the time until the standby's HMS link
// is made and until its LS answer is through (it ends with the LA), and a key
// request answered by the new active; the killed server is started again as
// the standby. Printed: the median and the worst of both times.
#include "tests/support/pgcluster.h"
#include "tests/support/resendinghms.h"
#include "tests/support/serverfixture.h"
#include "tests/support/siteserver.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QSqlQuery>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>

namespace {

constexpr int Kills = 20;

int Fail(const char *why)
{
    std::fprintf(stderr, "bench_takeover: %s\n", why);
    return 1;
}

qint64 Median(QList<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    PgCluster pg;
    QString error;
    if (!pg.start(&error) || !pg.openWithSchema(QStringLiteral("site"), QStringLiteral(SCHEMA_DIR "/postgresql.sql"), &error))
        return Fail(qPrintable(error));
    QSqlQuery add(QSqlDatabase::database(QStringLiteral("site")));
    add.exec(QStringLiteral("insert into workgroup values('1','127.0.0.1','')"));

    ResendingHms hms;
    FakeIssueComputer computer;
    QNetworkAccessManager net;
    std::array<std::unique_ptr<SiteServer>, 2> servers;
    for (std::unique_ptr<SiteServer> &server : servers) {
        server = std::make_unique<SiteServer>();
        if (!server->writeSettings(QStringLiteral("fserver=127.0.0.1\nfport=%1\nsport=0\ncport=%2\nconn_type=1\n"
                                                  "driver=QPSQL\nData Source=127.0.0.1,%3\nInitial Catalog=rv3000\n"
                                                  "User ID=postgres\nstandby=1\n")
                                       .arg(hms.port())
                                       .arg(computer.port())
                                       .arg(pg.port())) ||
            !server->start())
            return Fail("a server cannot be started");
    }
    if (!QTest::qWaitFor([&hms] { return hms.current() == 0; }, 30000))
        return Fail("no server made the HMS link");

    QList<qint64> linkMade, lsAnswered;
    int request = 0;
    for (int kill = 0; kill < Kills; ++kill) {
        int active = -1, standby = -1;
        const bool roles = QTest::qWaitFor(
            [&] {
                const QString a = servers[0]->role(net), b = servers[1]->role(net);
                active = a == QLatin1String("active") ? 0 : b == QLatin1String("active") ? 1 : -1;
                standby = a == QLatin1String("standby") ? 0 : b == QLatin1String("standby") ? 1 : -1;
                return active >= 0 && standby >= 0;
            },
            30000);
        if (!roles)
            return Fail("no active and standby pair");
        // At any point of the standby's one-second rhythm, as a crash comes.
        QTest::qWait(1000 + QRandomGenerator::global()->bounded(1000));
        const int links = int(hms.links().size());
        const qint64 killedMs = hms.now();
        ::kill(servers[active]->pid(), SIGKILL);
        if (!QTest::qWaitFor([&] { return hms.links().size() > links && hms.current() == links; }, 30000))
            return Fail("the standby did not take over");
        const ResendingHms::Connection &taken = hms.links().at(links);
        linkMade << taken.connectedMs - killedMs;
        lsAnswered << taken.readyMs - killedMs;
        hms.sendKeyRequest(++request);
        if (!QTest::qWaitFor([&] { return hms.answeredOk(request); }, 30000))
            return Fail("the new active did not answer a key request");
        servers[active]->process.waitForFinished(5000);
        servers[active]->start();
    }
    std::printf("Takeover after kill -9 of the active, %d kills (ms from the kill):\n", Kills);
    std::printf("  HMS link made:   median %lld, worst %lld\n", static_cast<long long>(Median(linkMade)),
                static_cast<long long>(*std::max_element(linkMade.cbegin(), linkMade.cend())));
    std::printf("  LS answered (LA): median %lld, worst %lld (the LS answer itself takes 800 ms of pauses)\n",
                static_cast<long long>(Median(lsAnswered)),
                static_cast<long long>(*std::max_element(lsAnswered.cbegin(), lsAnswered.cend())));
    for (std::unique_ptr<SiteServer> &server : servers) {
        server->process.kill();
        server->process.waitForFinished(5000);
    }
    return 0;
}
