// What sets the two editions apart, one row per difference; the test runs
// the edition that TEST_EDITION names ("full" or "plain"; ctest runs both).
// Also: every caption fits its control in both windows.
#include "server/window/f_setcomputer.h"
#include "server/window/f_stock_server.h"
#include "server/core/servercore.h"
#include "tests/support/awaited.h"
#include "tests/support/serverfixture.h"
#include "tests/support/sqlfixture.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

using namespace Link;

namespace {
// Any TEST_EDITION other than "plain", including an unset variable, runs the full edition.
bool plainEdition() { return qgetenv("TEST_EDITION") == "plain"; }
} // namespace

// init gives every test a fresh folder, fake HMS, fake issue computer, SQLite file and main
// window. cleanup tears them all down after each test.
class TestEdition : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void differences_data();
    void differences();
    void captionsFit_data();
    void captionsFit();
    void skinDrawsArrowAndTick();

private:
    QString observe(const QString &difference);
    QByteArray answerTo(const QByteArray &record);

    // These are held by unique_ptr so init can rebuild them for each test and cleanup can destroy
    // them in a chosen order.
    std::unique_ptr<WorkFolder> m_folder;
    std::unique_ptr<FakeHms> m_hms;
    std::unique_ptr<FakeIssueComputer> m_computer;
    std::unique_ptr<TForm_server> m_form;
};

void TestEdition::init()
{
    m_folder = std::make_unique<WorkFolder>();
    m_hms = std::make_unique<FakeHms>();
    m_computer = std::make_unique<FakeIssueComputer>();
    QVERIFY(SqlFixture::CreateSqlite(m_folder->filePath(QStringLiteral("site.db"))));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("setup"));
        db.setDatabaseName(m_folder->filePath(QStringLiteral("site.db")));
        QVERIFY(db.open());
        // There are three registry rows: '1' with an address, '2' with an empty address, and 'A1'.
        // observe sends KC1, KC2 and KCA1 to reach these cases.
        QVERIFY(SqlFixture::Exec(QStringLiteral("setup"),
                                 QStringLiteral("insert into workgroup values('1','127.0.0.1',''),"
                                                "('2','',''),('A1','127.0.0.1','')")));
    }
    // The scope above has ended, so no QSqlDatabase copy still refers to "setup" when it is
    // removed.
    QSqlDatabase::removeDatabase(QStringLiteral("setup"));
    // A database server (here a shared SQLite file), which both editions reach.
    m_folder->writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(m_hms->port()) +
                            "\ncport=" + QByteArray::number(m_computer->port()) +
                            "\nconn_type=1\ndriver=QSQLITE\nInitial Catalog=site.db\ndatabase=server.mdb\n");
    // The edition comes from TEST_EDITION, so one binary checks whichever column of
    // differences_data applies.
    m_form = std::make_unique<TForm_server>(plainEdition() ? ServerEdition::Plain : ServerEdition::Full);
    m_form->show();
    m_form->core->loadSettings();
    QVERIFY(Awaited(m_form->core->connectDatabase(), "m_form->core->connectDatabase()"));
    m_form->core->activateLink();
    QVERIFY(m_hms->waitForLinkOf(*m_form->core));
}

void TestEdition::cleanup()
{
    // Objects are destroyed in reverse order of creation: the form goes first while the fakes it
    // talks to still exist, and the folder goes last.
    m_form.reset();
    m_computer.reset();
    m_hms.reset();
    m_folder.reset();
}

QByteArray TestEdition::answerTo(const QByteArray &record)
{
    const qsizetype before = m_hms->units().size();
    m_hms->send(Frame(record));
    // Each request adds two units, an ACK and a KA. Waiting for both means the last unit is the
    // KA. A timeout returns a text that matches no expected row.
    if (!QTest::qWaitFor([&] { return m_hms->units().size() >= before + 2; }, 5000)) // ACK and KA
        return "no answer";
    // One byte is dropped at the front and two at the end of the last unit, leaving the record
    // text.
    const QByteArray text = m_hms->units().last().mid(1, m_hms->units().last().size() - 3); // the record text
    // For example, "KA|WS1|KC1|G#1|ASOK|CTOK|" gives "ASOK|CTOK|" from just after "|AS" onward,
    // and chopped(1) drops the final "|", leaving "ASOK|CTOK".
    return text.mid(text.indexOf("|AS") + 1).chopped(1);
}

