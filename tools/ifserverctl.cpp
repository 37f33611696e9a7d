// ifserverctl: administers the running interface server (the service or a
// window program) over its control socket. It sends the command line to the
// server and prints its answer; the server does the work and checks the
// arguments. Exit code 0 on success, 1 when the server refused or failed
// the command, 2 when no server answers.
#include "common/controlpath.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>

#include <csignal>
#include <cstdio>

namespace
{

const char Usage[] =
    "usage: ifserverctl [--socket PATH] [--json] COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  status                          the link, the database, the role, settings problems, "
    "today's counts\n"
    "  computers                       the registered issue computers and how they are reached\n"
    "  computers add ID NAME [IP]      registers an issue computer\n"
    "  computers set ID [--name NAME] [--ip IP]\n"
    "  computers remove ID\n"
    "  computers discover              the names Get All Computer offers (DNS-SD)\n"
    "  link enq|ack|nak|ls|le|restart|activate\n"
    "                                  the link's manual commands\n"
    "  answer ASOK|ASNG|ASRY|... [CT] a key answer by hand for the last key request\n"
    "  waiting ID                      the texts that wait for an issue computer\n"
    "  waiting ID --resend             sends them again now\n"
    "  waiting ID --drop G# --yes      drops the waiting texts of a guest\n"
    "  traffic [-n N] [--follow]       the last N lines of the status memo\n"
    "  reload                          reads the settings again (as SIGHUP)\n"
    "\n"
    "Only root and the members of the group vantor-interface may use it.\n";

// Skips empty text, adds a newline when the text lacks one, and flushes each time so followed
// traffic lines appear as they arrive.
void Print(FILE *to, const QString &text)
{
    if (text.isEmpty())
        return;
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), to);
    if (!bytes.endsWith('\n'))
        std::fputc('\n', to);
    std::fflush(to);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // With SIGPIPE ignored, writing to a socket the server has closed yields an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    QStringList args = app.arguments().mid(1);
    QString socketPath;
    bool json = false;
    // Options are read only before the command word. A --socket with no path after it falls to the
    // unknown-option branch and exits 1.
    while (!args.isEmpty() && args.first().startsWith(QLatin1String("--"))) {
        const QString option = args.takeFirst();
        if (option == QLatin1String("--socket") && !args.isEmpty()) {
            socketPath = args.takeFirst();
        } else if (option == QLatin1String("--json")) {
            json = true;
        } else if (option == QLatin1String("--help")) {
            std::fputs(Usage, stdout);
            return 0;
        } else if (option == QLatin1String("--version")) {
            std::printf("ifserverctl %s\n", IFSERVER_VERSION);
            return 0;
        } else {
            std::fprintf(stderr, "ifserverctl: unknown option %s\n\n%s", qPrintable(option), Usage);
            return 1;
        }
    }
    // A --json placed after the command is removed too, so "ifserverctl status --json" works and
    // the server never receives it.
    if (args.removeAll(QStringLiteral("--json")) > 0)
        json = true;
    if (args.isEmpty() || args.first() == QLatin1String("-h") ||
        args.first() == QLatin1String("help")) {
        // No command prints usage to stderr with exit 1; an explicit help prints it to stdout with
        // exit 0.
        std::fputs(Usage, args.isEmpty() ? stderr : stdout);
        return args.isEmpty() ? 1 : 0;
    }
    // --follow stays in the arguments sent to the server; locally it only changes how long the
    // reply loop waits.
    const bool follow =
        args.first() == QLatin1String("traffic") && args.contains(QStringLiteral("--follow"));

    const QStringList candidates =
        socketPath.isEmpty() ? ControlPath::Candidates() : QStringList{socketPath};
    QLocalSocket socket;
    QString tried;
    for (const QString &path : candidates) {
        // Missing paths are skipped only when there are several candidates. A single path, such as
        // one given by --socket, is always tried so its own error is reported.
        if (!QFileInfo::exists(path) && candidates.size() > 1)
            continue;
        socket.connectToServer(path);
        if (socket.waitForConnected(5000))
            break;
        // A permission error ends at once with exit 1 rather than trying the remaining candidates.
        if (socket.error() == QLocalSocket::SocketAccessError) {
            std::fprintf(
                stderr,
                "ifserverctl: %s: permission denied (only root and the members of the group "
                "vantor-interface may use it)\n",
                qPrintable(path));
            return 1;
        }
        // Collects each failed path with its reason for the final message.
        tried += QStringLiteral("\n  %1: %2").arg(path, socket.errorString());
    }
    if (socket.state() != QLocalSocket::ConnectedState) {
        // tried is empty only when every candidate path was absent.
        if (tried.isEmpty())
            tried = QStringLiteral("\n  no control socket at %1")
                        .arg(candidates.join(QStringLiteral(", ")));
        std::fprintf(
            stderr,
            "ifserverctl: no interface server answers:%s\n"
            "Is it running? (systemctl status ifserver; --socket PATH names another socket)\n",
            qPrintable(tried));
        return 2;
    }

    // The request is one compact JSON line, {"args":[...]}, ended by a newline; replies are read
    // line by line as JSON objects.
    socket.write(
        QJsonDocument(QJsonObject{{QStringLiteral("args"), QJsonArray::fromStringList(args)}})
            .toJson(QJsonDocument::Compact) +
        '\n');
    bool answered = false, ok = false;
    for (;;) {
        // Waits until a complete line is buffered and gives up once the socket is disconnected
        // with nothing left to read.
        while (!socket.canReadLine()) {
            if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() == 0)
                break;
            // Each wait lasts up to 60 s. In follow mode, after the first answer, it waits without
            // limit for more traffic lines.
            socket.waitForReadyRead(follow && answered ? -1 : 60000);
            if (!socket.canReadLine() && socket.state() != QLocalSocket::ConnectedState)
                break;
        }
        if (!socket.canReadLine())
            break;
        // A line that is not a JSON object yields an empty object, so its "ok" reads as false.
        const QJsonObject line = QJsonDocument::fromJson(socket.readLine()).object();
        // Only the first line is the answer: its "ok" decides the exit code and its "text" goes to
        // stdout or stderr.
        if (!answered) {
            answered = true;
            ok = line.value(QStringLiteral("ok")).toBool();
            if (json)
                Print(stdout,
                      QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact)));
            else
                Print(ok ? stdout : stderr, line.value(QStringLiteral("text")).toString());
            // Without --follow, or when the server refused, reading stops after the answer.
            if (!follow || !ok)
                break;
            continue;
        }
        // Later lines are traffic lines, printed from their "line" field.
        if (json)
            Print(stdout, QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact)));
        else
            Print(stdout, line.value(QStringLiteral("line")).toString());
    }
    // A connection closed before any line counts like no server at all and exits 2.
    if (!answered) {
        std::fprintf(stderr, "ifserverctl: the server closed the connection without an answer\n");
        return 2;
    }
    return ok ? 0 : 1;
}
