// The card issuing loop: one tick a second reads the encoder and performs
// the oldest waiting key message on each new card.
#include "Unit1.h"

#include "crelox.h"
#include "delay.h"
#include "displaytext.h"
#include "failure.h"
#include "keyrequest.h"
#include "linkrecord.h"

#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <cstring>

namespace {

// Stops at the first NUL but never reads past CRELOX_BUFFER_SIZE, so a buffer filled without a
// terminator is still read within bounds.
QByteArray bufferText(const char *buffer)
{
    return QByteArray(buffer, qsizetype(strnlen(buffer, CRELOX_BUFFER_SIZE)));
}

} // namespace

// Goes on ticking unless a close was requested; then the close it stood for is done now.
void TForm1::Finish()
{
    if (!CloseRequested)
        Timer1->start();
    else
        close(); // hides the window again unless Exit was pressed
}

QCoro::Task<> TForm1::Timer1Timer()
{
    // The timer is stopped for the whole tick, so the awaits below never let a second tick start;
    // each path out starts it again or calls Finish.
    Timer1->stop();
    try {
        char buffer[CRELOX_BUFFER_SIZE] = {};
        const unsigned char status = ReadCard(buffer);
        const QByteArrayList card = Link::SplitItems(bufferText(buffer));
        if (status != 0 && status != 7) {
            StatusPanel1->setText(QStringLiteral("Put The Card!"));
            // Clearing the last number makes the same card count as new when it is laid on again.
            LastCardNo.clear();
            for (QLineEdit *box : {Edit1, Edit3, Edit8, Edit9})
                box->clear();
            Finish();
            co_return;
        }
        if (card.size() < 4)
            throw Failure("the card holds fewer than four items");
        Edit1->setText(DisplayText(card.at(0)));
        Edit3->setText(DisplayText(card.at(3)));
        Edit8->setText(DisplayText(card.at(1)));
        Edit9->setText(DisplayText(card.at(2)));
        // A card still showing the last number takes no message, so one card never performs two in
        // a row.
        if (card.at(3) == LastCardNo) {
            Timer1->start(); // this card was dealt with
            co_return;
        }
        LastCardNo = card.at(3);

        // A message nobody can perform is deleted, and the same card goes to
        // the next one: junk must cost no card.
        std::optional<Message> row;
        QByteArrayList items;
        QByteArray type;
        // For example, with two waiting rows, the first of an unknown type and the second KR, the
        // first is deleted with a history line and the second is performed on this card.
        for (;;) {
            row = NextMessage();
            if (!row) {
                Finish();
                co_return;
            }
            const QByteArray message = row->message.value_or(QByteArray());
            AddHistoryLine(DisplayLine(message));
            items = Link::SplitItems(message);
            type = Link::RecordTypeOf(items).value_or(QByteArray());
            if (type == "KR" || type == "KD")
                break;
            DeleteMessage(row->id);
            const QString why = !row->message ? QStringLiteral("it has no text")
                                : items.isEmpty() ? QStringLiteral("it is empty")
                                                  : QStringLiteral("it is neither a key request nor a key delete");
            AddHistoryLine(QStringLiteral("Skipped the message above: ") + why);
        }
        if (type == "KD") {
            DeleteMessage(row->id);
            CancelCard();
            co_await Delay(100, this);
            _beep();
        } else {
            const CardData data = CardDataOf(items);
            IssueCard(data.room.constData(), 0, data.begin.constData(), data.end.constData(), buffer);
            // The text IssueCard leaves becomes the last number, so the card just written is not
            // taken as new on the next tick.
            LastCardNo = bufferText(buffer);
            DeleteMessage(row->id);
        }
        Timer1->start();
    } catch (const std::exception &) {
        Finish();
        StatusPanel1->setText(QStringLiteral("System Error"));
    }
}
