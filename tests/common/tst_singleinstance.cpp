/*
 * Exercises SingleInstance through acquire(): the first object with a name holds it, and a later
 * one with the same name is refused and makes the holder emit raiseRequested. The other tests
 * check that the lock path follows XDG_RUNTIME_DIR, so two users' copies never collide, and that a
 * lock naming a dead process plus an old socket file do not stop the next copy.
 */
#include "common/singleinstance.h"

#include <QCoreApplication>
#include <QFile>
#include <QSysInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

class TestSingleInstance : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void secondCopyRaisesTheFirst();
    void usersDoNotBlockEachOther();
    void leftoversOfACrashDoNotBlock();
};

void TestSingleInstance::secondCopyRaisesTheFirst()
{
    SingleInstance first(QStringLiteral("tst-one"));
    QVERIFY(first.acquire());
    // The spy exists before the second copy tries, so a raise request sent during second.acquire()
    // is still counted.
    QSignalSpy raised(&first, &SingleInstance::raiseRequested);
    SingleInstance second(QStringLiteral("tst-one"));
    QVERIFY(!second.acquire());
    QVERIFY(raised.wait(2000));
    QVERIFY(QFile::permissions(first.socketPath()) & QFile::WriteOwner);
    QVERIFY(!(QFile::permissions(first.socketPath()) & QFile::WriteOther));
}

void TestSingleInstance::usersDoNotBlockEachOther()
{
    // Another user has another runtime folder: both copies run.
    SingleInstance mine(QStringLiteral("tst-two"));
    QVERIFY(mine.acquire());
    QTemporaryDir otherUser;
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(otherUser.path()));
    QFile::setPermissions(otherUser.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    SingleInstance theirs(QStringLiteral("tst-two"));
    const bool acquired = theirs.acquire();
    // Restored before any check, because a failing QVERIFY returns at once and would leave the
    // other folder set for the next tests.
    qputenv("XDG_RUNTIME_DIR", saved);
    QVERIFY(acquired);
    QVERIFY(theirs.lockPath().startsWith(otherUser.path()));
}

void TestSingleInstance::leftoversOfACrashDoNotBlock()
{
    // A copy that crashed leaves a lock naming a dead process and a socket file.
    const SingleInstance names(QStringLiteral("tst-three"));
    QFile lock(names.lockPath());
    QVERIFY(lock.open(QIODevice::WriteOnly));
    lock.write("999999\n" + QCoreApplication::applicationName().toUtf8() + '\n' +
               QSysInfo::machineHostName().toUtf8() + '\n');
    lock.close();
    QFile stale(names.socketPath());
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.close();

    SingleInstance next(QStringLiteral("tst-three"));
    QVERIFY(next.acquire());
    QSignalSpy raised(&next, &SingleInstance::raiseRequested);
    SingleInstance again(QStringLiteral("tst-three"));
    QVERIFY(!again.acquire());
    // The signal shows that the old socket file was replaced by one that answers.
    QVERIFY(raised.wait(2000));
}

// The core application gives the event loop that QSignalSpy::wait runs.
QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
