// The registry window on a real SQLite file: its row operations and status
// texts, and rows that key requests use at once.
#include "server/window/f_setcomputer.h"
#include "server/core/servercore.h"
#include "tests/support/awaited.h"
#include "tests/support/serverfixture.h"
#include "tests/support/sqlfixture.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlTableModel>
#include <QTableView>
#include <QUrl>
#include <QScopeGuard>
#include "common/widgets/messagebox.h"

using namespace Link;

// Each test gets a fresh WorkFolder and FakeHms from init. The core and window are built later, by
// start or by the test itself. The separate "check" connection opens the same file so the tests
// can see what the window really stored.
class TestSetComputer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void rowOperations_data();
    void rowOperations();
    void withoutDatabaseEveryOperationFails();
    void savedRowIsUsedByTheNextKeyRequest();
    void registryFollowsALateConnect();

private:
    void start(const QByteArray &database = "site.db");
    QStringList rows() const;

    // These are held by pointer so cleanup can destroy them in a set order: the window before the
    // core it was built on, and the folder that owns the file last.
    std::unique_ptr<WorkFolder> m_folder;
    std::unique_ptr<FakeHms> m_hms;
    std::unique_ptr<ServerCore> m_core;
    std::unique_ptr<TForm_setcomputer> m_window;
};

void TestSetComputer::init()
{
    m_folder = std::make_unique<WorkFolder>();
    m_hms = std::make_unique<FakeHms>();
    QVERIFY(SqlFixture::CreateSqlite(m_folder->filePath(QStringLiteral("site.db"))));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
    db.setDatabaseName(m_folder->filePath(QStringLiteral("site.db")));
    QVERIFY(db.open());
    // Seeds ids 1 and 2, with an empty third column, so every rowOperations case starts from the
    // same two rows.
    QVERIFY(SqlFixture::Exec(QStringLiteral("check"),
                             QStringLiteral("insert into workgroup values('1','127.0.0.1',''),('2','frontdesk-2','')")));
}

void TestSetComputer::cleanup()
{
    m_window.reset();
    m_core.reset();
    // Passing false fetches the connection without reopening it just to close it. Removing it by
    // name lets the next init add "check" again.
    QSqlDatabase::database(QStringLiteral("check"), false).close();
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    m_hms.reset();
    m_folder.reset();
}

void TestSetComputer::start(const QByteArray &database)
{
    // The core gets FakeHms's port, conn_type=0 and the given database name, which is looked up in
    // the work folder. loadSettings reads these before the window is built on the core.
    m_folder->writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(m_hms->port()) +
                            "\nconn_type=0\ndatabase=" + database + "\n");
    m_core = std::make_unique<ServerCore>();
    m_core->loadSettings();
    m_window = std::make_unique<TForm_setcomputer>(m_core.get(), nullptr);
    m_window->show();
}

// Lists the rows as "id|name" in rowid order, so a row saved later comes last. This list is what
// the "stored" column is compared with.
QStringList TestSetComputer::rows() const
{
    QStringList out;
    QSqlQuery q(QSqlDatabase::database(QStringLiteral("check")));
    q.exec(QStringLiteral("select computerid, computername from workgroup order by rowid"));
    while (q.next())
        out << q.value(0).toString() + QLatin1Char('|') + q.value(1).toString();
    return out;
}

