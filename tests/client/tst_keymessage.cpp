/*
 * Checks how key messages are read. CardDataOf turns the items that Link::SplitItems cuts from a
 * message into a room, a begin and an end string. JudgeKeyMessage either accepts a message or
 * returns a reason in junk. The data rows fix the field rules: which item wins, how ids are
 * matched and what fills a missing date or time. They also fix the accepted formats and the exact
 * wording of every rejection, while guestNamesSetNoField builds its own messages around guest
 * names full of field ids.
 */
#include "client/core/keymessage.h"
#include "common/linkrecord.h"

#include <QTest>

class TestKeyMessage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cardData_data();
    void cardData();
    void guestNamesSetNoField_data();
    void guestNamesSetNoField();
    void judgement_data();
    void judgement();
};

// Each row gives a raw message and the room, begin and end expected from it. Begin is the GA value
// followed by the TI value, and end is the GD value followed by the DT value with its first colon
// dropped. A missing time falls back to 000001 for begin and 130000 for end, and a missing date to
// nothing. In the first row, GA261213 and TI1400 give 2612131400, and GD261214 with DT12:00 gives
// 2612141200.
void TestKeyMessage::cardData_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("room");
    QTest::addColumn<QByteArray>("begin");
    QTest::addColumn<QByteArray>("end");
    QTest::addRow("all fields") << QByteArray("KR|WS1|KC1|RN101|GA261213|TI1400|GD261214|DT12:00|\x03x")
                                << QByteArray("101") << QByteArray("2612131400") << QByteArray("2612141200");
    QTest::addRow("times missing") << QByteArray("KR|RN7|GA261213|GD261214|") << QByteArray("7")
                                   << QByteArray("261213000001") << QByteArray("261214130000");
    // DT12:00:00 loses only its first colon, so end is 1200:00, and with no GD nothing comes
    // before it.
    QTest::addRow("only the first colon goes") << QByteArray("KR|DT12:00:00|") << QByteArray()
                                               << QByteArray("000001") << QByteArray("1200:00");
    // TI is copied as it stands, colon included, and with no GA it alone makes begin.
    QTest::addRow("begin keeps its colons") << QByteArray("KR|TI14:00|") << QByteArray()
                                            << QByteArray("14:00") << QByteArray("130000");
    QTest::addRow("later item wins") << QByteArray("KR|RN1|RN2|") << QByteArray("2") << QByteArray("000001")
                                     << QByteArray("130000");
    // An item sets a field only by the two letters it starts with: GNTIMO is a guest name, so TI
    // stays 1200.
    QTest::addRow("an id inside an item sets nothing") << QByteArray("KR|TI1200|GNTIMO|") << QByteArray()
                                                      << QByteArray("1200") << QByteArray("130000");
    // The value is what follows the leading id, so RNGA5 sets the room to GA5 and begin keeps its
    // fallback.
    QTest::addRow("one item, one field") << QByteArray("KR|RNGA5|") << QByteArray("GA5") << QByteArray("000001")
                                         << QByteArray("130000");
    QTest::addRow("ids are case-sensitive") << QByteArray("KR|rn101|ti1200|") << QByteArray()
                                            << QByteArray("000001") << QByteArray("130000");
    QTest::addRow("blanks trimmed first") << QByteArray("KR| RN101 |") << QByteArray("101")
                                          << QByteArray("000001") << QByteArray("130000");
    // Without a closing bar the last value runs up to the ETX byte, so the byte after ETX is not
    // part of the room.
    QTest::addRow("last field without its bar: value ends at ETX")
        << QByteArray("KR|GA261213|GD261214|RN1017\x03j") << QByteArray("1017") << QByteArray("261213000001")
        << QByteArray("261214130000");
    // A message with nothing past its type leaves the room empty and both times at their
    // fallbacks.
    QTest::addRow("type alone") << QByteArray("KR") << QByteArray() << QByteArray("000001")
                                << QByteArray("130000");
}

void TestKeyMessage::cardData()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, room);
    QFETCH(QByteArray, begin);
    QFETCH(QByteArray, end);
    // The message is split into items first, so these rows also cover the splitter's trimming and
    // its stop at ETX.
    const CardData data = CardDataOf(Link::SplitItems(message));
    QCOMPARE(data.room, room);
    QCOMPARE(data.begin, begin);
    QCOMPARE(data.end, end);
}

