/*
 * Draws two card frames and swaps them every second. A two-second check shows the icon once a tray
 * exists, and it hides the icon and reports the loss when the tray goes.
 */
#include "common/widgets/trayicon.h"

#include <QPainter>
#include <QPixmap>

namespace {

// A key card seen from the front; the second frame shows its stripe lit.
QIcon cardFrame(const QColor &colour, bool lit)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(colour.darker(150));
    p.setBrush(colour);
    // Half-pixel offsets put the one-pixel outline on whole pixels.
    p.drawRoundedRect(QRectF(0.5, 2.5, 15, 11), 2, 2);
    // The stripe differs between frames: yellow when lit, a darker shade of the colour when not.
    p.fillRect(QRectF(1, 5, 14, 2.5), lit ? QColor(Qt::yellow) : colour.darker(180));
    p.fillRect(QRectF(3, 10, 5, 1.5), Qt::white);
    return QIcon(pixmap);
}

} // namespace

TrayIcon::TrayIcon(const QString &hint, const QColor &colour, QObject *parent) : QObject(parent)
{
    m_frames[0] = cardFrame(colour, false);
    m_frames[1] = cardFrame(colour, true);
    m_icon.setToolTip(hint);
    // The frame counter starts at 1, so the lit frame shows first and the first step shows the
    // plain one.
    m_icon.setIcon(m_frames[m_frame]);
    connect(&m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick)
            Q_EMIT clicked();
    });
    connect(&m_animation, &QTimer::timeout, this, &TrayIcon::step);
    m_animation.start(1000);
    connect(&m_trayWatch, &QTimer::timeout, this, &TrayIcon::watchTray);
    m_trayWatch.start(2000);
    // Checked at once, so a tray that is already there gets the icon without the two-second wait.
    watchTray();
}

bool TrayIcon::shown()
{
    watchTray();
    return m_icon.isVisible();
}

void TrayIcon::watchTray()
{
    const bool tray = available();
    if (tray && !m_icon.isVisible()) {
        m_icon.show();
    } else if (!tray && m_icon.isVisible()) {
        m_icon.hide();
        // The icon is hidden first, so a lost tray is reported once until it shows again.
        Q_EMIT trayLost();
    }
}

void TrayIcon::step()
{
    // Flips between 0 and 1.
    m_frame = 1 - m_frame;
    m_icon.setIcon(m_frames[m_frame]);
}
