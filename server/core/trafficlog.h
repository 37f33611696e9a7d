#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <functional>

class ProfileLog;
class QTimer;

// The server's traffic as it is written down and shown: the two log files
// of the working folder (Sentinfo.ini, Receiveinfo.ini), the lines of the
// status memo (texts received on the HMS link) and the lines of records sent
// by hand or through the inbound listener.
class TrafficLog : public QObject
{
    Q_OBJECT
public:
    // The status memo shows its last lines only.
    static constexpr qsizetype MaxStatusLines = 10000;
    // The sent lines kept (the window's hidden sent-records memo, Memo1).
    static constexpr qsizetype MaxSentLines = 1000;
    // Status lines are handed on at most about ten times a second, and not
    // while key requests wait for their answers (unless lines have waited
    // this long), so that drawing text never delays an answer.
    static constexpr int StatusLinesIntervalMs = 100;
    static constexpr int StatusLinesMaxHoldMs = 1000;

    explicit TrafficLog(QObject *parent = nullptr);
    ~TrafficLog() override;

    // Opens both logs in the working folder; closes them.
    void open();
    void close();
    // Adds one entry (key: now) to the sent or the received log. False with
    // a message naming the file when the write was refused or the log is
    // closed.
    bool logSent(const QByteArray &text, QString *error);
    bool logReceived(const QByteArray &text, QString *error);

    // A text received on the HMS link, for the status memo: shown while
    // `showReceived` (the window's "Display Receive Info", CheckBox6), and
    // made at all only while somebody takes the lines (statusLinesWanted).
    void showReceived(const QByteArray &text);
    bool showsReceived() const { return m_showReceived; }
    void setShowReceived(bool show) { m_showReceived = show; }
    void setStatusLinesWanted(bool wanted) { m_statusLinesWanted = wanted; }
    // Asked before handing lines on: true while key requests wait.
    void setAnswersPending(std::function<bool()> pending) { m_answersPending = std::move(pending); }

    // A sent record (shown by its text) or a line, with its time stamp.
    void echoSent(const QByteArray &text);
    void echoSentLine(const QString &text);
    const QStringList &sentLines() const { return m_sentLines; }

Q_SIGNALS:
    // Lines for the status memo, oldest first.
    void statusLines(const QStringList &lines);

private:
    void flushStatusLines();

    ProfileLog *m_sent = nullptr;
    ProfileLog *m_received = nullptr;
    bool m_showReceived = true;
    bool m_statusLinesWanted = false;
    std::function<bool()> m_answersPending;
    QStringList m_pendingStatusLines;
    QElapsedTimer m_oldestPendingLine;
    QTimer *m_statusFlush;
    QStringList m_sentLines;
};
