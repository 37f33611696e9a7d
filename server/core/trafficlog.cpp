/*
 * Writes link traffic to two ProfileLog files in the working directory and gathers received lines
 * for a status memo, along with a capped list of sent lines. open creates both logs and close
 * deletes them; logging while they are closed fails with an error message. showReceived queues
 * display lines, and a single-shot timer emits them as one statusLines batch, deferring while
 * answers are pending but for no longer than a maximum hold.
 */
#include "server/core/trafficlog.h"

#include "common/displaytext.h"
#include "common/linkrecord.h"
#include "common/profilelog.h"

#include <QDateTime>
#include <QDir>
#include <QTimer>

namespace {

QString memoLine(const QString &text)
{
    return QString::fromLatin1(Link::TimeStamp(QDateTime::currentDateTime())) + QLatin1Char(':') + text;
}

bool add(ProfileLog *log, const QByteArray &text, QString *error)
{
    // A null log means open was not called or close has run; the entry is refused and not
    // buffered.
    if (!log) {
        if (error)
            *error = QStringLiteral("the log is closed");
        return false;
    }
    // Every entry is kept, also several within one second.
    return log->add(Link::TimeStamp(QDateTime::currentDateTime()), text, error);
}

} // namespace

TrafficLog::TrafficLog(QObject *parent) : QObject(parent)
{
    m_statusFlush = new QTimer(this);
    m_statusFlush->setSingleShot(true);
    m_statusFlush->setInterval(StatusLinesIntervalMs);
    connect(m_statusFlush, &QTimer::timeout, this, &TrafficLog::flushStatusLines);
}

TrafficLog::~TrafficLog() { close(); }

void TrafficLog::open()
{
    // Closing first deletes any logs from an earlier open, so calling open again does not leak
    // them.
    close();
    m_sent = new ProfileLog(QDir::current().filePath(QStringLiteral("Sentinfo.ini")));
    m_received = new ProfileLog(QDir::current().filePath(QStringLiteral("Receiveinfo.ini")));
}

void TrafficLog::close()
{
    delete m_received;
    m_received = nullptr;
    delete m_sent;
    m_sent = nullptr;
}

bool TrafficLog::logSent(const QByteArray &text, QString *error) { return add(m_sent, text, error); }

bool TrafficLog::logReceived(const QByteArray &text, QString *error) { return add(m_received, text, error); }

void TrafficLog::showReceived(const QByteArray &text)
{
    // Headless, nothing shows these lines: they are not made at all.
    if (!m_showReceived || !m_statusLinesWanted)
        return;
    // A lone ACK byte is shown by name instead of as a control character.
    const QString shown = text == QByteArray(1, Link::ACK) ? QStringLiteral("ACK")
                                                           : DisplayLine(Link::TrimControls(text));
    // The hold clock starts only for the first line of a batch, so elapsed() measures the oldest
    // queued line.
    if (m_pendingStatusLines.isEmpty())
        m_oldestPendingLine.start();
    m_pendingStatusLines << memoLine(shown);
    // The memo keeps its last lines only: older ones need not wait for it.
    if (m_pendingStatusLines.size() > MaxStatusLines)
        m_pendingStatusLines.removeFirst();
    // An active timer is not restarted, so a steady stream still flushes one interval after its
    // first line.
    if (!m_statusFlush->isActive())
        m_statusFlush->start();
}

void TrafficLog::flushStatusLines()
{
    if (m_pendingStatusLines.isEmpty())
        return;
    // While answers are pending the flush is retried each interval, but only until the oldest line
    // has waited StatusLinesMaxHoldMs.
    if (m_answersPending && m_answersPending() && m_oldestPendingLine.elapsed() < StatusLinesMaxHoldMs) {
        m_statusFlush->start(); // after the answers
        return;
    }
    // std::exchange empties the queue in the same step as it hands the lines on.
    Q_EMIT statusLines(std::exchange(m_pendingStatusLines, {}));
}

void TrafficLog::echoSent(const QByteArray &text) { echoSentLine(DisplayLine(text)); }

void TrafficLog::echoSentLine(const QString &text)
{
    m_sentLines << memoLine(text);
    // Only the newest MaxSentLines entries are kept; the oldest are dropped from the front.
    if (m_sentLines.size() > MaxSentLines)
        m_sentLines.remove(0, m_sentLines.size() - MaxSentLines);
}
