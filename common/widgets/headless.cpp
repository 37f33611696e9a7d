/*
 * Picks the offscreen platform only when no display variable is set and no platform was chosen.
 */
#include "common/widgets/headless.h"

#include <QByteArray>
#include <QtGlobal>

void UseOffscreenWithoutDisplay()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
}
