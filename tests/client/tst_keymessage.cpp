#include "client/core/keymessage.h"
#include "common/linkrecord.h"

#include <QTest>

class TestKeyMessage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cardData_data();
    void cardData();
    void judgement_data();
    void judgement();
};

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
    QTest::addRow("only the first colon goes") << QByteArray("KR|DT12:00:00|") << QByteArray()
                                               << QByteArray("000001") << QByteArray("1200:00");
    QTest::addRow("begin keeps its colons") << QByteArray("KR|TI14:00|") << QByteArray()
                                            << QByteArray("14:00") << QByteArray("130000");
    QTest::addRow("later item wins") << QByteArray("KR|RN1|RN2|") << QByteArray("2") << QByteArray("000001")
                                     << QByteArray("130000");
    QTest::addRow("id anywhere in an item") << QByteArray("KR|TI1200|GNTIMO|") << QByteArray()
                                            << QByteArray("TIMO") << QByteArray("130000");
    QTest::addRow("one item, several fields") << QByteArray("KR|RNGA5|") << QByteArray("GA5")
                                              << QByteArray("GA5000001") << QByteArray("130000");
    QTest::addRow("ids are case-sensitive") << QByteArray("KR|rn101|ti1200|") << QByteArray()
                                            << QByteArray("000001") << QByteArray("130000");
    QTest::addRow("blanks trimmed first") << QByteArray("KR| RN101 |") << QByteArray("101")
                                          << QByteArray("000001") << QByteArray("130000");
    QTest::addRow("last field without its bar: value ends at ETX")
        << QByteArray("KR|GA261213|GD261214|RN1017\x03j") << QByteArray("1017") << QByteArray("261213000001")
        << QByteArray("261214130000");
    QTest::addRow("type alone") << QByteArray("KR") << QByteArray() << QByteArray("000001")
                                << QByteArray("130000");
}

void TestKeyMessage::cardData()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, room);
    QFETCH(QByteArray, begin);
    QFETCH(QByteArray, end);
    const CardData data = CardDataOf(Link::SplitItems(message));
    QCOMPARE(data.room, room);
    QCOMPARE(data.begin, begin);
    QCOMPARE(data.end, end);
}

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
    QTest::addRow("seconds in the times") << QByteArray("KR|RN1|TI140000|DT12:0000|") << QString() << QByteArray("1");
    QTest::addRow("second colon in an end time") << QByteArray("KR|RN1|DT12:00:00|")
                                                 << QStringLiteral("its DT \"1200:00\" is not what the encoder takes")
                                                 << QByteArray();
    QTest::addRow("key delete") << QByteArray("KD|KC1|RN101|") << QString() << QByteArray();
    QTest::addRow("NUL in the room") << QByteArray("KR|RN5\0\xff" "6|", 10) << QStringLiteral("its RN holds a control byte")
                                     << QByteArray();
    QTest::addRow("NUL in a key delete's room") << QByteArray("KD|RN5\0" "6|", 9)
                                                << QStringLiteral("its RN holds a control byte") << QByteArray();
    QTest::addRow("tab in a date") << QByteArray("KR|RN1|GA26\t1213|") << QStringLiteral("its GA holds a control byte")
                                   << QByteArray();
    QTest::addRow("DEL in a time") << QByteArray("KR|RN1|TI14\x7f" "0|") << QStringLiteral("its TI holds a control byte")
                                   << QByteArray();
    QTest::addRow("byte above ASCII in the room")
        << QByteArray("KR|RN1\xff|") << QStringLiteral("its room number \"1\xff\" is not 1 to 16 letters, digits or \"-\"")
        << QByteArray();
    QTest::addRow("no room") << QByteArray("KR|KC1|") << QStringLiteral("its room number \"\" is not 1 to 16 letters, digits or \"-\"")
                             << QByteArray();
    QTest::addRow("room too long") << QByteArray("KR|RN12345678901234567|")
                                   << QStringLiteral("its room number \"12345678901234567\" is not 1 to 16 letters, digits or \"-\"")
                                   << QByteArray();
    QTest::addRow("letters in a date") << QByteArray("KR|RN1|GA26I213|")
                                       << QStringLiteral("its GA \"26I213\" is not what the encoder takes") << QByteArray();
    QTest::addRow("date too long") << QByteArray("KR|RN1|GD2612140|")
                                   << QStringLiteral("its GD \"2612140\" is not what the encoder takes") << QByteArray();
    QTest::addRow("colon left in a begin time") << QByteArray("KR|RN1|TI14:00|")
                                                << QStringLiteral("its TI \"14:00\" is not what the encoder takes") << QByteArray();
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
    QCOMPARE(judged.message.has_value(), junk.isEmpty());
    if (judged.message && judged.message->kind == KeyMessage::Kind::KeyRequest)
        QCOMPARE(judged.message->card.room, room);
}

QTEST_APPLESS_MAIN(TestKeyMessage)
#include "tst_keymessage.moc"
