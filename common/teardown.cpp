/*
 * Cuts every connection from each descendant of the owner to the owner.
 */
#include "common/teardown.h"

#include <QObject>

void DisconnectOwned(QObject *owner)
{
    const QList<QObject *> owned = owner->findChildren<QObject *>();
    for (QObject *child : owned)
        QObject::disconnect(child, nullptr, owner, nullptr);
}
