// The real message boxes, answered by a simulated click: the helper that the
// other tests script must itself hand the answer back to the waiting handler.
#include "common/widgets/messagebox.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

class TestMessageBox : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void askGivesTheClickedButton_data();
    void askGivesTheClickedButton();
    void informationNeverBlocks();

private:
    static QMessageBox *openBox();
};

// Finds the first visible top-level QMessageBox, or null when none is shown. The tests poll it
// because they get no pointer to the boxes the helper opens.
QMessageBox *TestMessageBox::openBox()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            return box;
    }
    return nullptr;
}

void TestMessageBox::askGivesTheClickedButton_data()
{
    QTest::addColumn<QMessageBox::StandardButton>("click");
    QTest::addRow("Yes") << QMessageBox::Yes;
    QTest::addRow("No") << QMessageBox::No;
}

void TestMessageBox::askGivesTheClickedButton()
{
    QFETCH(QMessageBox::StandardButton, click);
    QWidget parent;
    parent.show();
    std::optional<QMessageBox::StandardButton> answer;
    bool after = false;
    auto handler = [&]() -> QCoro::Task<> {
        answer = co_await MessageBox::ask(&parent, QMessageBox::Information, QString(),
                                          QStringLiteral("Send LS again?"), QMessageBox::Yes | QMessageBox::No);
        after = true; // the rest of the handler runs
    };
    // Calling the coroutine starts it. It runs up to the co_await and hands control back here
    // while the box stays open.
    handler();
    QTRY_VERIFY_WITH_TIMEOUT(openBox() != nullptr, 5000);
    QMessageBox *box = openBox();
    QCOMPARE(box->text(), QStringLiteral("Send LS again?"));
    QVERIFY(!answer.has_value()); // the handler waits without blocking the loop
    // Clicking must resume the handler with exactly the clicked button as the answer.
    QTest::mouseClick(box->button(click), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(after, 5000);
    QCOMPARE(answer.value(), click);
    // The box must also close once the answer has been handed back.
    QTRY_VERIFY_WITH_TIMEOUT(openBox() == nullptr, 5000);
}

void TestMessageBox::informationNeverBlocks()
{
    // information returns while its box is still open; the test then finds the box and clicks Ok
    // itself.
    MessageBox::information(nullptr, QStringLiteral("About"), QStringLiteral("Version 1.0"));
    QTRY_VERIFY_WITH_TIMEOUT(openBox() != nullptr, 5000);
    QTest::mouseClick(openBox()->button(QMessageBox::Ok), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(openBox() == nullptr, 5000);
}

QTEST_MAIN(TestMessageBox)
#include "tst_messagebox.moc"
