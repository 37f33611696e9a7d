#pragma once

#include <QHash>
#include <QLoggingCategory>
#include <QString>

// Tells that a peer was refused, once per peer address and minute, not once
// per connection: a peer that tries again and again fills no log.
class RefusalNotice
{
public:
    // `refused`: how the warning begins ("Refused key messages from").
    RefusalNotice(const QLoggingCategory &category, QString refused);

    void tell(const QString &address, const QString &why);

private:
    const QLoggingCategory &m_category;
    QString m_refused;
    QHash<QString, qint64> m_toldAtMs; // per address: when its last refusal was told
};
