// The status memo: what it keeps, where its view stays, what it copies.
#include "server/window/statusmemo.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <QWheelEvent>

class TestStatusMemo : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void keepsTheLastLines_data();
    void keepsTheLastLines();
    void selectionStaysOnItsLines();
    void followsTheEndUnlessScrolledBack();
    void copiesTheSelectedLines();
    void operatorTakesLinesOut_data();
    void operatorTakesLinesOut();
};

static QStringList numbered(int first, int count, int width = 0)
{
    QStringList lines;
    for (int i = first; i < first + count; ++i)
        lines << QStringLiteral("line %1 ").arg(i) + QString(width, QLatin1Char('x'));
    return lines;
}

void TestStatusMemo::keepsTheLastLines_data()
{
    QTest::addColumn<int>("capacity");
    QTest::addColumn<QList<int>>("batches"); // lines appended per call
    QTest::addColumn<int>("width");          // extra characters per line
    QTest::addColumn<int>("firstKept");
    QTest::addColumn<int>("kept");

    QTest::newRow("below capacity") << 10 << QList<int>{3, 4} << 0 << 0 << 7;
    QTest::newRow("exactly full") << 10 << QList<int>{10} << 0 << 0 << 10;
    QTest::newRow("over, one by one") << 10 << QList<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1} << 0 << 2 << 10;
    QTest::newRow("one batch longer than the memo") << 10 << QList<int>{4, 25} << 0 << 19 << 10;
    // Lines fill many blocks; the oldest blocks go with their lines.
    QTest::newRow("many blocks") << 1000 << QList<int>{700, 700, 700} << 300 << 1100 << 1000;
    // A line longer than a block has a block of its own.
    QTest::newRow("lines longer than a block") << 3 << QList<int>{2, 2} << 70000 << 1 << 3;
    QTest::newRow("a memo of one line") << 1 << QList<int>{3, 2} << 0 << 4 << 1;
}

void TestStatusMemo::keepsTheLastLines()
{
    QFETCH(int, capacity);
    QFETCH(QList<int>, batches);
    QFETCH(int, width);
    QFETCH(int, firstKept);
    QFETCH(int, kept);

    StatusMemo memo(capacity);
    int next = 0;
    for (int count : batches) {
        memo.append(numbered(next, count, width));
        next += count;
    }
    QCOMPARE(memo.lineCount(), kept);
    QCOMPARE(memo.lines(), numbered(firstKept, kept, width));
    QCOMPARE(memo.line(kept), QString()); // past the end
    // The blocks of lines that went are gone too.
    const qsizetype lineBytes = numbered(next, 1, width).first().toUtf8().size();
    QVERIFY2(memo.heldBytes() <= kept * lineBytes + 2 * std::max<qsizetype>(64 * 1024, lineBytes),
             qPrintable(QString::number(memo.heldBytes())));
}

void TestStatusMemo::selectionStaysOnItsLines()
{
    StatusMemo memo(10);
    memo.append(numbered(0, 10));
    memo.selectLines(6, 8);
    // Three lines go: the selection moves up with its lines.
    memo.append(numbered(10, 3));
    QCOMPARE(memo.selectedText(), numbered(6, 3).join(QLatin1Char('\n')));
    // Its first line goes too: what is left of it stays selected.
    memo.append(numbered(13, 4));
    QCOMPARE(memo.selectedText(), numbered(7, 2).join(QLatin1Char('\n')));
    // All of it goes: nothing is selected.
    memo.append(numbered(17, 5));
    QVERIFY(memo.selectionFirst() > memo.selectionLast());
    QCOMPARE(memo.selectedText(), QString());
}

void TestStatusMemo::followsTheEndUnlessScrolledBack()
{
    StatusMemo memo(1000);
    memo.resize(300, 120);
    memo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&memo));
    memo.append(numbered(0, 100));
    QVERIFY(memo.followsEnd());
    const int endTop = memo.topLine();
    QVERIFY(endTop > 0 && endTop < 100);

    // The wheel turned back: the view stays where it is as lines arrive.
    const QPointF at(10, 10);
    QWheelEvent back(at, memo.mapToGlobal(at), {}, {0, 120}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(memo.viewport(), &back);
    QVERIFY(!memo.followsEnd());
    const int top = memo.topLine();
    QCOMPARE(top, endTop - 3);
    memo.append(numbered(100, 5));
    QCOMPARE(memo.topLine(), top);

    // End follows the newest line again.
    QTest::keyClick(&memo, Qt::Key_End);
    QVERIFY(memo.followsEnd());
    QCOMPARE(memo.topLine(), endTop + 5);
}