// This turns each difference name into one comparable string. A name it does not know returns a
// text that matches no row.
QString TestEdition::observe(const QString &difference)
{
    TForm_server &form = *m_form;
    if (difference == QLatin1String("database"))
        return form.core->databaseTarget().embedded ? QStringLiteral("file") : QStringLiteral("server");
    // The settings are rewritten with conn_type=0 and reloaded. Per the rows, the full edition
    // then targets the file and the plain edition stays on the server.
    if (difference == QLatin1String("conn_type ignored")) {
        m_folder->writeSettings("conn_type=0\ndatabase=server.mdb\n");
        form.core->loadSettings();
        return form.core->databaseTarget().embedded ? QStringLiteral("file") : QStringLiteral("server");
    }
    if (difference == QLatin1String("pool")) {
        const QByteArray answer = answerTo("KR|WS1|KC1|G#1|");
        // The 200 ms wait gives a connection that the core opens to the issue computer after
        // answering time to be counted.
        QTest::qWait(200);
        return QString::fromLatin1(answer) + QStringLiteral(", connections %1").arg(m_computer->connections);
    }
    if (difference == QLatin1String("KC that is no whole number"))
        return QString::fromLatin1(answerTo("KR|WS1|KCA1|G#2|"));
    if (difference == QLatin1String("empty computer name")) {
        const QByteArray answer = answerTo("KR|WS1|KC2|G#3|"); // before the status bar is read
        return QString::fromLatin1(answer) + QLatin1Char(' ') + form.statusPanelText(1);
    }
    if (difference == QLatin1String("tray menu"))
        return QStringList{form.S1->text(), form.A1->text(), form.N2->text()}.join(QLatin1Char(' '));
    if (difference == QLatin1String("window size"))
        return QStringLiteral("%1x%2").arg(form.width()).arg(form.height());
    if (difference == QLatin1String("skin"))
        return form.styleSheet().isEmpty() ? QStringLiteral("standard look") : QStringLiteral("skin");
    if (difference == QLatin1String("About"))
        return form.AboutTitle();
    return QStringLiteral("unknown difference");
}

void TestEdition::differences_data()
{
    QTest::addColumn<QString>("difference");
    QTest::addColumn<QString>("full");
    QTest::addColumn<QString>("plain");
    // The difference name serves both as the row label and as the first column, which observe
    // dispatches on.
    const auto row = [](const char *difference, const char *full, const char *plain) {
        QTest::addRow("%s", difference) << QString::fromUtf8(difference) << QString::fromUtf8(full)
                                        << QString::fromUtf8(plain);
    };
    row("database", "server", "server");
    row("conn_type ignored", "file", "server");
    row("pool", "ASOK|CTOK, connections 1", "ASOK|CTOK, connections 0");
    // KCA1 has a registry row. The full edition answers ASRY|CTES and the plain edition ASOK|CTOK.
    row("KC that is no whole number", "ASRY|CTES", "ASOK|CTOK");
    row("empty computer name", "ASRY|CTES scs", "ASRY|CTES scs");
    row("tray menu", "设置(&S) 关于(&A) 退出(&Q)", "Set(&S) About(&A) Exit(&Q)");
    row("window size", "479x611", "482x637");
    row("skin", "skin", "standard look");
    row("About", "About the interface server", "About the interface server (plain edition)");
}

void TestEdition::differences()
{
    QFETCH(QString, difference);
    QFETCH(QString, full);
    QFETCH(QString, plain);
    QCOMPARE(observe(difference), plainEdition() ? plain : full);
}

void TestEdition::captionsFit_data()
{
    QTest::addColumn<QString>("window");
    QTest::addRow("main window") << QStringLiteral("main");
    QTest::addRow("registry window") << QStringLiteral("registry");
}

void TestEdition::captionsFit()
{
    // Our fonts are wider than the original's: a caption wider than its
    // control is cut off.
    QFETCH(QString, window);
    // The main window is checked unless the row asks for the registry window.
    QWidget *w = m_form.get();
    std::unique_ptr<TForm_setcomputer> registry;
    if (window == QLatin1String("registry")) {
        registry = std::make_unique<TForm_setcomputer>(m_form->core, m_form.get());
        registry->show();
        w = registry.get();
    }
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QStringList tooWide;
    const QList<QWidget *> controls = w->findChildren<QWidget *>();
    for (QWidget *c : controls) {
        // Hidden controls are skipped, and so are controls whose top-level window is not w.
        if (!c->isVisible() || c->window() != w)
            continue;
        QString text;
        if (auto *label = qobject_cast<QLabel *>(c))
            text = label->text();
        else if (auto *button = qobject_cast<QAbstractButton *>(c))
            text = button->text();
        if (text.isEmpty())
            continue;
        // A control narrower than its size hint cuts its caption off. For example, a hint of 80
        // and a width of 72 adds "needs 80, has 72" to the list.
        if (c->sizeHint().width() > c->width())
            tooWide << QStringLiteral("\"%1\": needs %2, has %3").arg(text).arg(c->sizeHint().width()).arg(c->width());
    }
    QVERIFY2(tooWide.isEmpty(), qPrintable(tooWide.join(QStringLiteral("; "))));
}

