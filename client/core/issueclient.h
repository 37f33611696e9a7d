#pragma once

#include "client/core/clientsettings.h"
#include "client/core/encoderport.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <memory>
#include <optional>

class QTcpSocket;

class CardLoop;
class KeyMessageListener;
class MessageQueue;

// The issue client without its window: it owns the key message listener,
// the queue of waiting messages, the encoder and the card loop, and wires
// them once. The window shows what it reports and calls it for Set Port,
// Clear Message, Clear Receive, Read Card and Exit; `ifclient --headless`
// runs it alone.
class IssueClient : public QObject
{
    Q_OBJECT
public:
    // Texts received and not stored yet; past this the peers are not read
    // until the database caught up (what they send waits in the connection).
    static constexpr int MaxWaitingTexts = 256;
    // How often the count of waiting messages is read when nothing changes here.
    static constexpr int WaitingCountMs = 5000;

    explicit IssueClient(std::unique_ptr<EncoderPort> encoder, QObject *parent = nullptr);
    ~IssueClient() override;

    // Start-up (the window's FormCreate): the settings, the encoder, the
    // listener on the configured port, then the database.
    QCoro::Task<> start();
    const ClientSettings &settings() const { return m_settings; }
    QString computerName() const { return m_computerName; }

    // Set Port (Button1Click): writes `sport` and opens the listener on
    // `port`. The write's failure goes to `error`; false when the listener
    // could not be opened.
    bool setPort(int port, QString *error);
    // Clear Message and Clear Receive (Button3Click): every waiting message
    // of this computer is deleted. Gives the database's error, or none.
    QCoro::Task<std::optional<QString>> clearMessages();
    // Read Card (BReadClick): the card on the encoder, with a beep when one
    // was read.
    EncoderPort::Read readCard();
    // Exit (Button2Click): the listener closes and the loop stops.
    void exit();
    // The end: the encoder's port closes.
    void close();

    CardLoop *cardLoop() const { return m_loop; }
    KeyMessageListener *listener() const { return m_listener; }

Q_SIGNALS:
    // A line for the history list: each text received, and what the card
    // loop did.
    void historyLine(const QString &line);
    // The database could not be opened: why (the driver's message).
    void databaseFailed(const QString &error);
    // How many messages of this computer wait for a card (after each change
    // that this client makes, and every few seconds for rows that another
    // program stores in a shared database).
    void waitingMessages(qint64 count);
    // The listener could not be opened on the configured port.
    void listenerFailed(int port);

public:
    // A text from the interface server that carries its identity: the row
    // id it has there, then SOH, then the text. None: a bare text.
    struct Identified
    {
        qint64 rowId = 0;
        QByteArray text;
    };
    static std::optional<Identified> Identify(const QByteArray &trimmed);

private:
    // A received text on its way to the queue, and where its confirmation goes.
    struct Received
    {
        QByteArray text;
        qint64 rowId = 0; // 0: a bare text, confirmed to nobody
        QPointer<QTcpSocket> peer;
    };
    void intake(const QByteArray &text, QTcpSocket *peer);
    // Stores what was received while the last store ran, in one transaction.
    QCoro::Task<> storeReceived();
    // Reads the count of waiting messages soon (several changes, one read).
    void countSoon() { m_count->start(CountSoonMs); }
    QCoro::Task<> countWaiting();
    static constexpr int CountSoonMs = 200;

    ClientSettings m_settings;
    QString m_computerName;
    std::unique_ptr<EncoderPort> m_encoder;
    MessageQueue *m_queue;
    KeyMessageListener *m_listener;
    CardLoop *m_loop;
    bool m_closed = false;
    int m_waitingTexts = 0;
    QList<Received> m_received; // not stored yet, oldest first
    bool m_storing = false;
    bool m_tlsBroken = false; // the TLS files named cannot be used: nothing is taken
    QTimer *m_trim = nullptr; // memory back to the system after a burst
    QTimer *m_count = nullptr; // the next read of the waiting messages' count
};
