#include "common/delay.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QTimer>
#include <QTest>

class TestDelay : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void zeroReturnsAtOnce();
    void otherHandlersRunDuringTheWait();
    void nestedRunsFinishInTheirOwnOrder();
    void ownerDestroyedNeverResumes();
};

void TestDelay::zeroReturnsAtOnce()
{
    bool done = false;
    [](bool &done) -> QCoro::Task<> {
        co_await Delay(0);
        done = true;
    }(done);
    QVERIFY(done); // no suspension at all
}

void TestDelay::otherHandlersRunDuringTheWait()
{
    QStringList order;
    // Coroutine lambdas take what they use as parameters: captures would be
    // gone once the lambda object is, while the coroutine still waits.
    auto handler = [](QStringList &order, QString name, int ms) -> QCoro::Task<> {
        order << name + QStringLiteral(" start");
        co_await Delay(ms);
        order << name + QStringLiteral(" end");
    };
    QElapsedTimer clock;
    clock.start();
    handler(order, QStringLiteral("a"), 300);
    // The first handler returned at its wait: the caller goes on at once.
    QCOMPARE(order, QStringList{QStringLiteral("a start")});
    QTimer::singleShot(50, [&] { order << QStringLiteral("timer"); });
    handler(order, QStringLiteral("b"), 100);
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), 5, 2000);
    QCOMPARE(order, (QStringList{QStringLiteral("a start"), QStringLiteral("b start"),
                                 QStringLiteral("timer"), QStringLiteral("b end"),
                                 QStringLiteral("a end")}));
    QVERIFY(clock.elapsed() >= 300);
}

void TestDelay::nestedRunsFinishInTheirOwnOrder()
{
    // A long wait started first must not be held up by shorter ones started
    // later (nested event loops would unwind last-in-first-out).
    QList<int> finished;
    auto handler = [](QList<int> &finished, int id, int ms) -> QCoro::Task<> {
        co_await Delay(ms);
        finished << id;
    };
    handler(finished, 1, 100);
    for (int i = 2; i <= 20; ++i)
        handler(finished, i, 100 + i * 20);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 20, 3000);
    for (int i = 0; i < 20; ++i)
        QCOMPARE(finished.at(i), i + 1);
}

void TestDelay::ownerDestroyedNeverResumes()
{
    auto *owner = new QObject;
    bool resumed = false;
    [](QObject *owner, bool &resumed) -> QCoro::Task<> {
        co_await Delay(50, owner);
        resumed = true;
    }(owner, resumed);
    delete owner;
    QTest::qWait(200);
    QVERIFY(!resumed);
}

QTEST_GUILESS_MAIN(TestDelay)
#include "tst_delay.moc"
