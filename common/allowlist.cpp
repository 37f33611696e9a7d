/*
 * Keeps the set of peer addresses that are allowed. set fills it at once from literal addresses,
 * and later from name lookups that do not block. allows checks a peer against the set and, when
 * thisComputer is set, against loopback and the machine's own interfaces.
 */
#include "common/allowlist.h"

#include <QHostInfo>
#include <QNetworkInterface>
#include <QRegularExpression>

namespace {

QHostAddress normalised(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

} // namespace

QStringList AllowList::parse(const QString &value)
{
    return value.split(QRegularExpression(QStringLiteral("[,;\\s]+")), Qt::SkipEmptyParts);
}

void AllowList::set(const QStringList &hosts, bool thisComputer)
{
    m_addresses.clear();
    m_thisComputer = thisComputer;
    // Each call bumps the generation; a lookup started by an earlier call compares the number it
    // captured and drops its answer.
    const int generation = ++m_generation;
    for (const QString &host : hosts) {
        const QHostAddress literal(host);
        if (!literal.isNull()) {
            m_addresses.insert(normalised(literal));
            continue;
        }
        QHostInfo::lookupHost(host, this, [this, generation](const QHostInfo &info) {
            if (generation != m_generation)
                return;
            for (const QHostAddress &address : info.addresses())
                m_addresses.insert(normalised(address));
        });
    }
}

bool AllowList::allows(const QHostAddress &address) const
{
    const QHostAddress peer = normalised(address);
    if (m_addresses.contains(peer))
        return true;
    if (!m_thisComputer)
        return false;
    if (peer.isLoopback())
        return true;
    const auto own = QNetworkInterface::allAddresses();
    return std::any_of(own.begin(), own.end(),
                       [&](const QHostAddress &a) { return normalised(a) == peer; });
}