// Each case's actions are space-separated steps, and each step is percent-decoded before use.
// status is the window's final status text, stored is the table afterwards, and pending says
// whether the model still holds an unsaved change.
void TestSetComputer::rowOperations_data()
{
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<bool>("pending");
    const QStringList before{QStringLiteral("1|127.0.0.1"), QStringLiteral("2|frontdesk-2")};
    const auto plus = [&](const char *row) { return before + QStringList{QString::fromLatin1(row)}; };
    const auto steps = [](const char *text) { return QString::fromLatin1(text).split(QLatin1Char(' ')); };
    QTest::addRow("save with nothing pending") << steps("save") << QStringLiteral("Save Record Error") << before << false;
    QTest::addRow("add and save") << steps("add id=7 name=pc7 save") << QStringLiteral("Save Record") << plus("7|pc7") << false;
    // Id 101 is saved like any other, so no 1 to 30 range is enforced on save.
    QTest::addRow("id outside 1 to 30") << steps("add id=101 name=pc101 save") << "Save Record"
                                        << plus("101|pc101") << false;
    // Id 1 already exists, so Save fails and the added row stays in the model as a pending change.
    QTest::addRow("duplicate id stays pending") << steps("add id=1 name=dup save") << QStringLiteral("Save Record Error") << before
                                                << true;
    // After the failed save, typing id 8 edits the same pending row. It is then saved with the
    // name dup typed earlier.
    QTest::addRow("duplicate id, then another") << steps("add id=1 name=dup save id=8 save") << "Save Record"
                                                << plus("8|dup") << false;
    QTest::addRow("add, exit, show again, save") << steps("add id=9 name=pc9 close show save") << "Save Record"
                                                 << plus("9|pc9") << false;
    QTest::addRow("add, exit without save") << steps("add id=9 name=pc9 close show") << QStringLiteral("") << before << true;
    // Delete removes the first row at once, with no question.
    QTest::addRow("delete asks nothing") << steps("first delete") << "Delete Record"
                                         << QStringList{QStringLiteral("2|frontdesk-2")} << false;
    // There are three deletes on two rows, so the last delete finds nothing and reports the error.
    QTest::addRow("delete on an empty table") << steps("first delete delete delete") << "Delete Record Error"
                                              << QStringList{} << false;
    QTest::addRow("modify and save") << steps("last modify name=fd2 save") << "Save Record"
                                     << QStringList{QStringLiteral("1|127.0.0.1"), QStringLiteral("2|fd2")} << false;
    QTest::addRow("navigation") << steps("last prior next first") << QStringLiteral("") << before << false;
    // A row whose Save failed stays the only pending row: Add asks first.
    QTest::addRow("failed row, add discards it") << steps("add id=1 name=dup save add:yes id=8 name=pc8 save")
                                                 << "Save Record" << plus("8|pc8") << false;
    QTest::addRow("failed row, add keeps it to fix") << steps("add id=1 name=dup save add:no id=8 save")
                                                     << "Save Record" << plus("8|dup") << false;
    QTest::addRow("unsaved row, add discards it") << steps("add id=9 add:yes id=10 name=pc10 save") << "Save Record"
                                                  << plus("10|pc10") << false;
    // What is typed after a delete edits the row that is current then.
    QTest::addRow("edit after delete") << steps("first delete name=renamed save") << "Save Record"
                                       << QStringList{QStringLiteral("2|renamed")} << false;
    // With no id typed, Save is refused and the added row stays pending.
    QTest::addRow("empty id refused") << steps("add name=pc save") << QStringLiteral("Save Record Error") << before
                                      << true;
    // %20 decodes to a single space, so the id is blank and is refused like an empty one.
    QTest::addRow("blank id refused") << steps("add id=%20 save") << QStringLiteral("Save Record Error") << before
                                      << true;
}

