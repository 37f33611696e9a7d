#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP reach the event loop as signals of this object:
// the handler only writes the signal's number into a socket pair, which is
// all it may safely do; a socket notifier reads it on the main thread.
// SIGTERM and SIGINT (a service manager's stop, Ctrl+C) ask the program to
// end the way its Exit command does; SIGHUP asks a daemon to read its
// settings again (a program without settings to reload may treat it as a
// stop). One object per process.
class StopSignals : public QObject
{
    Q_OBJECT
public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

Q_SIGNALS:
    void stopRequested(int signal);
    void reloadRequested();

private:
    void readSignal();
    QSocketNotifier *m_notifier = nullptr;
};
