/*
 * Checks CardDataOf on messages split by Link::SplitItems; each row gives the room and the begin
 * and end strings it expects. Begin is GA then TI, with 000001 for a missing time. End is GD then
 * DT with its first colon dropped, and 130000 for a missing time.
 */
#include "keyrequest.h"
#include "linkrecord.h"

#include <QTest>

class TestKeyRequest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cardData_data();
    void cardData();
};

void TestKeyRequest::cardData_data()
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
    // Here an id found anywhere in an item sets that field with the item past its first two
    // letters. GNTIMO holds TI, so TIMO replaces 1200, and with no GA begin is TIMO.
    QTest::addRow("id anywhere in an item") << QByteArray("KR|TI1200|GNTIMO|") << QByteArray()
                                            << QByteArray("TIMO") << QByteArray("130000");
    // RNGA5 sets both the room and GA to GA5, so with no TI begin is GA5000001.
    QTest::addRow("one item, several fields") << QByteArray("KR|RNGA5|") << QByteArray("GA5")
                                              << QByteArray("GA5000001") << QByteArray("130000");
    QTest::addRow("ids are case-sensitive") << QByteArray("KR|rn101|ti1200|") << QByteArray()
                                            << QByteArray("000001") << QByteArray("130000");
    // Blanks around an item are trimmed before its id is read, so the room is 101.
    QTest::addRow("blanks trimmed first") << QByteArray("KR| RN101 |") << QByteArray("101")
                                          << QByteArray("000001") << QByteArray("130000");
    QTest::addRow("last field without its bar: value ends at ETX")
        << QByteArray("KR|GA261213|GD261214|RN1017\x03j") << QByteArray("1017") << QByteArray("261213000001")
        << QByteArray("261214130000");
    QTest::addRow("type alone") << QByteArray("KR") << QByteArray() << QByteArray("000001")
                                << QByteArray("130000");
}

void TestKeyRequest::cardData()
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

QTEST_APPLESS_MAIN(TestKeyRequest)
#include "tst_keyrequest.moc"