void TestKeyMessage::guestNamesSetNoField_data()
{
    QTest::addColumn<QByteArray>("name");
    for (const char *name : {"BERNARD", "MARTIN", "TURNER", "GARCIA", "ADTA", "RNXRN999", "GDTIGA", "DTDT"})
        QTest::addRow("%s", name) << QByteArray(name);
}

// A guest's name (GN) holds ids of other fields anywhere, or even at its
// start after GN: before RN or after it, it changes nothing on the card.
void TestKeyMessage::guestNamesSetNoField()
{
    QFETCH(QByteArray, name);
    // Expected card: GA261213 with TI1400 gives begin 2612131400, and GD261215 with DT12:00 gives
    // end 2612151200.
    const QByteArray fields = "RN101|GA261213|TI1400|GD261215|DT12:00";
    for (const QByteArray &message : {"KR|WS1|KC1|GN" + name + "|" + fields + "|",
                                      "KR|WS1|KC1|" + fields + "|GN" + name + "|"}) {
        const Judgement judged = JudgeKeyMessage(message);
        // A rejected message fails here, with its junk text shown as the reason.
        QVERIFY2(judged.message, qPrintable(judged.junk));
        QCOMPARE(judged.message->card.room, QByteArray("101"));
        QCOMPARE(judged.message->card.begin, QByteArray("2612131400"));
        QCOMPARE(judged.message->card.end, QByteArray("2612151200"));
    }
}

