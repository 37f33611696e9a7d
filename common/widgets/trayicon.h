#pragma once

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

class QMenu;

// The tray presence of a program: an icon that shows two 16 x 16 frames in
// turn, one step a second, with a hint and an optional menu. A click on it
// asks for the main window. Where the desktop has no tray, nothing is shown
// and the program goes on as it would with one. A tray that appears later
// (a panel that starts after the program) gets the icon within two seconds;
// one that goes away is reported, so that a window hidden in it can come
// back.
class TrayIcon : public QObject
{
    Q_OBJECT
public:
    TrayIcon(const QString &hint, const QColor &colour, QObject *parent = nullptr);

    void setMenu(QMenu *menu) { m_icon.setContextMenu(menu); }
    static bool available() { return QSystemTrayIcon::isSystemTrayAvailable(); }
    // Whether the icon is in a tray now (looked at anew).
    bool shown();
    QString hint() const { return m_icon.toolTip(); }
    int frame() const { return m_frame; }

Q_SIGNALS:
    void clicked();
    // The desktop's tray went away: the icon is gone with it.
    void trayLost();

private:
    void step();
    void watchTray();

    QSystemTrayIcon m_icon;
    QIcon m_frames[2];
    QTimer m_animation;
    QTimer m_trayWatch;
    int m_frame = 1; // the animation starts at the second frame
};
