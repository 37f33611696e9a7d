/*
 * Produces button icons by kind: ButtonIcon maps a kind to a desktop theme icon name through a
 * fixed table and asks the theme for it, passing a 16×16 picture drawn by painted as the fallback.
 * Both lookups key on the same kind strings, so a kind needs an entry in the table and a branch in
 * painted to have both a theme icon and a drawn one.
 */
#include "server/window/icons.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// Draws the glyph for kind with a 2-pixel round-capped pen on a transparent 16×16 pixmap; a kind
// it does not match comes back fully transparent.
QPixmap painted(const QString &kind)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink(0x2f, 0x4f, 0x6f);
    p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Fills a solid triangle 5 pixels wide, spanning y 3 to 13 with its point at y 8, pointing
    // left or right; x is its left edge.
    const auto triangle = [&](bool left, qreal x) {
        QPainterPath path;
        if (left) {
            path.moveTo(x + 5, 3);
            path.lineTo(x, 8);
            path.lineTo(x + 5, 13);
        } else {
            path.moveTo(x, 3);
            path.lineTo(x + 5, 8);
            path.lineTo(x, 13);
        }
        path.closeSubpath();
        p.fillPath(path, ink);
    };
    if (kind == QLatin1String("add")) {
        p.drawLine(8, 3, 8, 13);
        p.drawLine(3, 8, 13, 8);
    } else if (kind == QLatin1String("delete")) {
        p.drawLine(3, 8, 13, 8);
    } else if (kind == QLatin1String("edit")) {
        p.drawLine(4, 12, 12, 4);
        p.drawLine(3, 13, 5, 13);
    } else if (kind == QLatin1String("save")) {
        p.drawLine(3, 8, 7, 12);
        p.drawLine(7, 12, 13, 4);
    } else if (kind == QLatin1String("first")) {
        p.drawLine(4, 3, 4, 13);
        triangle(true, 6);
    } else if (kind == QLatin1String("prior")) {
        triangle(true, 5);
    } else if (kind == QLatin1String("next")) {
        triangle(false, 6);
    } else if (kind == QLatin1String("last")) {
        triangle(false, 5);
        p.drawLine(12, 3, 12, 13);
    } else if (kind == QLatin1String("exit")) {
        p.drawLine(4, 4, 12, 12);
        p.drawLine(12, 4, 4, 12);
    } else if (kind == QLatin1String("settings")) {
        p.drawEllipse(QRectF(5, 5, 6, 6));
        // Each pass draws one tick above the circle, then rotates the painter 90 degrees about the
        // centre (8, 8), so the four passes put ticks at top, right, bottom and left.
        for (int i = 0; i < 4; ++i) {
            p.drawLine(QPointF(8, 1.5), QPointF(8, 3.5));
            p.translate(8, 8);
            p.rotate(90);
            p.translate(-8, -8);
        }
    } else if (kind == QLatin1String("about")) {
        p.drawEllipse(QRectF(2, 2, 12, 12));
        p.drawPoint(QPointF(8, 5));
        p.drawLine(QPointF(8, 7.5), QPointF(8, 11));
    } else if (kind == QLatin1String("search")) {
        p.drawEllipse(QRectF(3, 3, 7, 7));
        p.drawLine(10, 10, 13, 13);
    }
    return pixmap;
}

const QHash<QString, QString> &themeNames()
{
    // Built once on the first call and shared by every later call.
    static const QHash<QString, QString> names{
        {QStringLiteral("add"), QStringLiteral("list-add")},
        {QStringLiteral("delete"), QStringLiteral("list-remove")},
        {QStringLiteral("edit"), QStringLiteral("document-edit")},
        {QStringLiteral("save"), QStringLiteral("document-save")},
        {QStringLiteral("first"), QStringLiteral("go-first")},
        {QStringLiteral("prior"), QStringLiteral("go-previous")},
        {QStringLiteral("next"), QStringLiteral("go-next")},
        {QStringLiteral("last"), QStringLiteral("go-last")},
        {QStringLiteral("exit"), QStringLiteral("window-close")},
        {QStringLiteral("search"), QStringLiteral("edit-find")},
        {QStringLiteral("settings"), QStringLiteral("preferences-system")},
        {QStringLiteral("about"), QStringLiteral("help-about")},
    };
    return names;
}

} // namespace

QIcon ButtonIcon(const QString &kind)
{
    // The painted fallback is drawn on every call, whether or not the theme has the icon, because
    // the argument is evaluated before fromTheme runs.
    return QIcon::fromTheme(themeNames().value(kind), QIcon(painted(kind)));
}
