// The main window itself: its controls, their places and captions.
#include "f_stock_server.h"

#include "recordreader.h"
#include "allowlist.h"
#include "bringtofront.h"
#include "outgoinglink.h"
#include "profilelog.h"
#include "teardown.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QScreen>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlQueryModel>
#include <QStatusBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

// Captions are right-aligned and vertically centred so that they line up against the edit box to
// their right.
QLabel *label(QWidget *parent, const QString &text, QRect geometry)
{
    auto *l = new QLabel(text, parent);
    l->setGeometry(geometry);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
}

QLineEdit *edit(QWidget *parent, const QString &text, QRect geometry)
{
    auto *e = new QLineEdit(text, parent);
    e->setGeometry(geometry);
    return e;
}

QPushButton *button(QWidget *parent, const QString &caption, QRect geometry)
{
    auto *b = new QPushButton(caption, parent);
    b->setGeometry(geometry);
    return b;
}

} // namespace

// Both control builders run before any connect below, because the connects use the button and edit
// pointers they set.
TForm_server::TForm_server(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("TForm_server"));
    BuildWindow();
    BuildHiddenControls();

    m_link = new OutgoingLink(this);
    fclient = m_link->socket();
    // The HMS link socket is owned by `m_link`; the reader splits what arrives on it into records
    // (RecordSplitter::Start::AtStx) and emits one `record` signal per record.
    m_linkReader = new RecordReader(fclient, this, RecordSplitter::Start::AtStx, QStringLiteral("HMS link"));
    SServer = new QTcpServer(this);
    m_inboundAllow = new AllowList(this);
    // Each new inbound connection is taken up by AcceptInboundPeers.
    connect(SServer, &QTcpServer::newConnection, this, &TForm_server::AcceptInboundPeers);
    // A second outgoing link whose socket, `SClient`, carries the relay to the workstation.
    m_relay = new OutgoingLink(this);
    SClient = m_relay->socket();
    // SClientError: errors of the workstation connection are silenced.
    connect(SClient, &QTcpSocket::readyRead, this, [this] { SClientRead(); });
    Timer2 = new QTimer(this);
    Timer2->setInterval(6000);
    // Single-shot with zero delay: it fires on the next turn of the event loop, after the records
    // at hand are handled.
    m_statusFlush = new QTimer(this);
    m_statusFlush->setSingleShot(true);
    m_statusFlush->setInterval(0);
    connect(m_statusFlush, &QTimer::timeout, this, [this] {
        // All lines waiting so far go in one append, so the memo is redrawn once per batch and not
        // once per line.
        MmStatus->appendPlainText(m_pendingStatusLines.join(QLatin1Char('\n')));
        m_pendingStatusLines.clear();
    });
    // The window's address, in hex, makes the connection name unique to this window, so two
    // windows never share one QSqlDatabase connection.
    m_connName = QStringLiteral("ifserver-%1").arg(quintptr(this), 0, 16);
    // Stays empty until the database connects and connAfterConnect fills it.
    Q_computer = new QSqlQueryModel(this);

    connect(m_linkReader, &RecordReader::record, this,
            [this](const QByteArray &text) { fclientRead(text); });
    connect(fclient, &QTcpSocket::errorOccurred, this, [this] { fclientError(); });
    connect(fclient, &QTcpSocket::disconnected, this, [this] { fclientDisconnect(); });
    // A connect that takes too long has failed, like any other error.
    connect(m_link, &OutgoingLink::connectTimedOut, this, [this] { fclientError(); });
    connect(Timer2, &QTimer::timeout, this, [this] { Timer2Timer(); });

    connect(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn2Click(); });
    connect(BitBtn3, &QPushButton::clicked, this, &TForm_server::BitBtn3Click);
    connect(Button6, &QPushButton::clicked, this, [this] { Button6Click(); });
    connect(Button7, &QPushButton::clicked, this, &TForm_server::Button7Click);
    connect(Button8, &QPushButton::clicked, this, &TForm_server::Button8Click);
    connect(Button9, &QPushButton::clicked, this, &TForm_server::Button9Click);
    connect(Button10, &QPushButton::clicked, this, &TForm_server::Button10Click);
    connect(Button12, &QPushButton::clicked, this, [this] { Button12Click(); });
    // Pairs each manual answer button with the edit box that holds its answer text.
    const std::pair<QPushButton *, QLineEdit *> manualAnswers[] = {
        {Button11, Edit10}, {Button2, Edit11}, {Button3, Edit12}, {Button4, Edit13}, {Button5, Edit14}};
    for (const auto &[button, answer] : manualAnswers)
        connect(button, &QPushButton::clicked, this, [this, answer] { SendManualAnswer(answer); });
}

