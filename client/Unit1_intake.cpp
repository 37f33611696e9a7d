// Key messages from the interface server: the listener, who may send, and
// the rows they become.
#include "Unit1.h"

#include "displaytext.h"
#include "linkrecord.h"
#include "recordreader.h"

#include <QHostInfo>
#include <QListWidget>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

QHostAddress normalised(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

} // namespace

void TForm1::ResolveAllowList()
{
    m_allowed.clear();
    for (const QString &host : std::as_const(settings.allow)) {
        const QHostAddress literal(host);
        if (!literal.isNull()) {
            m_allowed.insert(normalised(literal));
            continue;
        }
        // Names are looked up without blocking the window; a peer that
        // connects before the answer is refused.
        QHostInfo::lookupHost(host, this, [this](const QHostInfo &info) {
            for (const QHostAddress &address : info.addresses())
                m_allowed.insert(normalised(address));
        });
    }
}

bool TForm1::IsAllowedPeer(const QHostAddress &address) const
{
    const QHostAddress peer = normalised(address);
    if (!settings.allow.isEmpty())
        return m_allowed.contains(peer);
    // Without a list, only this computer may send.
    if (peer.isLoopback())
        return true;
    for (const QHostAddress &own : QNetworkInterface::allAddresses()) {
        if (normalised(own) == peer)
            return true;
    }
    return false;
}

bool TForm1::OpenListener(int port)
{
    SServer->close();
    for (QTcpSocket *peer : SServer->findChildren<QTcpSocket *>())
        peer->abort(), peer->deleteLater();
    if (port < 0 || port > 65535)
        return false;
    return SServer->listen(QHostAddress::Any, quint16(port));
}

void TForm1::AcceptPeers()
{
    while (QTcpSocket *peer = SServer->nextPendingConnection()) {
        if (!IsAllowedPeer(peer->peerAddress())) {
            // Anyone else on the network could make the encoder cut keys.
            peer->abort();
            peer->deleteLater();
            continue;
        }
        connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
        // SServerClientError: errors of a peer are silenced.
        auto *reader = new RecordReader(peer, peer, RecordSplitter::Start::Anywhere);
        connect(reader, &RecordReader::record, this, &TForm1::SServerClientRead);
    }
}

void TForm1::SServerClientRead(const QByteArray &text)
{
    const QByteArray trimmed = Link::TrimControls(text);
    try {
        StoreMessage(trimmed);
    } catch (const std::exception &) {
        AddHistoryLine(QStringLiteral("Not stored (database error): ") + DisplayText(trimmed));
        return;
    }
    AddHistoryLine(DisplayText(trimmed));
}

void TForm1::AddHistoryLine(const QString &text)
{
    HistoryListBox->addItem(text);
    HistoryListBox->setCurrentRow(HistoryListBox->count() - 1);
    HistoryListBox->scrollToItem(HistoryListBox->currentItem());
}