void TestSetComputer::rowOperations()
{
    QFETCH(QStringList, actions);
    QFETCH(QString, status);
    QFETCH(QStringList, stored);
    QFETCH(bool, pending);
    start();
    TForm_setcomputer &w = *m_window;
    // Questions are answered by the step that asks for them ("add:yes").
    QMessageBox::StandardButton answer = QMessageBox::NoButton;
    QStringList asked;
    // Each box text is recorded instead of shown. The script hands back the prepared answer once
    // and then NoButton, so a question with no prepared answer gets NoButton.
    MessageBox::setScript([&](const QString &text) {
        asked << text;
        return std::exchange(answer, QMessageBox::NoButton);
    });
    // The script is cleared even when a failed check returns early, so later tests get real boxes.
    const auto unscript = qScopeGuard([] { MessageBox::setScript({}); });
    for (const QString &raw : actions) {
        // Decoding here lets one step carry a space without being split by the data table.
        const QString action = QUrl::fromPercentEncoding(raw.toLatin1());
        if (action == QLatin1String("add:yes") || action == QLatin1String("add:no")) {
            answer = action.endsWith(QLatin1String("yes")) ? QMessageBox::Yes : QMessageBox::No;
            // An answer step clicks Add and expects exactly one question. The answer drops back to
            // NoButton only if the script consumed it.
            const qsizetype before = asked.size();
            w.B_new->click();
            QCOMPARE(asked.size(), before + 1);
            QCOMPARE(answer, QMessageBox::NoButton); // the question was asked
            // If a save step comes before this answer step, the question must be about the failed
            // or unsaved row. indexOf compares first occurrences only.
            if (actions.contains(QStringLiteral("save")) && actions.indexOf(QStringLiteral("save")) < actions.indexOf(raw))
                QVERIFY2(asked.last().contains(QLatin1String("Save failed")) || asked.last().contains(QLatin1String("not been saved")),
                         qPrintable(asked.last()));
        } else if (action == QLatin1String("add"))
            w.B_new->click();
        else if (action == QLatin1String("save"))
            w.B_save->click();
        else if (action == QLatin1String("delete"))
            w.B_delete->click();
        else if (action == QLatin1String("modify"))
            w.B_modify->click();
        else if (action == QLatin1String("first"))
            w.B_first->click();
        else if (action == QLatin1String("prior"))
            w.B_prior->click();
        else if (action == QLatin1String("next"))
            w.B_nex->click();
        else if (action == QLatin1String("last"))
            w.B_last->click();
        else if (action == QLatin1String("close"))
            w.B_close->click();
        else if (action == QLatin1String("show"))
            w.show();
        else if (action.startsWith(QLatin1String("id=")))
            w.ComboBox1->setCurrentText(action.mid(3));
        else if (action.startsWith(QLatin1String("name=")))
            w.ComboBox2->setCurrentText(action.mid(5));
        if (action == QLatin1String("show")) { // always with the editors off and no text
            QVERIFY(!w.ComboBox1->isEnabled() && !w.DBGrid1->isEnabled());
            QCOMPARE(w.statusText(), QString());
        }
        if (action == QLatin1String("add") || action == QLatin1String("modify"))
            QCOMPARE(w.ComboBox1->isEnabled(), true);
        // After a successful delete, the id box stays enabled exactly while the model still has
        // rows.
        if (action == QLatin1String("delete") && w.statusText() == QLatin1String("Delete Record")) // on while a row is left
            QCOMPARE(w.ComboBox1->isEnabled(), w.Q_computer->rowCount() > 0);
    }
    // A refused empty id says why; a duplicate id is named when Add asks.
    if (QTest::currentDataTag() == QByteArray("empty id refused") || QTest::currentDataTag() == QByteArray("blank id refused"))
        QVERIFY(!asked.isEmpty() && asked.last().contains(QLatin1String("Computer ID")));
    // In this case the first question belongs to the failed save and must carry the database's
    // UNIQUE error text.
    if (QTest::currentDataTag() == QByteArray("failed row, add discards it"))
        QVERIFY2(asked.first().contains(QLatin1String("UNIQUE")), qPrintable(asked.first()));
    QCOMPARE(w.statusText(), status);
    QCOMPARE(rows(), stored);
    // isDirty is true while the model holds an unsaved change. Cases that leave an added row
    // unsaved expect true.
    QCOMPARE(w.Q_computer->isDirty(), pending);
}

// missing.db is not in the folder. Add, Save and Delete each report their error, and none of them
// creates the file.
void TestSetComputer::withoutDatabaseEveryOperationFails()
{
    start("missing.db");
    m_window->B_new->click();
    QCOMPARE(m_window->statusText(), QStringLiteral("Add New Record Error"));
    m_window->B_save->click();
    QCOMPARE(m_window->statusText(), QStringLiteral("Save Record Error"));
    m_window->B_delete->click();
    QCOMPARE(m_window->statusText(), QStringLiteral("Delete Record Error"));
    QVERIFY(!QFile::exists(m_folder->filePath(QStringLiteral("missing.db"))));
}

