#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP (a service manager's stop, Ctrl+C, a closed
// terminal) reach the event loop as a signal of this object: the handler
// only writes the signal's number into a socket pair, which is all it may
// safely do; a socket notifier reads it on the main thread. The program then
// ends the way its Exit command does. One object per process.
class StopSignals : public QObject
{
    Q_OBJECT
public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

Q_SIGNALS:
    void stopRequested(int signal);

private:
    void readSignal();
    QSocketNotifier *m_notifier = nullptr;
};