namespace {
// Pixels of the area that stand out from most of it (by luminance, against
// the area's median): a drawn arrow or tick, not a border or a flat fill.
int marked(const QImage &grabbed, const QRect &area, int contrast)
{
    // What a person sees: transparent parts of the grab over a white page.
    QImage image(grabbed.size(), QImage::Format_RGB32);
    // A white background plus drawing over it means transparent pixels count as white, not as the
    // zero-valued pixels an uncomposited image would hold.
    image.fill(Qt::white);
    QPainter(&image).drawImage(0, 0, grabbed);
    QList<int> grays;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            grays << qGray(image.pixel(x, y));
    // An empty area, such as a rectangle that lies outside the image after intersection, counts as
    // no marked pixels.
    if (grays.isEmpty())
        return 0;
    QList<int> sorted = grays;
    std::sort(sorted.begin(), sorted.end());
    // Suppose 100 pixels where 90 are white (255) and 10 are black (0). The median is 255, so with
    // contrast 120 the 10 black pixels count.
    const int median = sorted.at(sorted.size() / 2);
    return int(std::count_if(grays.cbegin(), grays.cend(), [&](int g) { return qAbs(g - median) > contrast; }));
}
} // namespace

// The drop-down boxes show their arrow and a checked box its tick, in the
// skin as in the standard look. Screenshots go to screenshots/ beside the
// test program, for people to look at.
void TestEdition::skinDrawsArrowAndTick()
{
    TForm_setcomputer registry(m_form->core, m_form.get());
    registry.show();
    QVERIFY(QTest::qWaitForWindowExposed(&registry));
    registry.ComboBox1->setEnabled(true);
    const QString shots = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    // The screenshot directory is created if missing, so the saves below have a place to write.
    QDir().mkpath(shots);
    const QString edition = plainEdition() ? QStringLiteral("plain") : QStringLiteral("full");
    registry.grab().save(shots + QStringLiteral("/registry-%1.png").arg(edition));
    m_form->grab().save(shots + QStringLiteral("/main-%1.png").arg(edition));

    QComboBox *box = registry.ComboBox1;
    const QImage combo = box->grab().toImage();
    QStyleOptionComboBox comboOption;
    comboOption.initFrom(box);
    // The arrow rectangle is intersected with the grab, so every pixel read in marked stays inside
    // the image.
    const QRect arrow = box->style()->subControlRect(QStyle::CC_ComboBox, &comboOption, QStyle::SC_ComboBoxArrow, box)
                            .intersected(combo.rect());
    const int arrowPixels = marked(combo, arrow, 120);
    // The failing grab is saved before QVERIFY2 returns, because nothing after a failed check
    // runs.
    if (arrowPixels < 6)
        combo.save(shots + QStringLiteral("/combo-%1-failed.png").arg(edition));
    QVERIFY2(arrowPixels >= 6, qPrintable(QStringLiteral("the drop-down box shows no arrow (%1 pixels in %2,%3 %4x%5)")
                                              .arg(arrowPixels).arg(arrow.x()).arg(arrow.y()).arg(arrow.width()).arg(arrow.height())));

    QCheckBox *check = m_form->CheckBox6;
    // CheckBox6 must already be checked, or there would be no tick to find.
    QVERIFY(check->isChecked());
    const QImage image = check->grab().toImage();
    QStyleOptionButton checkOption;
    checkOption.initFrom(check);
    // The indicator is shrunk by 2 pixels on each side to leave out its border, so only pixels
    // inside the box, where the tick is drawn, are counted.
    const QRect indicator = check->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &checkOption, check)
                                .adjusted(2, 2, -2, -2)
                                .intersected(image.rect());
    QVERIFY2(marked(image, indicator, 100) >= 4, "the checked box shows no tick");
}

QTEST_MAIN(TestEdition)
#include "tst_edition.moc"
