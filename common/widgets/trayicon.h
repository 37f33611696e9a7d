#pragma once

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

class QMenu;

// The tray presence of a program: an icon that shows two 16 x 16 frames in
// turn, one step a second, with a hint and an optional menu. A click on it
// asks for the main window. Where the desktop has no tray, nothing is shown
// and the program goes on as it would with one.
class TrayIcon : public QObject
{
    Q_OBJECT
public:
    TrayIcon(const QString &hint, const QColor &colour, QObject *parent = nullptr);

    void setMenu(QMenu *menu) { m_icon.setContextMenu(menu); }
    static bool available() { return QSystemTrayIcon::isSystemTrayAvailable(); }
    QString hint() const { return m_icon.toolTip(); }
    int frame() const { return m_frame; }

Q_SIGNALS:
    void clicked();

private:
    void step();

    QSystemTrayIcon m_icon;
    QIcon m_frames[2];
    QTimer m_animation;
    int m_frame = 1; // the animation starts at the second frame
};
