#pragma once

#include <QObject>
#include <QTimer>

class OutgoingLink;
class QTcpSocket;
class RecordReader;

// The TCP link to the HMS: activation towards a host and port, the records
// read from it (cut by the record splitter), and the reconnect timer that
// activates it again every 6 s (Timer2 and its Timer2Timer)
// until a session is under way again. The session itself (what a record
// means, the LS answer, the link end) is the core's.
class HmsLink : public QObject
{
    Q_OBJECT
public:
    // The period of the reconnect timer.
    static constexpr int ReconnectMs = 6000;
    // The bytes read ahead from the link.
    static constexpr qint64 ReadBuffer = 64 * 1024;

    explicit HmsLink(QObject *parent = nullptr);

    // Points the link at host:port and starts connecting when it is down.
    // A connected link is never re-targeted: throws Failure when it is
    // connected to another host or port.
    void activate(const QString &host, int port);
    // Writes the bytes at once; false (nothing sent) when the link is down.
    bool send(const QByteArray &bytes);
    bool isUp() const;
    // The link's socket, for what must see it (its state in tests).
    const QTcpSocket *socket() const;

    // The reconnect timer. A running timer keeps its period when started
    // again; `holdReconnects` stops it and keeps it stopped until
    // `allowReconnects` (the close handling after Exit).
    void startReconnecting();
    void stopReconnecting();
    bool isReconnecting() const { return m_reconnect.isActive(); }
    void holdReconnects();
    bool reconnectsHeld() const { return m_held; }

    // Stops reading (what the HMS sends waits in the connection), or reads again.
    void setReadPaused(bool paused);
    // Bytes of an old connection are no record.
    void forgetPartialRecord();

Q_SIGNALS:
    // One complete record (or lone control byte) as read.
    void record(const QByteArray &bytes);
    // The link came up or went down.
    void upChanged(bool up);
    // A connect failed or timed out, or the link broke.
    void failed();
    // The HMS closed the link.
    void closedByPeer();
    // A tick of the reconnect timer.
    void reconnectTick();

private:
    OutgoingLink *m_link;
    RecordReader *m_reader;
    QTimer m_reconnect;
    bool m_up = false;
    bool m_held = false;
};
