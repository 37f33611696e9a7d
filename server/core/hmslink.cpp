#include "server/core/hmslink.h"

#include "common/outgoinglink.h"
#include "common/recordreader.h"

#include <QTcpSocket>

HmsLink::HmsLink(QObject *parent) : QObject(parent)
{
    m_link = new OutgoingLink(this);
    QTcpSocket *socket = m_link->socket();
    socket->setReadBufferSize(ReadBuffer);
    m_reader = new RecordReader(socket, this, RecordSplitter::Start::AtStx, QStringLiteral("HMS link"));
    m_reconnect.setInterval(ReconnectMs);
    connect(m_reader, &RecordReader::record, this, &HmsLink::record);
    connect(socket, &QTcpSocket::errorOccurred, this, &HmsLink::failed);
    // A connect that takes too long has failed, like any other error.
    connect(m_link, &OutgoingLink::connectTimedOut, this, &HmsLink::failed);
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        m_reader->reset();
        Q_EMIT closedByPeer();
    });
    connect(socket, &QTcpSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        const bool up = state == QAbstractSocket::ConnectedState;
        if (up != m_up) {
            m_up = up;
            Q_EMIT upChanged(up);
        }
    });
    connect(&m_reconnect, &QTimer::timeout, this, &HmsLink::reconnectTick);
}

void HmsLink::activate(const QString &host, int port)
{
    if (!isUp())
        m_reader->reset(); // bytes of the old connection are no record
    m_link->activate(host, port);
}

bool HmsLink::send(const QByteArray &bytes) { return m_link->send(bytes); }

bool HmsLink::isUp() const { return m_link->socket()->state() == QAbstractSocket::ConnectedState; }

const QTcpSocket *HmsLink::socket() const { return m_link->socket(); }

void HmsLink::startReconnecting()
{
    if (!m_reconnect.isActive() && !m_held) // a running timer keeps its period
        m_reconnect.start();
}

void HmsLink::stopReconnecting() { m_reconnect.stop(); }

void HmsLink::holdReconnects()
{
    m_held = true;
    m_reconnect.stop();
}

void HmsLink::setReadPaused(bool paused) { m_reader->setPaused(paused); }

void HmsLink::forgetPartialRecord() { m_reader->reset(); }
