#pragma once

#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QStringList>

// The hosts that may connect to a listener: names and addresses from a
// setting, and this computer itself where wanted. Names are looked up without
// blocking; a peer that connects before the answer arrives is refused.
class AllowList : public QObject
{
    Q_OBJECT
public:
    explicit AllowList(QObject *parent = nullptr) : QObject(parent) {}

    // Replaces the list. `thisComputer`: loopback and this computer's own
    // addresses are allowed as well.
    void set(const QStringList &hosts, bool thisComputer);
    bool allows(const QHostAddress &peer) const;

    // Splits a setting's value at commas, semicolons and blanks.
    static QStringList parse(const QString &value);

private:
    QSet<QHostAddress> m_addresses;
    bool m_thisComputer = true;
    int m_generation = 0; // answers for an older list are dropped
};
