// Get All Computer against a private Avahi daemon (tests/support/private-
// avahi.sh runs this test beside it): the daemon publishes a workstation and
// two file-sharing hosts, and a real issue client announces itself.
#include "common/dnssd/computerbrowser.h"
#include "server/window/f_setcomputer.h"
#include "tests/support/awaited.h"
#include "tests/support/reservedport.h"
#include "server/core/servercore.h"
#include "tests/support/serverfixture.h"

#include <QComboBox>
#include <QHostInfo>
#include <QProcess>
#include <QPushButton>

class TestDnsSd : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void browseOffersEachComputerOnce();
    void withoutAvahiNothingIsOffered();

private:
    static QStringList items(const QComboBox *box)
    {
        QStringList out;
        for (int i = 0; i < box->count(); ++i)
            out << box->itemText(i);
        return out;
    }
};

void TestDnsSd::browseOffersEachComputerOnce()
{
    WorkFolder folder;
    const ReservedPort port;
    folder.writeSettings("sport=" + QByteArray::number(port.port()) + "\n");
    QProcess client;
    client.setWorkingDirectory(folder.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CRELOX_DIR"), folder.filePath(QStringLiteral("encoder")));
    client.setProcessEnvironment(env);
    client.start(QStringLiteral(IFCLIENT_BINARY));
    QVERIFY(client.waitForStarted());

    // The client's announcement is out once a browse sees it.
    const QString self = QHostInfo::localHostName();
    QStringList names;
    for (int i = 0; i < 20 && !names.contains(self); ++i)
        names = Awaited(ComputerBrowser::Browse(), "ComputerBrowser::Browse()");
    QCOMPARE(names, (QStringList{self, QStringLiteral("frontdesk-2"), QStringLiteral("WINPC")}));

    // The same through the registry window, with its status texts.
    ServerCore core;
    TForm_setcomputer window(&core, nullptr);
    window.show();
    window.ComboBox2->addItem(QStringLiteral("stale"));
    window.Button1->click();
    QCOMPARE(window.statusText(), QStringLiteral(" Get Computer Please  Wait......"));
    QVERIFY(items(window.ComboBox2).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(window.statusText(), QStringLiteral("Finish Get ALL Computer!!!!!!"), 10000);
    QCOMPARE(items(window.ComboBox2), names);

    client.terminate();
    QVERIFY(client.waitForFinished(15000));
}

void TestDnsSd::withoutAvahiNothingIsOffered()
{
    QVERIFY(Awaited(ComputerBrowser::Browse(), "ComputerBrowser::Browse()").isEmpty());
    ServerCore core;
    TForm_setcomputer window(&core, nullptr);
    window.show();
    window.Button1->click();
    QTRY_COMPARE_WITH_TIMEOUT(window.statusText(), QStringLiteral("Finish Get ALL Computer!!!!!!"), 10000);
    QVERIFY(items(window.ComboBox2).isEmpty());
}

QTEST_MAIN(TestDnsSd)
#include "tst_dnssd.moc"
