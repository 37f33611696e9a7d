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

bool g_journal = false;

void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // A message without a category is Qt's own (a database driver's
    // "Unable to free statement", for one): it gets a category of ours.
    QMessageLogContext named(context.file, context.line, context.function, context.category);
    if (!context.category || qstrcmp(context.category, "default") == 0)
        named.category = "vantor.qt";
    QByteArray out = JournalLog::OneLine(qFormatLogMessage(type, named, message)).toUtf8();
    if (g_journal)
        out.prepend('<' + QByteArray::number(JournalLog::PriorityOf(type)) + '>');
    out += '\n';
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

QString EscapeControls(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (c >= 0x20 && c != 0x7f) {
            escaped += ch;
            continue;
        }
        switch (c) {
        case '\n': escaped += QLatin1String("\\n"); break;
        case '\r': escaped += QLatin1String("\\r"); break;
        case '\t': escaped += QLatin1String("\\t"); break;
        default: escaped += QStringLiteral("\\x%1").arg(int(c), 2, 16, QLatin1Char('0'));
        }
    }
    return escaped;
}

QString OneLine(const QString &message)
{
    qsizetype end = message.size();
    while (end > 0 && message.at(end - 1).unicode() <= 0x20)
        --end;
    return EscapeControls(message.left(end));
}

void Install()
{
    g_journal = stderrIsJournal();
    // The journal adds its own time and program name; the category helps.
    if (!qEnvironmentVariableIsSet("QT_MESSAGE_PATTERN"))
        qSetMessagePattern(QStringLiteral("%{if-category}%{category}: %{endif}%{message}"));
    qInstallMessageHandler(handle);
}

} // namespace JournalLog
