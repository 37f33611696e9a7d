// The client window itself: its controls, places and captions, the tray.
#include "client/Unit1.h"

#include "common/widgets/bringtofront.h"
#include "client/core/cardloop.h"
#include "common/displaytext.h"
#include "client/core/issueclient.h"
#include "client/encoderlibrary.h"
#include "common/widgets/messagebox.h"
#include "common/widgets/statuspanels.h"
#include "common/teardown.h"
#include "common/widgets/trayicon.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

// The widgets are built first because every connection below names one of them. The history timer
// is single-shot with a 100 ms interval, so lines arriving in a burst reach the list box together
// in one batch.
TForm1::TForm1(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("TForm1"));
    BuildWindow();
    core = new IssueClient(EncoderLibraryPort(), this);
    m_historyFlush = new QTimer(this);
    m_historyFlush->setSingleShot(true);
    m_historyFlush->setInterval(100);
    connect(m_historyFlush, &QTimer::timeout, this, &TForm1::FlushHistory);

    CoolTrayIcon1 = new TrayIcon(QStringLiteral("Vantor Client"), QColor(0x2e, 0x7d, 0x32), this);
    connect(CoolTrayIcon1, &TrayIcon::clicked, this, &TForm1::BringToFront);
    // Hidden in a tray that went away, the window comes back minimised.
    connect(CoolTrayIcon1, &TrayIcon::trayLost, this, [this] {
        if (isHidden())
            showMinimized();
    });

    CardLoop *loop = core->cardLoop();
    connect(core, &IssueClient::historyLine, this, &TForm1::AddHistoryLine);
    connect(loop, &CardLoop::cardShown, this, &TForm1::ShowCard);
    connect(loop, &CardLoop::cardRemoved, this, [this] {
        // Removing the card empties the room, card number, check-in and check-out boxes. The port
        // box, Edit2, keeps its text.
        for (QLineEdit *box : {Edit1, Edit3, Edit8, Edit9})
            box->clear();
    });
    connect(loop, &CardLoop::status, StatusPanel1, &QLabel::setText);
    // The finish step after a close request hides the window again (unless
    // Exit was pressed).
    connect(loop, &CardLoop::stoppedAtFinish, this, [this] { close(); });
    // The first panel: how many messages wait for a card.
    connect(core, &IssueClient::waitingMessages, this, [this](qint64 count) {
        StatusPanel0->setText(QStringLiteral("Waiting for a card: %1").arg(count));
    });
    connect(core, &IssueClient::databaseFailed, this, [this](const QString &error) {
        MessageBox::error(this, QStringLiteral("Client Database Connect Error!") + QLatin1Char('\n') + error);
    });
    connect(core, &IssueClient::listenerFailed, this,
            [this] { MessageBox::error(this, QStringLiteral("Socket Error!")); });

    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    // Clear Message and Clear Receive both run Button3Click, so the two buttons do the same thing.
    connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
    connect(Button4, &QPushButton::clicked, this, [this] { Button3Click(); });
    connect(BRead, &QPushButton::clicked, this, &TForm1::BReadClick);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
}

TForm1::~TForm1()
{
    DisconnectOwned(this);
}

void TForm1::ShowCard(const QByteArray &room, const QByteArray &number, const QByteArray &checkIn,
                      const QByteArray &checkOut)
{
    Edit1->setText(DisplayText(room));
    Edit3->setText(DisplayText(number));
    Edit8->setText(DisplayText(checkIn));
    Edit9->setText(DisplayText(checkOut));
}

// Each tick of the timer is handed straight to the card loop's own coroutine, and its task is
// returned unchanged.
QCoro::Task<> TForm1::Timer1Timer() { return core->cardLoop()->tick(); }

void TForm1::AddHistoryLine(const QString &text)
{
    // Lines are queued instead of added at once. The queue holds at most MaxHistoryLines, dropping
    // the oldest, because any more would be trimmed from the list box right after the flush
    // anyway.
    m_pendingHistory << text;
    if (m_pendingHistory.size() > MaxHistoryLines) // older ones would go at once
        m_pendingHistory.removeFirst();
    // The timer starts only if it is idle, so a burst is flushed 100 ms after its first line, not
    // after its last.
    if (!m_historyFlush->isActive())
        m_historyFlush->start();
}

