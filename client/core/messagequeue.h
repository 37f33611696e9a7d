#pragma once

#include "common/database.h"
#include "client/core/keymessage.h"

#include <QFuture>
#include <QObject>
#include <QThread>
#include <functional>

// The client's waiting key messages (table `servermessage`, the rows of this
// computer), on a thread of its own with a connection of its own: a locked
// or slow database delays the cards, never the window or the intake. Every
// statement has a time limit. Every call returns at once with a future;
// calls run one at a time, in the order they were made.
class MessageQueue : public QObject
{
public:
    // The outcome of a call: done, or why not (the driver's message).
    struct Result
    {
        bool ok = false;
        QString error;
    };
    // A message nobody can perform, deleted on the way to the next one.
    struct Skipped
    {
        std::optional<QByteArray> text; // none: the row had no text
        QString why;
    };
    // The oldest message that can be performed, if any, and the junk that
    // was deleted ahead of it in this step.
    struct Next
    {
        Result result;
        qint64 id = 0;
        QByteArray text;
        std::optional<KeyMessage> message; // none: no message waits (or more junk may follow)
        QList<Skipped> skipped;
        bool moreJunk = false; // the step ended on junk: ask again
    };

    // Statements that wait longer than this for a lock or a server fail.
    static constexpr int StatementTimeoutMs = 5000;
    // Junk rows read and deleted in one step.
    static constexpr int JunkPerStep = 500;

    explicit MessageQueue(QObject *parent = nullptr);
    // Waits for the call under way, then closes the connection.
    ~MessageQueue() override;

    // Connects to the database; the rows are those stored for `computer`.
    QFuture<Result> open(const Database::ServerSettings &settings, const QString &computer);
    // A received text to store for this computer, with the identity its
    // sender gave it (none: a bare text).
    struct Incoming
    {
        QByteArray text;
        QString ident;
    };
    // The outcome of storing received texts together: all are committed in
    // one transaction, or none is.
    struct Stored
    {
        Result result;
        // For each text: it was received before (by its identity) and is
        // not stored again.
        QList<bool> duplicate;
    };
    // Stores received texts for this computer, each identified text once
    // only (the table messagereceived remembers identities for
    // ReceivedKeptDays). The outcome is handed to `done` on the queue's
    // thread; the caller passes it on (see QueuedAnswer).
    void store(const QList<Incoming> &texts, std::function<void(Stored)> done);
    // How long the identities of received texts are remembered.
    static constexpr int ReceivedKeptDays = 30;
    // One step towards the oldest message that can be performed: up to
    // JunkPerStep rows are read, and the junk among them ahead of the first
    // good one is deleted in one statement.
    QFuture<Next> next();
    QFuture<Result> remove(qint64 id);
    // Clear Message: every waiting message of this computer.
    QFuture<Result> clear();
    // How many messages of this computer wait for a card.
    struct Count
    {
        Result result;
        qint64 waiting = 0;
    };
    QFuture<Count> count();

    class Impl;

private:
    Impl *m_impl;
    QThread m_thread;
};
