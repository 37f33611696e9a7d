/*
 * Checks how the server reads sys.ini and how its settings window shows and saves it. ReadSettings
 * and ServerCore::loadSettings turn the file into a Settings value: they apply defaults and range
 * rules and list each problem after the file's path. loadSettings also fills the TForm_server
 * boxes. BitBtn2Click, the OK handler, writes the boxes back key by key and stops at the first box
 * that holds no integer. When fserver changed, it asks whether to send LS again. ScriptedBoxes
 * records or answers the message boxes, except in the case where the real box is clicked.
 */
#include "server/window/f_stock_server.h"
#include "server/core/servercore.h"
#include "common/profilefile.h"
#include "tests/support/scriptedboxes.h"
#include "tests/support/serverfixture.h"

#include <QLineEdit>
#include <QPushButton>


class TestSettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void defaultsWithoutFile();
    void readingRules();
    void problemsAreNamed_data();
    void problemsAreNamed();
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
    // No settings are written into the folder, so every field read back must be its built-in
    // default.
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
    // Bad values fall back or wrap. cport=abc is no number and takes 1058. com=300 keeps its low
    // eight bits, so 300 - 256 = 44. conn_type=256 becomes 0 the same way. Keys such as "user id"
    // and "Data Source" are still matched despite their spaces and case.
    folder.writeSettings("FPORT=0xD903\ncport=abc\ncom=300\nconn_type=256\n"
                         "user id=hotel\nData Source=db01,1433\n");
    ServerCore core;
    core.loadSettings();
    const TheSystem::Settings &settings = core.settings();
    QCOMPARE(settings.fport, 55555);
    QCOMPARE(settings.cport, 1058);
    QCOMPARE(settings.com, quint8(44));
    QCOMPARE(settings.conn_type, quint8(0));
    QCOMPARE(settings.server.userId, QStringLiteral("hotel"));
    QCOMPARE(settings.server.dataSource, QStringLiteral("db01,1433"));
}

