#pragma once

#include "common/keyrequest.h"
#include "server/core/answeredrequest.h"

#include <QCoroTask>
#include <QObject>
#include <QTimer>
#include <functional>

class OutgoingLink;
class QTcpSocket;
class RecordReader;
class TrafficLog;

// The link session with the HMS: the TCP link towards the HMS host and port,
// the records read from it (cut by the record splitter), the reconnect timer
// that activates it again every 6 s (Timer2 and its Timer2Timer) until a
// session is under way again, the LS answer, the link end at exit, the link
// flags, the hidden link commands of the main window, and the key answers:
// what a key request means is not its business (its handler gives the
// answer), but what waiting requests may hold and when the answer is written
// are.
class HmsLink : public QObject
{
    Q_OBJECT
public:
    static constexpr int ReconnectMs = 6000; // the period of the reconnect timer
    static constexpr qint64 ReadBuffer = 64 * 1024; // bytes read ahead from the link
    static constexpr int TrimAfterBurstMs = 1000;    // memory given back this long after a burst

    explicit HmsLink(TrafficLog *traffic, QObject *parent = nullptr);

    // --- The connection -------------------------------------------------------
    // The HMS host and port in force (`fserver`, `fport`).
    // A new target: no LA is awaited from it yet.
    void setTarget(const QString &host, int port);
    // Points the link at the target (or host:port) and starts connecting
    // when it is down. A connected link is never re-pointed: false with the
    // reason when it is connected to another host or port.
    bool activate(QString *error = nullptr);
    bool activate(const QString &host, int port, QString *error = nullptr);
    // Writes the bytes at once; false (nothing sent, a warning for more
    // than a lone control byte) when the link is down.
    bool send(const QByteArray &bytes);
    bool isUp() const;
    const QTcpSocket *socket() const;
    // Stops reading (what the HMS sends waits in the connection), or reads again.
    void setReadPaused(bool paused);
    // The standby server keeps no link: the link is dropped (no link end:
    // this server may not speak for the site any more), and nothing makes
    // it again until the server is active.
    void setStandby(bool standby);
    bool isStandby() const { return m_standby; }
    // A server of a pair writes on the link only while `mayWrite` says it
    // still holds the site. Writes made meanwhile wait, in order
    // (writesHeld() asks for a proof), and go out at writeAllowed(); a link
    // dropped (for the standby, or by the HMS) drops them.
    void setWriteGate(std::function<bool()> mayWrite) { m_mayWrite = std::move(mayWrite); }
    void writeAllowed();

    // --- The reconnect timer ------------------------------------------------------
    // A running timer keeps its period when started again; it stays stopped
    // once the close handling after Exit runs.
    void startReconnecting();
    void stopReconnecting();
    bool isReconnecting() const { return m_reconnect.isActive(); }

    // --- Key requests -----------------------------------------------------------------
    // What waiting key requests may hold: their bytes and, for each, about
    // what its handler keeps. Below it, ACK, LS, LA and LE are handled at
    // once however many key requests wait for the database; past it the
    // link is not read until answers went out.
    static constexpr qint64 MaxWaitingBytes = 4 * 1024 * 1024;
    static constexpr qint64 WaitingOverhead = 2048;
    using KeyHandler = std::function<QCoro::Task<KeyAnswer>(KeyRequest)>;
    void setKeyHandler(KeyHandler handler) { m_keyHandler = std::move(handler); }
    // A key request read on the link: its handler starts at once (the row
    // goes to the database before the caller's ACK); its answer is written
    // when it comes, and announced (keyRequestAnswered).
    QCoro::Task<> answerKeyRequest(KeyRequest request);
    // Key requests are waiting for their answers.
    bool answersPending() const { return m_keysWaiting > 0; }

    // --- The records of the session ---------------------------------------------------
    // A record read on the link is acknowledged (text longer than 6 bytes)
    // unless an LS answer is under way: the rule of the link, whoever
    // handles the record.
    void acknowledge(const QByteArray &text);
    // A record that is no key request: an LS is answered, an LA and an LE
    // move the session on; anything else is only acknowledged.
    QCoro::Task<> sessionRecord(QByteArray text);

