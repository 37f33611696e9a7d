// The main window over its core: what it shows, and its Exit.
#include "server/window/f_stock_server.h"
#include "server/core/servercore.h"
#include "server/core/trafficlog.h"
#include "tests/support/serverfixture.h"
#include "server/window/statusmemo.h"

#include "common/widgets/trayicon.h"

#include <QAction>
#include <QCheckBox>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

using namespace Link;

// init starts every test with a shown form whose core's link to the fake HMS is up. Settings name
// only the HMS address and port.
class TestWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void memoShowsWhatTheCoreReceives();
    void exitButtonClosesWithTheLinkEnd();
    void trayIconAndMenu();
    void trayExitStopsReconnectingAtTheClose();
    void aboutBoxClosesOnlyItself();
    void minimisedWithoutATrayStaysFindable();

private:
    // Reads the lines held by the form's status memo.
    QStringList memoLines() const
    {
        return m_form->MmStatus->lines();
    }
    std::unique_ptr<WorkFolder> m_folder;
    std::unique_ptr<FakeHms> m_hms;
    std::unique_ptr<TForm_server> m_form;
};

void TestWindow::init()
{
    m_folder = std::make_unique<WorkFolder>();
    m_hms = std::make_unique<FakeHms>();
    m_folder->writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(m_hms->port()) + "\n");
    m_form = std::make_unique<TForm_server>();
    // The order is load settings, open logs, show the window, then activate the link.
    m_form->core->loadSettings();
    m_form->core->openLogs();
    m_form->show();
    m_form->core->activateLink();
    QVERIFY(m_hms->waitForLinkOf(*m_form->core));
}

void TestWindow::cleanup()
{
    // The form goes first, before the fake HMS it is linked to.
    m_form.reset();
    m_hms.reset();
    m_folder.reset();
}

void TestWindow::memoShowsWhatTheCoreReceives()
{
    m_hms->send(Frame("XY|seen|"));
    QTRY_COMPARE_WITH_TIMEOUT(memoLines().size(), 1, 3000);
    QVERIFY(memoLines().first().contains(QStringLiteral(":XY|seen|")));
    // "Display Receive Info" off: received texts are handled, not shown.
    m_form->CheckBox6->setChecked(false);
    m_hms->send(Frame("XY|unseen|"));
    // Waiting until both frames are acknowledged proves the second was handled. Three status-line
    // intervals then give any pending memo update time to show.
    QTRY_COMPARE_WITH_TIMEOUT(m_hms->units().size(), 2, 3000); // both acknowledged
    QTest::qWait(3 * TrafficLog::StatusLinesIntervalMs);
    QCOMPARE(memoLines().size(), 1);
    // The memo keeps at most MaxStatusLines lines.
    QCOMPARE(m_form->MmStatus->capacity(), TForm_server::MaxStatusLines);
}

void TestWindow::exitButtonClosesWithTheLinkEnd()
{
    // Reconnecting is started so the test can see Exit stop it.
    m_form->core->startReconnecting();
    // The fake HMS answers the first link end it receives with one of its own. The "answered"
    // marker appended to received makes it answer only once.
    connect(m_hms->link(), &QTcpSocket::readyRead, this, [this] {
        if (m_hms->received.contains("\x02LE|") && !m_hms->received.contains("answered")) {
            m_hms->send(Frame(LinkEndText(QDateTime::currentDateTime())));
            m_hms->received += "answered";
        }
    });
    // The click asks to exit and stops reconnecting at once, but the window only closes after the
    // link end is answered.
    m_form->BitBtn3->click();
    QVERIFY(m_form->core->state().exitRequested);
    QVERIFY(!m_form->core->isReconnecting());
    QVERIFY(m_form->isVisible()); // until the link end is done
    QTRY_VERIFY_WITH_TIMEOUT(!m_form->isVisible(), 10000);
    QVERIFY(m_form->core->state().linkEndAcknowledged);
    QVERIFY(m_hms->received.contains("\x02LE|"));
}

void TestWindow::trayIconAndMenu()
{
    QCOMPARE(m_form->CoolTrayIcon1->hint(), QStringLiteral("网络接口服务器程序"));
    // Checks the tray icon's hint and the frame its animation starts from.
    QCOMPARE(m_form->CoolTrayIcon1->frame(), 1); // the animation starts at the second frame
    const QList<QAction *> items = m_form->PopupMenu1->actions();
    // The menu holds exactly these four actions, in this order; each action except the separator
    // has a 16×16 icon.
    QCOMPARE(items, (QList<QAction *>{m_form->S1, m_form->A1, m_form->N1, m_form->N2}));
    QVERIFY(m_form->N1->isSeparator());
    for (QAction *item : {m_form->S1, m_form->A1, m_form->N2})
        QVERIFY(!item->icon().pixmap(16, 16).isNull());
    // Settings brings the window back, also when it is only behind others.
    m_form->hide();
    // It is triggered once while hidden and once while visible, and both times leaves the window
    // visible.
    m_form->S1->trigger();
    QVERIFY(m_form->isVisible());
    m_form->S1->trigger();
    QVERIFY(m_form->isVisible());
}

void TestWindow::trayExitStopsReconnectingAtTheClose()
{
    m_form->core->startReconnecting();
    // Hidden, as when in the tray; after Exit it stays hidden until the core is closed.
    m_form->hide(); // in the tray: Exit does not show the window first
    m_form->N2->trigger();
    QVERIFY(m_form->core->state().exitRequested);
    QVERIFY(m_form->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(m_form->core->isClosed(), 10000);
    QVERIFY(m_hms->received.contains("\x02LE|"));
    // The close handling stopped it: nothing reconnects after Exit.
    QVERIFY(!m_form->core->isReconnecting());
}

void TestWindow::aboutBoxClosesOnlyItself()
{
    // Because trigger returns before the box appears, the test polls findChild for it.
    m_form->A1->trigger(); // returns at once: the box never blocks a handler
    QMessageBox *box = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((box = m_form->findChild<QMessageBox *>()) && box->isVisible(), 5000);
    QCOMPARE(box->windowTitle(), m_form->AboutTitle());
    QCOMPARE(box->icon(), QMessageBox::Information);
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    // After OK the box is no longer a child of the form, so it was removed, not only hidden, and
    // the form is still visible.
    QTRY_VERIFY_WITH_TIMEOUT(!m_form->findChild<QMessageBox *>(), 5000);
    QVERIFY(m_form->isVisible());
}

void TestWindow::minimisedWithoutATrayStaysFindable()
{
    // The test only makes sense where no tray exists.
    if (TrayIcon::available())
        QSKIP("this desktop has a tray");
    m_form->showMinimized();
    // Gives the window system a moment to minimise the window.
    QTest::qWait(50);
    QVERIFY(m_form->isMinimized());
    QVERIFY(!m_form->isHidden()); // no tray to find it in: an ordinary minimised window
    // Calling the tray click handler directly restores the minimised window.
    m_form->CoolTrayIcon1Click();
    QVERIFY(!m_form->isMinimized() && m_form->isVisible());
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