void TestSetComputer::savedRowIsUsedByTheNextKeyRequest()
{
    // Two issue computers on one port, at two loopback addresses.
    FakeIssueComputer first;
    FakeIssueComputer second(quint16(first.port()), QHostAddress(QStringLiteral("127.0.0.2")));
    // cport is the first computer's port, so the core forwards there and only the row's name picks
    // the address.
    m_folder->writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(m_hms->port()) +
                            "\ncport=" + QByteArray::number(first.port()) + "\nconn_type=0\ndatabase=site.db\n");
    m_core = std::make_unique<ServerCore>();
    m_core->loadSettings();
    // Unlike start, this connects the database and the link first, so key requests are served
    // before the window opens.
    QVERIFY(Awaited(m_core->connectDatabase(), "m_core->connectDatabase()"));
    m_core->activateLink();
    QVERIFY(m_hms->waitForLinkOf(*m_core));
    m_window = std::make_unique<TForm_setcomputer>(m_core.get(), nullptr);
    m_window->show();

    // A new row: the very next key request finds it.
    m_window->B_new->click();
    m_window->ComboBox1->setCurrentText(QStringLiteral("9"));
    m_window->ComboBox2->setCurrentText(QStringLiteral("127.0.0.1"));
    m_window->B_save->click();
    QCOMPARE(m_window->statusText(), QStringLiteral("Save Record"));
    m_hms->send(Frame("KR|WS1|KC9|G#1|"));
    // The reply must reach FakeHms, and the first computer must get the request without the
    // frame's first byte.
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->units().contains(Frame("KA|WS1|KC9|G#1|ASOK|CTOK|")), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(first.received, Frame("KR|WS1|KC9|G#1|").mid(1), 5000);

    // Renamed: the next forward goes to the new name.
    m_window->B_last->click();
    // Last selects row 9, which was saved last. Modify then Save points it at the second address.
    m_window->B_modify->click();
    m_window->ComboBox2->setCurrentText(QStringLiteral("127.0.0.2"));
    m_window->B_save->click();
    QCOMPARE(m_window->statusText(), QStringLiteral("Save Record"));
    m_hms->send(Frame("KR|WS1|KC9|G#2|"));
    QTRY_COMPARE_WITH_TIMEOUT(second.received, Frame("KR|WS1|KC9|G#2|").mid(1), 5000);
    // The first computer's text is unchanged, so the second request went only to the new name.
    QCOMPARE(first.received, Frame("KR|WS1|KC9|G#1|").mid(1));
}

// The database is missing when the window opens; a key request connects it
// later: the window shows the rows then, and Add works, without a restart.
void TestSetComputer::registryFollowsALateConnect()
{
    // late.db does not exist yet, so the first connect fails and Add reports an error.
    m_folder->writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(m_hms->port()) +
                            "\ncport=1\nconn_type=0\ndatabase=late.db\n");
    m_core = std::make_unique<ServerCore>();
    m_core->loadSettings();
    QVERIFY(!Awaited(m_core->connectDatabase(), "m_core->connectDatabase()"));
    m_window = std::make_unique<TForm_setcomputer>(m_core.get(), nullptr);
    m_window->show();
    m_window->B_new->click();
    QCOMPARE(m_window->statusText(), QStringLiteral("Add New Record Error"));

    // The file appears only now, after the failed connect and with the window already open.
    QVERIFY(QFile::copy(m_folder->filePath(QStringLiteral("site.db")), m_folder->filePath(QStringLiteral("late.db"))));
    m_core->activateLink();
    QVERIFY(m_hms->waitForLinkOf(*m_core));
    m_hms->send(Frame("KR|WS1|KC2|G#1|"));
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->units().contains(Frame("KA|WS1|KC2|G#1|ASOK|CTOK|")), 10000);
    // The grid fills with the two seeded rows without the window being reopened, and the id box
    // shows the first row's id.
    QTRY_COMPARE_WITH_TIMEOUT(m_window->DBGrid1->model()->rowCount(), 2, 5000);
    QCOMPARE(m_window->ComboBox1->currentText(), QStringLiteral("1"));
    // Add now works, and the saved third row shows at once in the grid.
    m_window->B_new->click();
    QCOMPARE(m_window->statusText(), QStringLiteral("Add New Record!"));
    m_window->ComboBox1->setCurrentText(QStringLiteral("3"));
    m_window->ComboBox2->setCurrentText(QStringLiteral("frontdesk-3"));
    m_window->B_save->click();
    QCOMPARE(m_window->statusText(), QStringLiteral("Save Record"));
    QCOMPARE(m_window->DBGrid1->model()->rowCount(), 3);
}

QTEST_MAIN(TestSetComputer)
#include "tst_setcomputer.moc"
