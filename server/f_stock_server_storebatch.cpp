// Key requests that arrive together are stored together: a burst from the
// HMS costs a few database round trips instead of one per request. Each
// request still gets its own answer, after its row is committed.
#include "f_stock_server.h"

#include "database.h"
#include "failure.h"

#include <QDateTime>
#include <QSqlError>
#include <QTimer>
#include <coroutine>

namespace {
// Rows of one multi-row statement (SQL Server takes at most 1000 a VALUES).
constexpr int MaxRowsPerStatement = 100;
} // namespace

struct TForm_server::PendingStore
{
    QByteArray kc, text;
    std::optional<QString> computer;
    bool failed = false;
    std::coroutine_handle<> waiter;
};

namespace {
// Suspends the storing handler until StorePending resumes it. (Awaiters may
// be copied on their way in: the handle goes to the request they point at.)
struct StoreWait
{
    TForm_server::PendingStore *pending;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const noexcept { pending->waiter = handle; }
    void await_resume() const noexcept {}
};
} // namespace

QCoro::Task<std::optional<QString>> TForm_server::StoreWithOthers(QByteArray kc, QByteArray text)
{
    PendingStore pending{kc, text, std::nullopt, false, {}};
    if (m_pendingStores.isEmpty())
        QTimer::singleShot(0, this, &TForm_server::StorePending);
    m_pendingStores.append(&pending);
    StoreWait wait{&pending};
    co_await wait; // resumed by StorePending
    if (pending.failed)
        throw Failure("the key request could not be stored");
    co_return pending.computer;
}

void TForm_server::StorePending()
{
    const QList<PendingStore *> batch = std::exchange(m_pendingStores, {});
    for (qsizetype start = 0; start < batch.size(); start += MaxRowsPerStatement) {
        const QList<PendingStore *> part = batch.mid(start, MaxRowsPerStatement);
        try {
            if (part.size() == 1) {
                part.first()->computer = StoreForComputer(part.first()->kc, part.first()->text);
            } else {
                QList<std::pair<QByteArray, QByteArray>> requests;
                for (const PendingStore *p : part)
                    requests.append({p->kc, p->text});
                const QList<std::optional<QString>> computers = StoreForComputers(requests);
                for (qsizetype i = 0; i < part.size(); ++i)
                    part.at(i)->computer = computers.at(i);
            }
        } catch (const std::exception &) {
            for (PendingStore *p : part)
                p->failed = true;
        }
    }
    // In order of arrival; a handler resumed here may store again later.
    for (PendingStore *p : batch)
        p->waiter.resume();
}

QList<std::optional<QString>>
TForm_server::StoreForComputers(const QList<std::pair<QByteArray, QByteArray>> &requests)
{
    EnsureConnected();
    QSqlDatabase db = QSqlDatabase::database(m_connName, false);
    const Database::Dialect dialect = m_dialect;
    Database::BeginWrite(db, dialect);
    try {
        // One lookup for all ids (bound, never pasted into the statement).
        QSqlQuery lookup(db);
        QStringList marks;
        for (qsizetype i = 0; i < requests.size(); ++i)
            marks << QStringLiteral("?");
        lookup.prepare(QStringLiteral("select computerid, coalesce(computername,'') from workgroup "
                                      "where computerid in (%1)").arg(marks.join(QLatin1Char(','))));
        for (const auto &[kc, text] : requests)
            lookup.addBindValue(QString::fromLatin1(kc));
        if (!lookup.exec())
            Database::RaiseFailure(db, lookup.lastError());
        QHash<QString, QString> names;
        while (lookup.next())
            names.insert(lookup.value(0).toString(), lookup.value(1).toString());
        lookup.finish();

        // One insert for every request with a registered computer.
        QList<std::optional<QString>> computers;
        QStringList rows;
        for (const auto &[kc, text] : requests) {
            const auto found = names.constFind(QString::fromLatin1(kc));
            computers.append(found == names.constEnd() ? std::nullopt : std::optional<QString>(*found));
            if (computers.last())
                rows << Database::InsertRowMarks(dialect);
        }
        if (!rows.isEmpty()) {
            QSqlQuery insert(db);
            insert.prepare(QStringLiteral("insert into servermessage(message,sdatetime,computer) values ") +
                           rows.join(QLatin1Char(',')));
            const QDateTime now = QDateTime::currentDateTime();
            for (qsizetype i = 0; i < requests.size(); ++i) {
                if (!computers.at(i))
                    continue;
                insert.addBindValue(requests.at(i).second); // the bytes as received
                insert.addBindValue(now);
                insert.addBindValue(*computers.at(i));
            }
            if (!insert.exec())
                Database::RaiseFailure(db, insert.lastError());
        }
        if (!db.commit())
            Database::RaiseFailure(db, db.lastError());
        return computers;
    } catch (...) {
        db.rollback();
        throw;
    }
}
