#include "common/journallog.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// JOURNAL_STREAM is "device:inode" of the journal's socket; it is inherited
// by children whose standard error goes elsewhere, so it only counts when
// standard error is that very socket.
bool stderrIsJournal()
{
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    const qsizetype colon = stream.indexOf(':');
    if (colon <= 0)
        return false;
    struct stat st = {};
    if (::fstat(STDERR_FILENO, &st) != 0)
        return false;
    bool devOk = false, inoOk = false;
    const qulonglong dev = stream.left(colon).toULongLong(&devOk);
    const qulonglong ino = stream.mid(colon + 1).toULongLong(&inoOk);
    return devOk && inoOk && dev == qulonglong(st.st_dev) && ino == qulonglong(st.st_ino);
}

void toJournal(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray text = qFormatLogMessage(type, context, message).toUtf8();
    // One record per line: continuation lines keep the priority too.
    const QByteArray prefix = '<' + QByteArray::number(JournalLog::PriorityOf(type)) + '>';
    QByteArray out;
    for (const QByteArray &line : text.split('\n'))
        out += prefix + line + '\n';
    std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
    std::fflush(stderr);
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

namespace JournalLog {

int PriorityOf(int qtMsgType)
{
    switch (QtMsgType(qtMsgType)) {
    case QtDebugMsg: return 7;    // LOG_DEBUG
    case QtInfoMsg: return 6;     // LOG_INFO
    case QtWarningMsg: return 4;  // LOG_WARNING
    case QtCriticalMsg: return 3; // LOG_ERR
    case QtFatalMsg: return 2;    // LOG_CRIT
    }
    return 6;
}

void InstallIfJournal()
{
    if (!stderrIsJournal())
        return;
    // The journal adds its own time and program name; the category helps.
    if (!qEnvironmentVariableIsSet("QT_MESSAGE_PATTERN"))
        qSetMessagePattern(QStringLiteral("%{if-category}%{category}: %{endif}%{message}"));
    qInstallMessageHandler(toJournal);
}

} // namespace JournalLog
