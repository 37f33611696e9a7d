// Key messages from the interface server: the listener, who may send, and
// the rows they become.
#include "Unit1.h"

#include "allowlist.h"
#include "displaytext.h"
#include "linkrecord.h"
#include "recordreader.h"
#include "servicepublisher.h"

#include <QListWidget>
#include <QTcpServer>
#include <QTcpSocket>

bool TForm1::IsAllowedPeer(const QHostAddress &address) const { return m_allow->allows(address); }

bool TForm1::OpenListener(int port)
{
    SServer->close();
    for (QTcpSocket *peer : SServer->findChildren<QTcpSocket *>())
        peer->abort(), peer->deleteLater();
    if (port < 0 || port > 65535)
        return false;
    if (!SServer->listen(QHostAddress::Any, quint16(port)))
        return false;
    // The interface server's registry finds this computer by its announcement.
    m_publisher->publish(ComputerName, SServer->serverPort());
    return true;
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
        auto *reader = new RecordReader(peer, peer, RecordSplitter::Start::Anywhere,
                                        QStringLiteral("key messages from %1").arg(peer->peerAddress().toString()));
        connect(reader, &RecordReader::record, this, &TForm1::SServerClientRead);
    }
}

void TForm1::SServerClientRead(const QByteArray &text)
{
    const QByteArray trimmed = Link::TrimControls(text);
    try {
        StoreMessage(trimmed);
    } catch (const std::exception &) {
        AddHistoryLine(QStringLiteral("Not stored (database error): ") + DisplayLine(trimmed));
        return;
    }
    AddHistoryLine(DisplayLine(trimmed));
}

void TForm1::AddHistoryLine(const QString &text)
{
    HistoryListBox->addItem(text);
    HistoryListBox->setCurrentRow(HistoryListBox->count() - 1);
    HistoryListBox->scrollToItem(HistoryListBox->currentItem());
}