void TestSettings::problemsAreNamed_data()
{
    QTest::addColumn<QByteArray>("keys");
    QTest::addColumn<QStringList>("problems"); // each after "<path>: "
    // site holds every key a file-based site needs, so the "none" row expects no problem and each
    // other row changes one thing.
    const QByteArray site = "fserver=hms\nfport=55555\nsport=65533\ncport=1058\nconn_type=0\ndatabase=a.db\n";
    QTest::addRow("none") << site << QStringList{};
    QTest::addRow("hexadecimal is a number") << QByteArray(site).replace("fport=55555", "fport=0xD903") << QStringList{};
    // sport may be 0, while cport's range starts at 1, as the out-of-range row's texts show.
    QTest::addRow("sport 0 picks a free port") << QByteArray(site).replace("sport=65533", "sport=0") << QStringList{};
    QTest::addRow("not a number")
        << QByteArray(site).replace("fport=55555", "fport=abc")
        << QStringList{QStringLiteral("fport=\"abc\" is not a whole number; using 55555")};
    QTest::addRow("port out of range")
        << QByteArray(site).replace("cport=1058", "cport=-5").replace("sport=65533", "sport=70000")
        << QStringList{QStringLiteral("sport=\"70000\" is out of range (0 to 65535); using 65533"),
                       QStringLiteral("cport=\"-5\" is out of range (1 to 65535); using 1058")};
    QTest::addRow("byte keeps its low bits") << site + "com=300\n"
                                             << QStringList{QStringLiteral("com=\"300\" is out of range (0 to 255); using 44")};
    // Missing keys are named in the reader's own order: sport, cport, fport, fserver, database.
    // conn_type is given, so it raises nothing.
    QTest::addRow("needed keys missing")
        << QByteArray("conn_type=0\n")
        << QStringList{QStringLiteral("key \"sport\" is missing; using 65533"),
                       QStringLiteral("key \"cport\" is missing; using 1058"),
                       QStringLiteral("key \"fport\" is missing; using 55555"),
                       QStringLiteral("key \"fserver\" is missing; using localhost"),
                       QStringLiteral("key \"database\" is missing; using nothing")};
    // conn_type=1 makes the database-server keys needed. password is given, so only the other four
    // are named.
    QTest::addRow("database server keys missing")
        << QByteArray(site).replace("conn_type=0", "conn_type=1") + "password=x\n"
        << QStringList{QStringLiteral("key \"driver\" is missing; using QPSQL"),
                       QStringLiteral("key \"Data Source\" is missing; using localhost"),
                       QStringLiteral("key \"Initial Catalog\" is missing; using rv3000"),
                       QStringLiteral("key \"User ID\" is missing; using sa")};
    // The misspelt key's value, secret, must not appear in the message.
    QTest::addRow("unknown key, value never repeated")
        << site + "pasword=secret\n" << QStringList{QStringLiteral("key \"pasword\" is no setting of this system; it is ignored")};
    QTest::addRow("alias without host") << site + "ws_alias=FRONT\n"
                                        << QStringList{QStringLiteral("ws_alias=\"FRONT\" is not NAME=host; using no alias")};
    // Two servers for one site need PostgreSQL's lock: elsewhere the server runs alone.
    const QByteArray server = QByteArray(site).replace("conn_type=0", "conn_type=1") +
                              "Data Source=db01\nInitial Catalog=rv3000\nUser ID=hotel\nstandby=1\n";
    // standby=1 is kept only when conn_type is not 0 and driver is QPSQL. Both other cases give
    // this same text and fall back to 0.
    const QString alone = QStringLiteral("standby=\"1\" needs a PostgreSQL database (conn_type other than 0 and "
                                         "driver=QPSQL); using 0: this server runs alone");
    QTest::addRow("standby on PostgreSQL") << server + "driver=QPSQL\n" << QStringList{};
    QTest::addRow("standby on the embedded file") << site + "standby=1\n" << QStringList{alone};
    QTest::addRow("standby through ODBC") << server + "driver=QODBC\n" << QStringList{alone};
    QTest::addRow("standby not 0 or 1")
        << site + "standby=2\n" << QStringList{QStringLiteral("standby=\"2\" is out of range (0 to 1); using 0")};
}

// Each expected text is prefixed with the sys.ini path and ": ". The whole list must match in
// order, and ReadSettings fills found through the pointer.
void TestSettings::problemsAreNamed()
{
    QFETCH(QByteArray, keys);
    QFETCH(QStringList, problems);
    WorkFolder folder;
    folder.writeSettings(keys);
    QStringList found;
    TheSystem::ReadSettings(&found);
    const QString prefix = folder.filePath(QStringLiteral("sys.ini")) + QStringLiteral(": ");
    QStringList expected;
    for (const QString &p : problems)
        expected << prefix + p;
    QCOMPARE(found, expected);
}

void TestSettings::boxesShowTheSettings()
{
    WorkFolder folder;
    TForm_server form;
    // Before the settings are loaded the boxes hold the window's own texts.
    QCOMPARE(form.Edit9->text(), QStringLiteral("3"));
    QCOMPARE(form.Edit1->text(), QStringLiteral("server.mdb"));
    folder.writeSettings("com=300\ndatabase=site.db\nfserver=hms01\n");
    form.core->loadSettings(); // fills the boxes
    // com=300 shows as 44, the value after the byte rule, not the text from the file.
    QCOMPARE(form.Edit9->text(), QStringLiteral("44"));
    QCOMPARE(form.Edit1->text(), QStringLiteral("site.db"));
    QCOMPARE(form.Edit8->text(), QStringLiteral("hms01"));
}

