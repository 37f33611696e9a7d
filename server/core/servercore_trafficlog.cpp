// The traffic logs (Sentinfo.ini, Receiveinfo.ini) and what the window shows
// of link traffic: the status memo lines, the sent-records memo, the status bar.
#include "servercore.h"

#include "displaytext.h"
#include "failure.h"
#include "linkrecord.h"
#include "profilelog.h"

#include <QDateTime>
#include <QDir>
#include <QMetaMethod>
#include <QTimer>

void ServerCore::OpenLogs()
{
    CloseLogs();
    m_sentLog = new ProfileLog(QDir::current().filePath(QStringLiteral("Sentinfo.ini")));
    m_receivedLog = new ProfileLog(QDir::current().filePath(QStringLiteral("Receiveinfo.ini")));
}

void ServerCore::CloseLogs()
{
    delete m_receivedLog;
    m_receivedLog = nullptr;
    delete m_sentLog;
    m_sentLog = nullptr;
}

static void writeLog(ProfileLog *log, const QByteArray &text)
{
    if (!log)
        throw Failure("the log is closed");
    QString error;
    // Every entry is kept, also several within one second.
    if (!log->add(Link::TimeStamp(QDateTime::currentDateTime()), text, &error))
        throw Failure(error.toStdString());
}

void ServerCore::LogSent(const QByteArray &text) { writeLog(m_sentLog, text); }

void ServerCore::LogReceived(const QByteArray &text) { writeLog(m_receivedLog, text); }

static QString memoLine(const QString &text)
{
    return QString::fromLatin1(Link::TimeStamp(QDateTime::currentDateTime())) + QLatin1Char(':') + text;
}

void ServerCore::ShowReceived(const QByteArray &text)
{
    // Headless, nothing shows these lines: they are not made at all.
    static const QMetaMethod shownBy = QMetaMethod::fromSignal(&ServerCore::receivedLines);
    if (!showReceivedTexts || !isSignalConnected(shownBy))
        return;
    const QString shown = text == QByteArray(1, Link::ACK) ? QStringLiteral("ACK")
                                                           : DisplayLine(Link::TrimControls(text));
    if (m_pendingStatusLines.isEmpty())
        m_oldestPendingLine.start();
    m_pendingStatusLines << memoLine(shown);
    // The memo keeps its last lines only: older ones need not wait for it.
    if (m_pendingStatusLines.size() > MaxStatusLines)
        m_pendingStatusLines.removeFirst();
    if (!m_statusFlush->isActive())
        m_statusFlush->start();
}

void ServerCore::EchoSent(const QByteArray &text) { EchoSentLine(DisplayLine(text)); }

void ServerCore::EchoSentLine(const QString &text)
{
    sentLines << memoLine(text);
    if (sentLines.size() > MaxSentLines)
        sentLines.remove(0, sentLines.size() - MaxSentLines);
}
