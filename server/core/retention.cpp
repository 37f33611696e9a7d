/*
 * Deletes stored key requests older than the days kept, at start and on a daily timer. It asks the
 * request store to prune BatchRows rows at a time, with a pause between batches, until a batch
 * comes back short or the database fails.
 */
#include "server/core/retention.h"

#include "common/delay.h"
#include "server/core/corelogging.h"
#include "server/core/requeststore.h"

#include <QPointer>
#include <QTimer>

Retention::Retention(RequestStore *store, QObject *parent)
    : QObject(parent), m_store(store), m_daily(new QTimer(this))
{
    m_daily->setInterval(EveryMs);
    connect(m_daily, &QTimer::timeout, this, [this] { run(QDateTime::currentDateTime()); });
}

void Retention::start()
{
    if (!m_daily->isActive())
        m_daily->start();
    run(QDateTime::currentDateTime());
}

QCoro::Task<qint64> Retention::run(QDateTime now)
{
    // Zero or fewer days keeps everything. m_running stays true across the awaits, so a tick
    // during a run returns 0.
    if (m_days <= 0 || m_running)
        co_return 0;
    m_running = true;
    QPointer<Retention> self(this);
    const QDateTime before = now.addDays(-m_days);
    qint64 deleted = 0;
    for (;;) {
        const int n = co_await m_store->prune(before, BatchRows);
        // The object may have been destroyed while the prune was awaited; nothing of it may be
        // touched then.
        if (!self)
            co_return deleted;
        if (n < 0) {
            deleted = -1;
            break;
        }
        deleted += n;
        // A short batch means nothing older is left: 120 deleted out of 500 ends the run.
        if (n < BatchRows)
            break;
        co_await Delay(PauseBetweenBatchesMs, this); // the key requests' batches go in between
        if (!self)
            co_return deleted;
    }
    m_running = false;
    if (deleted > 0)
        qCInfo(lcDb, "Deleted %lld key requests stored before %s (keep_days=%d)", deleted,
               qPrintable(before.toString(QStringLiteral("yyyy-MM-dd HH:mm"))), m_days);
    co_return deleted;
}