void TForm1::FlushHistory()
{
    // Stopping the timer first means a direct call flushes now and leaves no pending timeout
    // behind it.
    m_historyFlush->stop();
    if (m_pendingHistory.isEmpty())
        return;
    // std::exchange empties the queue while its lines are handed to the list box. Example: a full
    // box that receives 5 lines has an excess of 5, so rows 0 to 4 are taken. takeItem detaches
    // each item from the box, which is why it is deleted here.
    HistoryListBox->addItems(std::exchange(m_pendingHistory, {}));
    // A front-desk client runs for months: the oldest lines go.
    const int excess = HistoryListBox->count() - MaxHistoryLines;
    for (int i = 0; i < excess; ++i)
        delete HistoryListBox->takeItem(0);
    // The newest line is selected and scrolled into view, so the last text received is always
    // visible.
    HistoryListBox->setCurrentRow(HistoryListBox->count() - 1);
    HistoryListBox->scrollToItem(HistoryListBox->currentItem());
}

void TForm1::BuildWindow()
{
    setWindowTitle(QStringLiteral("Vantor Client"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setGeometry(295, 36, 730, 682);
    // The window size is fixed at 730×682 to match the absolute geometries below; no layout
    // manages these controls.
    setFixedSize(730, 682);
    auto *form = new QWidget(this);
    setCentralWidget(form);

    const auto label = [form](const QString &text, int x, int y) {
        auto *l = new QLabel(text, form);
        l->move(x, y);
        return l;
    };
    const auto edit = [form](int x, int y, bool enabled) {
        auto *e = new QLineEdit(form);
        e->setGeometry(x, y, 121, 21);
        e->setEnabled(enabled);
        QFont f = e->font();
        f.setPixelSize(13);
        e->setFont(f);
        return e;
    };
    const auto button = [form](const QString &caption, QRect geometry) {
        auto *b = new QPushButton(caption, form);
        b->setGeometry(geometry);
        return b;
    };

    Label9 = label(QStringLiteral("Receive Info"), 8, 8);
    HistoryListBox = new QListWidget(form);
    HistoryListBox->setGeometry(8, 32, 681, 465);
    QFont mono(QStringLiteral("Courier New"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(13);
    HistoryListBox->setFont(mono);
    HistoryListBox->setUniformItemSizes(true);
    HistoryListBox->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    label(QStringLiteral("Room No"), 16, 515);
    Edit1 = edit(96, 512, true);
    label(QStringLiteral("Card No"), 248, 515);
    Edit3 = edit(328, 512, false);
    label(QStringLiteral("Check In"), 16, 547);
    Edit8 = edit(96, 544, false);
    label(QStringLiteral("Check Out"), 248, 547);
    Edit9 = edit(328, 544, false);
    label(QStringLiteral("Port"), 16, 579);
    Edit2 = edit(96, 576, false);

    Button1 = button(QStringLiteral("Set Port"), {272, 576, 97, 33});
    Button3 = button(QStringLiteral("Clear Message"), {384, 576, 97, 33});
    Button4 = button(QStringLiteral("Clear Receive"), {504, 512, 81, 97});
    Button2 = button(QStringLiteral("Exit"), {600, 512, 81, 97});
    // Read Card is built hidden and without geometry. Its click is still connected to BReadClick
    // in the constructor.
    BRead = button(QStringLiteral("Read Card"), {});
    BRead->setVisible(false);

    const StatusPanels panels = AddStatusPanels(this, 300, 50);
    StatusPanel0 = panels.first;
    StatusPanel1 = panels.last;
}

QString TForm1::statusPanelText(int panel) const
{
    // Any panel number other than 0 returns the second panel's text.
    return (panel == 0 ? StatusPanel0 : StatusPanel1)->text();
}

void TForm1::BringToFront() { ::BringToFront(this); }

void TForm1::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    FormShow();
}

// This runs on every show event, so the card loop is asked to start again each time the window
// comes back from the tray.
void TForm1::FormShow() { core->cardLoop()->start(); }

void TForm1::ShowAtStart(bool inTray)
{
    // When the client starts in the tray, the window is never shown, so showEvent does not fire.
    // FormShow is therefore called directly to start the card loop. If no tray icon is shown, the
    // window is minimised instead so it stays reachable.
    if (!inTray) {
        show();
        return;
    }
    FormShow();
    if (!CoolTrayIcon1->shown())
        showMinimized();
}

void TForm1::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // Minimised, the window lives on as the tray icon only.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && CoolTrayIcon1->shown())
        QTimer::singleShot(0, this, &QWidget::hide);
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // Every close, Exit's included, marks the request and asks the card loop to stop at its finish
    // step. The loop's stoppedAtFinish then calls close() again, and for a close without Exit that
    // second call simply hides the window once more.
    CloseRequested = true;
    core->cardLoop()->setStopAtFinish(true);
    if (!ExitPressed) {
        // Only Exit ends the client: any other close hides it to the tray.
        event->ignore();
        hide();
        return;
    }
    // Only a close that follows Exit is accepted and goes on to FormClose.
    event->accept();
    FormClose();
}