TForm_server::~TForm_server()
{
    DisconnectOwned(this);
    // The listener's peers go first, while the state kept for them exists.
    delete SServer;
    // The model and the prepared statement are released before the connection is removed, because
    // removeDatabase expects no query to use the connection any more.
    CloseLogs();
    Q_computer->clear();
    Q_message.reset();
    if (QSqlDatabase::contains(m_connName)) {
        // The `false` argument fetches the connection without opening it, so a closed one is only
        // removed.
        QSqlDatabase::database(m_connName, false).close();
        QSqlDatabase::removeDatabase(m_connName);
    }
}

void TForm_server::BuildWindow()
{
    setWindowTitle(QStringLiteral("Vantor Interface Server"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // The window cannot be resized, so the fixed geometries below always fit.
    setFixedSize(479, 611);
    // With no primary screen the window keeps its default place.
    if (const QScreen *screen = QGuiApplication::primaryScreen()) // centred when first shown
        move(screen->availableGeometry().center() - rect().center());

    auto *form = new QWidget(this);
    setCentralWidget(form);

    // The four setting labels of the first two rows use a 9-point Song face.
    QFont song(QStringLiteral("Noto Serif CJK SC"), 9);
    Label8 = label(form, QStringLiteral("Vantor Port:"), {8, 11, 121, 13});
    Edit7 = edit(form, QStringLiteral("55555"), {134, 7, 75, 21});
    Label9 = label(form, QStringLiteral("Vantor Server:"), {216, 11, 97, 13});
    Edit8 = edit(form, QStringLiteral("localhost"), {318, 7, 131, 21});
    Label10 = label(form, QStringLiteral("Door Lock Com:"), {8, 43, 121, 13});
    Edit9 = edit(form, QStringLiteral("3"), {134, 39, 75, 21});
    Label2 = label(form, QStringLiteral("DoorLock Port:"), {216, 43, 97, 13});
    Edit3 = edit(form, QStringLiteral("1058"), {318, 39, 131, 21});
    // Only these four labels get the 9-point face; Label17 keeps the default font.
    for (QLabel *l : {Label8, Label9, Label10, Label2})
        l->setFont(song);
    Label17 = label(form, QStringLiteral("MDB Files"), {8, 72, 116, 20});
    Edit1 = edit(form, QStringLiteral("server.mdb"), {134, 71, 315, 21});

    CheckBox6 = new QCheckBox(QStringLiteral("Display Receive Info"), form);
    CheckBox6->setGeometry(16, 104, 433, 25);
    // Received texts are shown from the start.
    CheckBox6->setChecked(true);

    MmStatus = new QPlainTextEdit(form);
    MmStatus->setGeometry(16, 144, 433, 337);
    // Both scroll bars are off, so the memo shows only the lines that fit in its area.
    MmStatus->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    MmStatus->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    BitBtn2 = button(form, QStringLiteral("OK"), {48, 496, 81, 41});
    BitBtn1 = button(form, QStringLiteral("Add Client Computer"), {176, 496, 121, 41});
    BitBtn3 = button(form, QStringLiteral("Exit"), {344, 496, 81, 41});

    StatusPanel0 = new QLabel(this);
    // Panel 0 keeps a fixed width; the stretch factor 1 on panel 1 gives it the rest of the bar.
    StatusPanel0->setFixedWidth(250);
    // The last panel reaches to the right edge, as status bars do.
    StatusPanel1 = new QLabel(this);
    StatusPanel1->setMinimumWidth(150);
    statusBar()->addWidget(StatusPanel0);
    statusBar()->addWidget(StatusPanel1, 1);
    statusBar()->setSizeGripEnabled(false);
}

void TForm_server::BuildHiddenControls()
{
    // Never visible: fixed settings of the window and commands for tests.
    auto *hidden = new QWidget(centralWidget());
    // Children of a hidden widget are never drawn, yet their values and commands can still be read
    // and triggered.
    hidden->setVisible(false);

    // Empty geometries are enough because these controls are never shown.
    Edit2 = edit(hidden, QStringLiteral("1122"), {});
    Edit4 = edit(hidden, QStringLiteral("local"), {});
    Edit5 = edit(hidden, QStringLiteral("sa"), {});
    Edit6 = edit(hidden, QString(), {});
    Edit6->setEchoMode(QLineEdit::Password);
    Memo1 = new QPlainTextEdit(hidden);

    Button8 = button(hidden, QStringLiteral("ENQ"), {});
    Button9 = button(hidden, QStringLiteral("ACK"), {});
    Button10 = button(hidden, QStringLiteral("NAK"), {});
    Button6 = button(hidden, QStringLiteral("LS"), {});
    Button7 = button(hidden, QStringLiteral("LS"), {});
    Button12 = button(hidden, QStringLiteral("LE"), {});

    const auto answerSwitch = [hidden](const QString &caption, bool on) {
        auto *box = new QCheckBox(caption, hidden);
        box->setChecked(on);
        return box;
    };
    // Of the five answer switches, only the first starts checked.
    CheckBox1 = answerSwitch(QStringLiteral("ASOK"), true);
    CheckBox2 = answerSwitch(QStringLiteral("ASTI"), false);
    CheckBox3 = answerSwitch(QStringLiteral("ASNK"), false);
    CheckBox4 = answerSwitch(QStringLiteral("ASEK"), false);
    CheckBox5 = answerSwitch(QStringLiteral("ASES"), false);
    // Each answer text is sent by the button paired with its box in the constructor.
    Edit10 = edit(hidden, QStringLiteral("|ASOK|CTOK|"), {});
    Edit11 = edit(hidden, QStringLiteral("|ASRY|CTTI|"), {});
    Edit12 = edit(hidden, QStringLiteral("|ASRY|CTNK|"), {});
    Edit13 = edit(hidden, QStringLiteral("|ASRY|CTEK|"), {});
    Edit14 = edit(hidden, QStringLiteral("|ASRY|CTES|"), {});
    Button11 = button(hidden, QStringLiteral("发送数据8"), {});
    Button2 = button(hidden, QStringLiteral("发送数据8"), {});
    Button3 = button(hidden, QStringLiteral("发送数据8"), {});
    Button4 = button(hidden, QStringLiteral("发送数据8"), {});
    Button5 = button(hidden, QStringLiteral("发送数据8"), {});
}

QString TForm_server::statusPanelText(int panel) const
{
    // Any panel number other than 0 gives panel 1, so 5 reads panel 1.
    return (panel == 0 ? StatusPanel0 : StatusPanel1)->text();
}

void TForm_server::SetStatusPanel(int panel, const QString &text)
{
    (panel == 0 ? StatusPanel0 : StatusPanel1)->setText(text);
}

void TForm_server::BringToFront() { ::BringToFront(this); }

void TForm_server::BitBtn3Click()
{
    // Stopping the reconnect timer first keeps the link from being reopened while the close
    // handling runs.
    Timer2->stop();
    exitRequested = true;
    close(); // the link end goes out, then the program ends
}

void TForm_server::closeEvent(QCloseEvent *event)
{
    // Set once the close handling is done; the next close request is then accepted.
    if (m_mayClose) {
        event->accept();
        return;
    }
    // The link end handshake waits for the HMS without blocking the event
    // loop; the window closes when it is done.
    event->ignore();
    // Extra close requests that arrive while the handling runs are ignored, so FormClose starts
    // only once.
    if (!m_closing) {
        m_closing = true;
        FormClose();
    }
}
