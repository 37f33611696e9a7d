// The main window itself: its controls, their places and captions.
#include "server/window/f_stock_server.h"

#include "server/window/appearance.h"
#include "common/widgets/bringtofront.h"
#include "server/window/f_setcomputer.h"
#include "server/core/servercore.h"
#include "server/window/statusmemo.h"
#include "common/widgets/statuspanels.h"
#include "common/teardown.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QScreen>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>

namespace {

// Captions are right-aligned so each one ends beside its box.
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

// The edition is read from the core, so the core must exist before anything calls this.
bool TForm_server::plain() const { return core->edition() == ServerEdition::Plain; }

TForm_server::TForm_server(ServerEdition edition, QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("TForm_server"));
    // The core is made first because BuildWindow, plain() and ApplySkin all read its edition. It
    // is a child of the window.
    core = new ServerCore(this, edition);
    BuildWindow();
    BuildTray();

    // The boxes show the defaults from BuildWindow until the core has loaded the settings.
    connect(core, &ServerCore::settingsLoaded, this, &TForm_server::FillSettingsBoxes);
    connect(core, &ServerCore::receivedLines, this, &TForm_server::ShowLines);
    // Panel 0 goes to the first label, and any other number goes to the second.
    connect(core, &ServerCore::statusPanelChanged, this,
            [this](int panel, const QString &text) { (panel == 0 ? StatusPanel0 : StatusPanel1)->setText(text); });
    // Queued: the core may be done within the close event that started it
    // (no link end to wait for), where a nested close() would be ignored.
    connect(core, &ServerCore::closed, this, [this] { close(); }, Qt::QueuedConnection);
    // The box is already checked in BuildWindow, before this connection, so its starting state is
    // not sent to the core.
    connect(CheckBox6, &QCheckBox::toggled, this, [this](bool on) { core->setShowReceivedTexts(on); });

    // BitBtn2Click is a coroutine; the lambda drops its task, and the coroutine runs past the
    // click.
    connect(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn2Click(); });
    connect(BitBtn3, &QPushButton::clicked, this, &TForm_server::BitBtn3Click);
    connect(BitBtn1, &QPushButton::clicked, this, &TForm_server::BitBtn1Click);
}

TForm_server::~TForm_server()
{
    DisconnectOwned(this);
}

// The caller can await this to know when the core's start-up has finished.
QCoro::Task<> TForm_server::FormCreate()
{
    co_await core->start();
}

void TForm_server::ShowLines(const QStringList &lines)
{
    MmStatus->append(lines);
}

void TForm_server::BuildWindow()
{
    setWindowTitle(QStringLiteral("Vantor Interface Server"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // Each edition has its own fixed size: 482 x 637 for the plain edition and 479 x 611 for the
    // full one.
    setFixedSize(plain() ? QSize(482, 637) : QSize(479, 611));
    ApplySkin(this, core->edition());
    // The window is centred on the primary screen's available area. Without a screen it keeps the
    // default position.
    if (const QScreen *screen = QGuiApplication::primaryScreen()) // centred when first shown
        move(screen->availableGeometry().center() - rect().center());

    auto *form = new QWidget(this);
    setCentralWidget(form);

    // The four setting labels of the first two rows use a 9-point Song face.
    const QFont song = SongFont();
    // These texts stay in place until FillSettingsBoxes replaces them with the loaded settings.
    Label8 = label(form, QStringLiteral("Vantor Port:"), {8, 11, 121, 13});
    Edit7 = edit(form, QStringLiteral("55555"), {134, 7, 75, 21});
    Label9 = label(form, QStringLiteral("Vantor Server:"), {216, 11, 97, 13});
    Edit8 = edit(form, QStringLiteral("localhost"), {318, 7, 131, 21});
    Label10 = label(form, QStringLiteral("Door Lock Com:"), {8, 43, 121, 13});
    Edit9 = edit(form, QStringLiteral("3"), {134, 39, 75, 21});
    Label2 = label(form, QStringLiteral("DoorLock Port:"), {216, 43, 97, 13});
    Edit3 = edit(form, QStringLiteral("1058"), {318, 39, 131, 21});
    for (QLabel *l : {Label8, Label9, Label10, Label2})
        l->setFont(song);
    Label8->setObjectName(QStringLiteral("Label8"));
    Label9->setObjectName(QStringLiteral("Label9"));
    Label10->setObjectName(QStringLiteral("Label10"));
    Label2->setObjectName(QStringLiteral("Label2"));
    Label17 = label(form, QStringLiteral("MDB Files"), {8, 72, 116, 20});
    Edit1 = edit(form, QStringLiteral("server.mdb"), {134, 71, 315, 21});

    CheckBox6 = new QCheckBox(QStringLiteral("Display Receive Info"), form);
    CheckBox6->setGeometry(16, 104, 433, 25);
    CheckBox6->setChecked(true);

    // The memo is capped at MaxStatusLines lines.
    MmStatus = new StatusMemo(MaxStatusLines, form);
    MmStatus->setObjectName(QStringLiteral("MmStatus"));
    MmStatus->setGeometry(16, 144, 433, 337);

    BitBtn2 = button(form, QStringLiteral("OK"), {48, 496, 81, 41});
    BitBtn1 = button(form, QStringLiteral("Add Client Computer"), {176, 496, 121, 41});
    BitBtn3 = button(form, QStringLiteral("Exit"), {344, 496, 81, 41});

    const StatusPanels panels = AddStatusPanels(this, 250, 150);
    StatusPanel0 = panels.first;
    StatusPanel1 = panels.last;
}

QString TForm_server::statusPanelText(int panel) const
{
    // Panel 0 returns the first label, and any other number returns the second.
    return (panel == 0 ? StatusPanel0 : StatusPanel1)->text();
}

void TForm_server::BringToFront() { ::BringToFront(this); }

void TForm_server::BitBtn1Click()
{
    // The registry window is made once and then reused. Raising and activating it brings it
    // forward even when it is already open.
    if (!Form_setcomputer)
        Form_setcomputer = new TForm_setcomputer(core, this);
    Form_setcomputer->show();
    Form_setcomputer->raise();
    Form_setcomputer->activateWindow();
}

void TForm_server::BitBtn3Click()
{
    // The exit request is made before close(), so the close path that follows already knows the
    // program is to end.
    core->requestExit();
    close(); // the link end goes out, then the program ends
}

void TForm_server::closeEvent(QCloseEvent *event)
{
    // On the first close the event is ignored and the core's close starts. When the core emits
    // closed, the queued close() arrives here again, and this time it is accepted.
    if (core->isClosed()) {
        event->accept();
        return;
    }
    // The link end handshake waits for the HMS without blocking the event
    // loop; the window closes when the core is done.
    event->ignore();
    core->close();
}