void TestStatusMemo::copiesTheSelectedLines()
{
    StatusMemo memo(100);
    memo.resize(300, 200);
    memo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&memo));
    memo.append(numbered(0, 5));
    QApplication::clipboard()->setText(QStringLiteral("before"));
    memo.selectLines(2, 3);
    // A click below the last line selects nothing.
    QTest::mouseClick(memo.viewport(), Qt::LeftButton, {}, QPoint(10, memo.viewport()->height() - 5));
    QVERIFY(memo.selectionFirst() > memo.selectionLast());
    memo.copy(); // nothing selected: the clipboard keeps its text
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
    memo.selectLines(3, 1); // either way round
    memo.copyAction()->trigger();
    QCOMPARE(QApplication::clipboard()->text(), numbered(1, 3).join(QLatin1Char('\n')));
    memo.selectAllAction()->trigger();
    memo.copy();
    QCOMPARE(QApplication::clipboard()->text(), numbered(0, 5).join(QLatin1Char('\n')));
}

void TestStatusMemo::operatorTakesLinesOut_data()
{
    QTest::addColumn<int>("first"); // -1: Ctrl+A; -2: no selection
    QTest::addColumn<int>("last");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QList<int>>("kept");

    QTest::newRow("Delete, lines in the middle") << 3 << 5 << "Delete" << QList<int>{0, 1, 2, 6, 7, 8, 9};
    QTest::newRow("Backspace, the first line") << 0 << 0 << "Backspace" << QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9};
    QTest::newRow("Cut, the last lines") << 8 << 9 << "Cut" << QList<int>{0, 1, 2, 3, 4, 5, 6, 7};
    QTest::newRow("Ctrl+A, then Delete") << -1 << -1 << "Delete" << QList<int>{};
    QTest::newRow("nothing selected") << -2 << -2 << "Cut" << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
}

void TestStatusMemo::operatorTakesLinesOut()
{
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(QString, how);
    QFETCH(QList<int>, kept);

    StatusMemo memo(10);
    memo.resize(300, 120);
    memo.show();
    QVERIFY(QTest::qWaitForWindowActive(&memo));
    const QStringList lines = numbered(0, 10, 300); // long enough to fill several blocks
    memo.append(lines);
    if (first == -1)
        QTest::keyClick(&memo, Qt::Key_A, Qt::ControlModifier);
    else if (first == -2)
        memo.clearSelection();
    else
        memo.selectLines(first, last);
    QApplication::clipboard()->setText(QStringLiteral("before"));
    if (how == QLatin1String("Delete"))
        QTest::keyClick(&memo, Qt::Key_Delete);
    else if (how == QLatin1String("Backspace"))
        QTest::keyClick(&memo, Qt::Key_Backspace);
    else
        QTest::keyClick(&memo, Qt::Key_X, Qt::ControlModifier);

    QStringList expected;
    for (int row : kept)
        expected << lines.at(row);
    QCOMPARE(memo.lines(), expected);
    QVERIFY(memo.selectionFirst() > memo.selectionLast());
    const bool cut = how == QLatin1String("Cut") && first >= 0;
    QCOMPARE(QApplication::clipboard()->text(),
             cut ? lines.mid(first, last - first + 1).join(QLatin1Char('\n')) : QStringLiteral("before"));
    // The text of the lines taken out is not held any more.
    QVERIFY(memo.heldBytes() <= std::max<qsizetype>(1, (expected.join(QString()).size() + 65535) / 65536) * 65536);

    // New lines follow the ones left, and the memo still keeps its last ten.
    memo.append(numbered(10, 12));
    QCOMPARE(memo.lines(), (expected + numbered(10, 12)).mid(expected.size() + 12 - 10));
    QVERIFY(memo.followsEnd());
}

QTEST_MAIN(TestStatusMemo)
#include "tst_statusmemo.moc"