// Each row gives a message, the rejection text expected for it and, for accepted key requests, the
// room. The rows cover the room rule, control bytes in RN, GA and TI, dates as real yymmdd days,
// times in four forms, and check-out not before check-in.
void TestKeyMessage::judgement_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("junk"); // empty: it may be performed
    QTest::addColumn<QByteArray>("room");
    const QByteArray tail = "\x03" "x";
    QTest::addRow("key request as handed on") << "KR|WS1|KC1|RN101|GA261213|TI1400|GD261214|DT12:00|" + tail
                                              << QString() << QByteArray("101");
    QTest::addRow("key request without dates") << QByteArray("KR|WS1|KC1|RN101|") << QString() << QByteArray("101");
    QTest::addRow("room with letters and a dash") << QByteArray("KR|RN12-B|") << QString() << QByteArray("12-B");
    QTest::addRow("seconds in the times") << QByteArray("KR|RN1|TI140000|DT12:00:00|") << QString() << QByteArray("1");
    QTest::addRow("times with colons") << QByteArray("KR|RN1|GA261213|TI09:00|GD261214|DT12:00:00|") << QString()
                                       << QByteArray("1");
    QTest::addRow("guest name holding RN before the room")
        << QByteArray("KR|WS1|GNBERNARD|RN101|") << QString() << QByteArray("101");
    QTest::addRow("a late RN item wins") << QByteArray("KR|RN101|GNX|RN102|") << QString() << QByteArray("102");
    // A key delete is accepted with only KC and RN; its room is never compared.
    QTest::addRow("key delete") << QByteArray("KD|KC1|RN101|") << QString() << QByteArray();
    // The length is passed because the literal holds a NUL that would otherwise end it. The
    // literal is split after \xff so that the 6 is not read as a further hex digit.
    QTest::addRow("NUL in the room") << QByteArray("KR|RN5\0\xff" "6|", 10) << QStringLiteral("its RN holds a control byte")
                                     << QByteArray();
    QTest::addRow("NUL in a key delete's room") << QByteArray("KD|RN5\0" "6|", 9)
                                                << QStringLiteral("its RN holds a control byte") << QByteArray();
    // The expected text names only the control byte, so the date's form is not judged here.
    QTest::addRow("tab in a date") << QByteArray("KR|RN1|GA26\t1213|") << QStringLiteral("its GA holds a control byte")
                                   << QByteArray();
    // The literal is split after \x7f so the 0 stays a separate character.
    QTest::addRow("DEL in a time") << QByteArray("KR|RN1|TI14\x7f" "0|") << QStringLiteral("its TI holds a control byte")
                                   << QByteArray();
    // A byte above ASCII is no control byte, so it fails the room rule instead and is quoted in
    // the text.
    QTest::addRow("byte above ASCII in the room")
        << QByteArray("KR|RN1\xff|") << QStringLiteral("its room number \"1\xff\" is not 1 to 16 letters, digits or \"-\"")
        << QByteArray();
    QTest::addRow("no room") << QByteArray("KR|KC1|") << QStringLiteral("its room number \"\" is not 1 to 16 letters, digits or \"-\"")
                             << QByteArray();
    // Seventeen characters, one past the limit of sixteen.
    QTest::addRow("room too long") << QByteArray("KR|RN12345678901234567|")
                                   << QStringLiteral("its room number \"12345678901234567\" is not 1 to 16 letters, digits or \"-\"")
                                   << QByteArray();
    QTest::addRow("letters in a date") << QByteArray("KR|RN1|GA26I213|")
                                       << QStringLiteral("its GA \"26I213\" is no date (yymmdd)") << QByteArray();
    QTest::addRow("date too long") << QByteArray("KR|RN1|GD2612140|")
                                   << QStringLiteral("its GD \"2612140\" is no date (yymmdd)") << QByteArray();
    QTest::addRow("month 13") << QByteArray("KR|RN1|GA991399|") << QStringLiteral("its GA \"991399\" is no date (yymmdd)")
                              << QByteArray();
    // 270230 has a valid month but no such day, so dates are checked against the calendar and not
    // only by range.
    QTest::addRow("30 February") << QByteArray("KR|RN1|GD270230|")
                                 << QStringLiteral("its GD \"270230\" is no date (yymmdd)") << QByteArray();
    const QString noTime = QStringLiteral("its %1 \"%2\" is no time of the day (hhmm, hhmmss, hh:mm or hh:mm:ss)");
    QTest::addRow("hour 24") << QByteArray("KR|RN1|TI2400|") << noTime.arg(QStringLiteral("TI"), QStringLiteral("2400"))
                             << QByteArray();
    QTest::addRow("minute 60 with a colon") << QByteArray("KR|RN1|DT12:60|")
                                            << noTime.arg(QStringLiteral("DT"), QStringLiteral("12:60")) << QByteArray();
    QTest::addRow("colon out of place") << QByteArray("KR|RN1|TI1:400|")
                                        << noTime.arg(QStringLiteral("TI"), QStringLiteral("1:400")) << QByteArray();
    QTest::addRow("five digits") << QByteArray("KR|RN1|DT12000|") << noTime.arg(QStringLiteral("DT"), QStringLiteral("12000"))
                                 << QByteArray();
    // The text gives both moments in full, as 261213 with DT1200 becomes 2026-12-13, 12:00:00.
    QTest::addRow("check-out before check-in")
        << QByteArray("KR|RN1|GA261214|TI1400|GD261213|DT1200|")
        << QStringLiteral("its check-out (GD 2026-12-13, DT 12:00:00) is before its check-in (GA 2026-12-14, TI 14:00:00)")
        << QByteArray();
    // The same date with an earlier check-out time is also rejected; the next row shows a later
    // time passes.
    QTest::addRow("check-out earlier the same day")
        << QByteArray("KR|RN1|GA261213|TI14:00|GD261213|DT12:00|")
        << QStringLiteral("its check-out (GD 2026-12-13, DT 12:00:00) is before its check-in (GA 2026-12-13, TI 14:00:00)")
        << QByteArray();
    QTest::addRow("same day, later") << QByteArray("KR|RN1|GA261213|TI0900|GD261213|DT17:00|") << QString()
                                     << QByteArray("1");
    // An LS message is rejected by its type alone.
    QTest::addRow("no key message") << QByteArray("LS|DA261213|") << QStringLiteral("it is neither a key request nor a key delete")
                                    << QByteArray();
}

void TestKeyMessage::judgement()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, junk);
    QFETCH(QByteArray, room);
    const Judgement judged = JudgeKeyMessage(message);
    QCOMPARE(judged.junk, junk);
    // Junk and message exclude each other: a row with empty junk must yield a message, and any
    // other row must yield none.
    QCOMPARE(judged.message.has_value(), junk.isEmpty());
    // The room is compared only for accepted key requests, so the empty room column of the key
    // delete row goes unused.
    if (judged.message && judged.message->kind == KeyMessage::Kind::KeyRequest)
        QCOMPARE(judged.message->card.room, room);
}

QTEST_APPLESS_MAIN(TestKeyMessage)
#include "tst_keymessage.moc"
