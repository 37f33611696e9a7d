/*
 * Turns stop and reload signals into Qt signals. The handler writes the signal number as one byte
 * into a socket pair, and a notifier on the main thread reads it. The constructor installs the
 * handlers, and the destructor puts back the defaults before it closes the sockets.
 */
#include "common/stopsignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int pipeFds[2] = {-1, -1}; // [0] written by the handler, [1] read by the notifier

void onSignal(int signal)
{
    // write may change errno, and the interrupted code may be reading it, so it is put back.
    const int saved = errno;
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t written = ::write(pipeFds[0], &byte, 1);
    errno = saved;
}

constexpr int Signals[] = {SIGTERM, SIGINT, SIGHUP};
} // namespace

StopSignals::StopSignals(QObject *parent) : QObject(parent)
{
    // On failure no handler is installed, so the process keeps the default actions.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipeFds) != 0) {
        qWarning("Stop signals cannot be caught: %s", strerror(errno));
        return;
    }
    ::fcntl(pipeFds[0], F_SETFL, ::fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);
    m_notifier = new QSocketNotifier(pipeFds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &StopSignals::readSignal);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : Signals)
        ::sigaction(s, &action, nullptr);
}

StopSignals::~StopSignals()
{
    // Defaults come back first, so no late signal writes into a socket that is closed.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    for (int s : Signals)
        ::sigaction(s, &action, nullptr);
    delete m_notifier;
    for (int &fd : pipeFds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void StopSignals::readSignal()
{
    char byte = 0;
    if (::read(pipeFds[1], &byte, 1) != 1)
        return;
    // Read as unsigned, so the number comes back as it was written.
    const int signal = int(quint8(byte));
    if (signal == SIGHUP)
        Q_EMIT reloadRequested();
    else
        Q_EMIT stopRequested(signal);
}
