// The traffic logs (Sentinfo.ini, Receiveinfo.ini) and the display places of
// link traffic: the status memo, the hidden sent-records memo, the status bar.
#include "f_stock_server.h"

#include "displaytext.h"
#include "failure.h"
#include "linkrecord.h"
#include "profilelog.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QPlainTextEdit>
#include <QTimer>

void TForm_server::OpenLogs()
{
    // Closing first means a second OpenLogs replaces the logs without leaving the earlier ones
    // allocated.
    CloseLogs();
    m_sentLog = new ProfileLog(QDir::current().filePath(QStringLiteral("Sentinfo.ini")));
    m_receivedLog = new ProfileLog(QDir::current().filePath(QStringLiteral("Receiveinfo.ini")));
}

void TForm_server::CloseLogs()
{
    delete m_receivedLog;
    // The pointers are cleared so a later write throws "the log is closed" rather than using a
    // deleted log.
    m_receivedLog = nullptr;
    delete m_sentLog;
    m_sentLog = nullptr;
}

static void writeLog(ProfileLog *log, const QByteArray &text)
{
    if (!log)
        throw Failure("the log is closed");
    QString error;
    // A failed write throws with the log's own error text.
    if (!log->write(Link::TimeStamp(QDateTime::currentDateTime()), text, &error))
        throw Failure(error.toStdString());
}

void TForm_server::LogSent(const QByteArray &text) { writeLog(m_sentLog, text); }

void TForm_server::LogReceived(const QByteArray &text) { writeLog(m_receivedLog, text); }

static QString memoLine(const QString &text)
{
    return QString::fromLatin1(Link::TimeStamp(QDateTime::currentDateTime())) + QLatin1Char(':') +
           text;
}

void TForm_server::ShowReceived(const QByteArray &text)
{
    // Received lines are shown only when CheckBox6 is checked. They are queued and appended in
    // batches by m_statusFlush, whose period is not restarted by further lines.
    if (!CheckBox6->isChecked())
        return;
    // A lone ACK byte is shown by name.
    const QString shown = text == QByteArray(1, Link::ACK) ? QStringLiteral("ACK")
                                                           : DisplayLine(Link::TrimControls(text));
    m_pendingStatusLines << memoLine(shown);
    if (!m_statusFlush->isActive())
        m_statusFlush->start();
}

void TForm_server::EchoSent(const QByteArray &text) { EchoSentLine(DisplayLine(text)); }

// Sent lines are appended at once, not batched.
void TForm_server::EchoSentLine(const QString &text) { Memo1->appendPlainText(memoLine(text)); }
