#include "f_stock_server.h"
#include "servercore.h"
#include "profilefile.h"
#include "scriptedboxes.h"
#include "serverfixture.h"

#include <QLineEdit>
#include <QPushButton>


class TestSettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void defaultsWithoutFile();
    void readingRules();
    void boxesShowTheSettings();
    void okWithUnchangedServer();
    void okStopsAtABoxThatIsNoNumber();
    void okWithChangedServerAsksAndSendsLs();
    void okFinishesAfterTheRealQuestion_data();
    void okFinishesAfterTheRealQuestion();
    void okOnAReadOnlyFileNamesIt();
};

void TestSettings::defaultsWithoutFile()
{
    WorkFolder folder;
    const TheSystem::Settings settings = TheSystem::ReadSettings();
    QCOMPARE(settings.sport, 65533);
    QCOMPARE(settings.cport, 1058);
    QCOMPARE(settings.fport, 55555);
    QCOMPARE(settings.fserver, QStringLiteral("localhost"));
    QCOMPARE(settings.com, quint8(1));
    QCOMPARE(settings.conn_type, quint8(0));
    QCOMPARE(settings.database, QString());
    QCOMPARE(settings.server.userId, QStringLiteral("sa"));
    QCOMPARE(settings.server.initialCatalog, QStringLiteral("rv3000"));
    QCOMPARE(settings.server.dataSource, QStringLiteral("localhost"));
}

void TestSettings::readingRules()
{
    WorkFolder folder;
    folder.writeSettings("FPORT=0xD903\ncport=abc\ncom=300\nconn_type=256\n"
                         "user id=hotel\nData Source=db01,1433\n");
    ServerCore core;
    core.state.awaitingLA = true;
    core.LoadSettings();
    const TheSystem::Settings &settings = core.state.settings;
    QCOMPARE(settings.fport, 55555);
    QCOMPARE(settings.cport, 1058);
    QCOMPARE(settings.com, quint8(44));
    QCOMPARE(settings.conn_type, quint8(0));
    QCOMPARE(settings.server.userId, QStringLiteral("hotel"));
    QCOMPARE(settings.server.dataSource, QStringLiteral("db01,1433"));
    QVERIFY(!core.state.awaitingLA);
}

void TestSettings::boxesShowTheSettings()
{
    WorkFolder folder;
    TForm_server form;
    // Before the settings are loaded the boxes hold the window's own texts.
    QCOMPARE(form.Edit9->text(), QStringLiteral("3"));
    QCOMPARE(form.Edit1->text(), QStringLiteral("server.mdb"));
    folder.writeSettings("com=300\ndatabase=site.db\nfserver=hms01\n");
    form.core->LoadSettings(); // fills the boxes
    QCOMPARE(form.Edit9->text(), QStringLiteral("44"));
    QCOMPARE(form.Edit1->text(), QStringLiteral("site.db"));
    QCOMPARE(form.Edit8->text(), QStringLiteral("hms01"));
}

void TestSettings::okWithUnchangedServer()
{
    WorkFolder folder;
    folder.writeSettings("fserver=hms01\ndatabase=a.db\n");
    ScriptedBoxes boxes;
    TForm_server form;
    form.show();
    form.core->LoadSettings(); // fills the boxes
    form.Edit7->setText(QStringLiteral("4000"));
    form.Edit1->setText(QStringLiteral("other.db"));
    form.core->state.awaitingLA = true;
    form.BitBtn2Click();
    QVERIFY(boxes.texts.isEmpty());
    QCOMPARE(form.core->state.settings.fport, 4000);
    QVERIFY(!form.core->state.awaitingLA);
    QVERIFY(form.isMinimized());
    const QByteArray ini = folder.read(QStringLiteral("sys.ini"));
    QCOMPARE(ini, QByteArray("[sys]\nfserver=hms01\ndatabase=a.db\nsport=65533\ncport=1058\n"
                             "fport=4000\ncom=1\n"));
}

void TestSettings::okStopsAtABoxThatIsNoNumber()
{
    WorkFolder folder;
    folder.writeSettings("fport=1\ncom=2\nfserver=old\n");
    ScriptedBoxes boxes;
    TForm_server form;
    form.core->LoadSettings(); // fills the boxes
    form.Edit3->setText(QStringLiteral("7000"));
    form.Edit7->setText(QStringLiteral("abc"));
    form.Edit8->setText(QStringLiteral("new"));
    form.BitBtn2Click();
    QCOMPARE(boxes.texts, QStringList{QStringLiteral("'abc' is not a valid integer value")});
    const ProfileFile ini(TheSystem::SettingsPath());
    QCOMPARE(ini.readInteger("sys", "sport", 0), 65533); // written before the bad box
    QCOMPARE(ini.readInteger("sys", "cport", 0), 7000);
    QCOMPARE(ini.readInteger("sys", "fport", 0), 1);
    QCOMPARE(ini.readString("sys", "fserver", {}), QStringLiteral("old"));
    QCOMPARE(form.core->state.settings.sport, 65533); // nothing reloaded
}

void TestSettings::okWithChangedServerAsksAndSendsLs()
{
    WorkFolder folder;
    FakeHms hms;
    folder.writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(hms.port()) + "\n");
    ScriptedBoxes boxes(QMessageBox::Yes);
    TForm_server form;
    form.core->LoadSettings(); // fills the boxes
    form.Edit8->setText(QStringLiteral("hms-new"));
    form.BitBtn2Click();
    QCOMPARE(boxes.texts,
             QStringList{QStringLiteral("酒管系统服务器改变，是否重新发送LS进行请求连接?")});
    // The link goes to the host in force before the OK, then an LS follows.
    QVERIFY(hms.waitForLink());
    QTRY_VERIFY_WITH_TIMEOUT(hms.received.startsWith("\x02LS|DA"), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(form.core->state.settings.fserver, QStringLiteral("hms-new"), 3000);
}

void TestSettings::okFinishesAfterTheRealQuestion_data()
{
    QTest::addColumn<QMessageBox::StandardButton>("click");
    QTest::addRow("Yes") << QMessageBox::Yes;
    QTest::addRow("No") << QMessageBox::No;
}

void TestSettings::okFinishesAfterTheRealQuestion()
{
    // The real box, answered by a click: the rest of OK runs for either answer.
    QFETCH(QMessageBox::StandardButton, click);
    WorkFolder folder;
    FakeHms hms;
    folder.writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(hms.port()) + "\n");
    TForm_server form;
    form.show();
    form.core->LoadSettings(); // fills the boxes
    form.Edit8->setText(QStringLiteral("hms-new"));
    form.BitBtn2Click();
    QMessageBox *box = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((box = form.findChild<QMessageBox *>()) && box->isVisible(), 5000);
    QTest::mouseClick(box->button(click), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(form.core->state.settings.fserver, QStringLiteral("hms-new"), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(form.isMinimized(), 5000);
    if (click == QMessageBox::Yes) {
        QVERIFY(hms.waitForLink());
        QTRY_VERIFY_WITH_TIMEOUT(hms.received.startsWith("\x02LS|DA"), 5000);
    } else {
        QCOMPARE(hms.connections, 0);
    }
}

void TestSettings::okOnAReadOnlyFileNamesIt()
{
    WorkFolder folder;
    // A folder in place of the file: no rights can write it as a file.
    QVERIFY(QDir().mkdir(folder.filePath(QStringLiteral("sys.ini"))));
    ScriptedBoxes boxes;
    TForm_server form;
    form.BitBtn2Click();
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY(boxes.texts.first().contains(folder.filePath(QStringLiteral("sys.ini"))));
}

QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
