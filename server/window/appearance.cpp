#include "server/window/appearance.h"


#include <QFile>
#include <QWidget>

QFont WindowFont() { return QFont(QStringLiteral("Noto Sans CJK SC"), 8); }

QFont SongFont() { return QFont(QStringLiteral("Noto Serif CJK SC"), 9); }

// The style sheet is a resource of a static library: it is linked in only
// when something names it.
static void initSkinResource() { Q_INIT_RESOURCE(skin); }

void ApplySkin(QWidget *window, ServerEdition edition)
{
    window->setFont(WindowFont());
    if (edition == ServerEdition::Plain)
        return;
    initSkinResource();
    QFile sheet(QStringLiteral(":/skin/skin.qss"));
    if (sheet.open(QIODevice::ReadOnly))
        window->setStyleSheet(QString::fromUtf8(sheet.readAll()));
}