void TestSettings::okWithUnchangedServer()
{
    WorkFolder folder;
    folder.writeSettingsAsIs("fserver=hms01\ndatabase=a.db\n"); // read back below
    ScriptedBoxes boxes;
    TForm_server form;
    form.show();
    form.core->loadSettings(); // fills the boxes
    form.Edit7->setText(QStringLiteral("4000"));
    form.Edit1->setText(QStringLiteral("other.db"));
    // fserver is unchanged, so OK asks nothing, applies fport 4000 at once and minimizes the
    // window.
    form.BitBtn2Click();
    QVERIFY(boxes.texts.isEmpty());
    QCOMPARE(form.core->state().settings.fport, 4000);
    QVERIFY(form.isMinimized());
    const QByteArray ini = folder.read(QStringLiteral("sys.ini"));
    // The file's two keys stay first under [sys], and sport, cport, fport and com follow. The
    // database box's other.db is not written, so database=a.db remains.
    QCOMPARE(ini, QByteArray("[sys]\nfserver=hms01\ndatabase=a.db\nsport=65533\ncport=1058\n"
                             "fport=4000\ncom=1\n"));
}

void TestSettings::okStopsAtABoxThatIsNoNumber()
{
    WorkFolder folder;
    folder.writeSettings("fport=1\ncom=2\nfserver=old\n");
    ScriptedBoxes boxes;
    TForm_server form;
    form.core->loadSettings(); // fills the boxes
    form.Edit3->setText(QStringLiteral("7000"));
    // Edit7, the fport box, holds no integer. Boxes written before it keep their new values, the
    // rest are not written, and the settings in force are not reloaded.
    form.Edit7->setText(QStringLiteral("abc"));
    form.Edit8->setText(QStringLiteral("new"));
    form.BitBtn2Click();
    QCOMPARE(boxes.texts, QStringList{QStringLiteral("'abc' is not a valid integer value")});
    const ProfileFile ini(TheSystem::SettingsPath());
    QCOMPARE(ini.readInteger("sys", "sport", 0), 65533); // written before the bad box
    QCOMPARE(ini.readInteger("sys", "cport", 0), 7000);
    QCOMPARE(ini.readInteger("sys", "fport", 0), 1);
    QCOMPARE(ini.readString("sys", "fserver", {}), QStringLiteral("old"));
    QCOMPARE(form.core->state().settings.sport, 65533); // nothing reloaded
}

void TestSettings::okWithChangedServerAsksAndSendsLs()
{
    WorkFolder folder;
    FakeHms hms;
    folder.writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(hms.port()) + "\n");
    // ScriptedBoxes answers Yes to the question about the changed server.
    ScriptedBoxes boxes(QMessageBox::Yes);
    TForm_server form;
    form.core->loadSettings(); // fills the boxes
    form.Edit8->setText(QStringLiteral("hms-new"));
    form.BitBtn2Click();
    QCOMPARE(boxes.texts,
             QStringList{QStringLiteral("酒管系统服务器改变，是否重新发送LS进行请求连接?")});
    // The link goes to the host in force before the OK, then an LS follows.
    QVERIFY(hms.waitForLink());
    QTRY_VERIFY_WITH_TIMEOUT(hms.received.startsWith("\x02LS|DA"), 3000);
    // The core's fserver becomes hms-new within the wait.
    QTRY_COMPARE_WITH_TIMEOUT(form.core->state().settings.fserver, QStringLiteral("hms-new"), 3000);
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
    form.core->loadSettings(); // fills the boxes
    form.Edit8->setText(QStringLiteral("hms-new"));
    form.BitBtn2Click();
    QMessageBox *box = nullptr;
    // BitBtn2Click returns before the question is answered. The test therefore polls for the
    // form's visible child box and clicks the chosen button.
    QTRY_VERIFY_WITH_TIMEOUT((box = form.findChild<QMessageBox *>()) && box->isVisible(), 5000);
    QTest::mouseClick(box->button(click), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(form.core->state().settings.fserver, QStringLiteral("hms-new"), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(form.isMinimized(), 5000);
    if (click == QMessageBox::Yes) {
        QVERIFY(hms.waitForLink());
        QTRY_VERIFY_WITH_TIMEOUT(hms.received.startsWith("\x02LS|DA"), 5000);
    } else {
        // With No, FakeHms sees no connection at all, yet fserver still changed and the window
        // minimized.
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
    // OK shows exactly one box, and that box names the settings path it could not write.
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY(boxes.texts.first().contains(folder.filePath(QStringLiteral("sys.ini"))));
}

QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