    // --- The session ------------------------------------------------------------------
    // A new session at start-up: no LS answer under way, no link end seen, no Exit.
    void resetSession();
    // The LS answer, with pauses; an LS that comes meanwhile gets its own
    // answer right after. Then the link waits for the HMS's LA.
    QCoro::Task<> answerLinkStart();
    bool answeringLinkStart() const { return m_answeringLS; }
    bool awaitingLinkAlive() const { return m_awaitingLA; }
    // The HMS's LA: the session is up, the reconnect timer stops.
    void linkAliveArrived();
    // An LE from the HMS: acknowledges the link end during Exit, otherwise
    // the link is made again.
    void linkEndArrived();
    // An LE arrived while Exit was under way.
    bool linkEndAcknowledged() const { return m_linkEndAcknowledged; }

    // --- What the inbound listener saw -------------------------------------------------
    // The session's state is this link's own: the inbound listener says what
    // it saw, and the link decides. An LS answered on an inbound link: this
    // link waits for an LA, and one that is up needs its reconnect timer no
    // more.
    void inboundLinkStartAnswered();
    // An LA on an inbound link ends that wait.
    void inboundLinkAliveSeen() { m_awaitingLA = false; }
    // An LE on an inbound link acknowledges the link end during Exit.
    void inboundLinkEndSeen();

    // --- Exit ---------------------------------------------------------------------------
    // Exit was chosen. The Exit button and a stop signal stop the reconnect
    // timer (`stopReconnects`); the tray menu's Exit (N2Click) leaves it.
    void requestExit(bool stopReconnects);
    bool exitRequested() const { return m_exitRequested; }
    // The close handling's part: on a link that is up, an LE and a wait of
    // up to 5 s for the HMS's LE; after Exit, nothing reconnects any more.
    QCoro::Task<> endSession();

    // --- The hidden link commands -----------------------------------------------------
    // A lone control byte: the hidden "ENQ", "ACK" and "NAK" buttons
    // (Button8Click, Button9Click, Button10Click).
    void sendControl(char byte);
    // Activates the link, waits a second and sends an LS (the hidden "LS"
    // button Button6Click).
    QCoro::Task<> restartSession();
    // Activates the link and sends nothing (the hidden "LS" button Button7Click).
    void reactivate();
    // Logs and sends an LE and waits up to 20 s for the HMS's LE (the hidden
    // "LE" button, Button12Click).
    QCoro::Task<> sendManualLinkEnd();
    // After a change of the HMS host: activates the link with the host and
    // port in force before it, waits a second and sends an LS.
    QCoro::Task<> sendLinkStartAfter(QString host, int port);

Q_SIGNALS:
    // One complete record (or lone control byte) as read (fclientRead).
    void record(const QByteArray &bytes);
    // The link came up or went down.
    void upChanged(bool up);
    // A tick of the reconnect timer made the link again; the HMS's LA came.
    void reconnectTried();
    void linkAlive();
    // A write waits for proof that this server still holds the site.
    void writesHeld();
    // A key request's answer was written (or the link was down): once for each.
    void keyRequestAnswered(const AnsweredRequest &request);

private:
    void keyRequestStarted(qint64 bytes);
    void keyRequestFinished(qint64 bytes);
    void failed();
    void closedByPeer();
    QCoro::Task<> reconnectTick();
    // The close handling after Exit runs: the link is never made again.
    bool exitUnderWay() const { return m_closing && m_exitRequested; }

    TrafficLog *m_traffic;
    OutgoingLink *m_link;
    RecordReader *m_reader;
    QTimer m_reconnect;
    QString m_host;
    int m_port = 0;
    bool m_up = false;
    bool m_awaitingLA = false;          // an LS answer went out and no LA came since
    bool m_answeringLS = false;         // the LS answer is being sent
    int m_lsAnswersOwed = 0;            // LS that came while an LS answer went out
    bool m_linkEndAcknowledged = false; // an LE arrived while Exit was under way
    bool m_exitRequested = false;       // the operator chose Exit (or a stop signal came)
    bool m_closing = false;             // the close handling runs
    bool m_standby = false;             // another server of the site is active
    int m_standbys = 0;                 // times the link was dropped for the standby
    std::function<bool()> m_mayWrite;   // none: this server acts alone
    QByteArray m_heldWrites;            // written while mayWrite said no
    KeyHandler m_keyHandler;
    int m_keysWaiting = 0;              // key requests waiting for their answers
    qint64 m_keysWaitingBytes = 0;
    QTimer m_trim;                      // gives a burst's memory back once it is over
};
