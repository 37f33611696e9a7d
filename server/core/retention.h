#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QObject>

class QTimer;
class RequestStore;

// How long stored key requests (guests' rooms and stay dates) are kept:
// `keep_days` days, after which they are deleted, at start and once a day,
// a few hundred rows at a time so that the key requests' own writes are
// never held for long. Texts still waiting for their issue computer are
// never deleted. 0 keeps everything.
class Retention : public QObject
{
public:
    static constexpr int DefaultDays = 90;
    static constexpr int BatchRows = 500;
    static constexpr int PauseBetweenBatchesMs = 50;
    static constexpr int EveryMs = 24 * 3600 * 1000;

    explicit Retention(RequestStore *store, QObject *parent = nullptr);

    void setKeepDays(int days) { m_days = days; }
    int keepDays() const { return m_days; }
    // Runs now (once the database is connected) and then once a day.
    void start();
    // Deletes what is older than `now` minus the days kept; the rows deleted,
    // or -1 when the database failed.
    QCoro::Task<qint64> run(QDateTime now);

private:
    RequestStore *m_store;
    QTimer *m_daily;
    int m_days = DefaultDays;
    bool m_running = false;
};
