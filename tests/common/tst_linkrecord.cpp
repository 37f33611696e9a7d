/*
 * Checks the link record helpers on plain, framed and random bytes. Frame wraps text as STX, the
 * text, ETX and a check byte that Checksum computes as the XOR of the text bytes and ETX.
 * SplitItems cuts on '|', and RecordTypeOf and FieldValue read the type and fields from those
 * items. TrimControls strips the frame ends and Terminated restores them, while the record
 * builders are checked for their date and time layout. A seeded random run feeds odd bytes through
 * the same helpers and checks that their size and XOR rules hold.
 */
#include "common/linkrecord.h"

#include <QRandomGenerator>
#include <QTest>

using namespace Link;

class TestLinkRecord : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void checksum_data();
    void checksum();
    void frameIsTextPlusThree();
    void splitItems_data();
    void splitItems();
    void recordType_data();
    void recordType();
    void fieldValue_data();
    void fieldValue();
    void trimControls();
    void terminated_data();
    void terminated();
    void builtRecords();
    void randomBytesNeverBreakAnything();
};

void TestLinkRecord::checksum_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<char>("expected");
    // For abc, 0x61^0x62^0x63 = 0x60, and XOR with ETX gives 0x60^0x03 = 0x63.
    QTest::addRow("abc") << QByteArray("abc") << char(0x63);
    QTest::addRow("LS|") << QByteArray("LS|") << char(0x60);
    // bytes that combine to 0x03 give 0x00, to 0x01 give STX: sent unescaped
    QTest::addRow("checksum 0x00") << QByteArray("\x01\x02", 2) << char(0x00);
    QTest::addRow("checksum STX") << QByteArray("A@") << char(0x02);
    // 0xff^0x80 = 0x7f, so bytes above 0x7f take part as plain bits.
    QTest::addRow("high bytes") << QByteArray("\xff\x80") << char(0x7f ^ 0x03);
}

void TestLinkRecord::checksum()
{
    QFETCH(QByteArray, text);
    QFETCH(char, expected);
    QCOMPARE(Checksum(text), expected);
    const QByteArray framed = Frame(text);
    // Frame must end with the same byte Checksum gives, after STX, the text unchanged and ETX.
    QCOMPARE(framed, STX + text + ETX + expected);
}

void TestLinkRecord::frameIsTextPlusThree()
{
    const QByteArray framed = Frame("LS|DA261213|TI101010|");
    // The 21-character LS text plus STX, ETX and one check byte.
    QCOMPARE(framed.size(), 21 + 3);
    QCOMPARE(framed.front(), STX);
    QCOMPARE(framed.at(framed.size() - 2), ETX);
}

void TestLinkRecord::splitItems_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArrayList>("items");
    // Only an empty piece after the last separator is dropped: empty text gives no items, '||'
    // gives two empty ones, and a tail after the last '|' stays as an item.
    QTest::addRow("empty") << QByteArray() << QByteArrayList{};
    QTest::addRow("no separator") << QByteArray("abc") << QByteArrayList{"abc"};
    QTest::addRow("record ends with |") << QByteArray("KR|RN101|") << QByteArrayList{"KR", "RN101"};
    QTest::addRow("two separators") << QByteArray("KR||RN1|") << QByteArrayList{"KR", "", "RN1"};
    QTest::addRow("leading separator") << QByteArray("|KR|") << QByteArrayList{"", "KR"};
    QTest::addRow("only separators") << QByteArray("||") << QByteArrayList{"", ""};
    QTest::addRow("trailing part kept") << QByteArray("KR|RN1|\x03\x10")
                                         << QByteArrayList{"KR", "RN1", "\x03\x10"};
    // Frame bytes are not removed: the STX stays on the first item, and ETX with the check byte
    // 0x60 forms the last.
    QTest::addRow("framed as received") << Frame("LS|")
                                         << QByteArrayList{"\x02LS", QByteArray("\x03\x60")};
}

void TestLinkRecord::splitItems()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArrayList, items);
    QCOMPARE(SplitItems(text), items);
}

void TestLinkRecord::recordType_data()
{
    QTest::addColumn<QByteArray>("firstItem");
    QTest::addColumn<QByteArray>("type");
    QTest::addRow("plain") << QByteArray("LS") << QByteArray("LS");
    QTest::addRow("STX in front") << QByteArray("\x02KR") << QByteArray("KR");
    QTest::addRow("ACK STX in front") << QByteArray("\x06\x02KR") << QByteArray("KR");
    QTest::addRow("lower case") << QByteArray("kr") << QByteArray("KR");
    // As the rows expect, the type is the last two bytes of a first item of up to four bytes, and
    // bytes 2 and 3 of a longer one. So a third byte in front shifts the type, and ABCDEF gives
    // CD.
    QTest::addRow("three in front") << QByteArray("\x05\x06\x02KR") << QByteArray("\x02K");
    QTest::addRow("five or more") << QByteArray("ABCDEF") << QByteArray("CD");
    QTest::addRow("one character") << QByteArray("K") << QByteArray("K");
    QTest::addRow("empty first item") << QByteArray() << QByteArray();
}

void TestLinkRecord::recordType()
{
    QFETCH(QByteArray, firstItem);
    QFETCH(QByteArray, type);
    QCOMPARE(RecordTypeOf({firstItem, "WS1"}).value(), type);
    // An empty item list has no type at all, unlike an empty first item, which gives an empty one.
    QVERIFY(!RecordTypeOf({}).has_value());
}

void TestLinkRecord::fieldValue_data()
{
    QTest::addColumn<QByteArrayList>("items");
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<QByteArray>("value");
    // Only items after the first are searched. The id must start the item, in either case, and the
    // last match wins.
    QTest::addRow("last wins") << QByteArrayList{"KR", "WS7", "WS9"} << QByteArray("WS") << QByteArray("9");
    QTest::addRow("lower-case id") << QByteArrayList{"KR", "ws12"} << QByteArray("WS") << QByteArray("12");
    QTest::addRow("trailing blanks") << QByteArrayList{"KR", "WS12  "} << QByteArray("WS") << QByteArray("12");
    QTest::addRow("trailing controls") << QByteArrayList{"KR", "G#5\x03\x01"} << QByteArray("G#") << QByteArray("5");
    QTest::addRow("missing") << QByteArrayList{"KR", "RN101"} << QByteArray("KC") << QByteArray();
    QTest::addRow("first item never") << QByteArrayList{"KC1", "RN101"} << QByteArray("KC") << QByteArray();
    QTest::addRow("leading space") << QByteArrayList{"KR", " KC1"} << QByteArray("KC") << QByteArray();
    QTest::addRow("empty value") << QByteArrayList{"KR", "WS"} << QByteArray("WS") << QByteArray();
    // A value ends at ETX, and blanks and control bytes at its end go, so KC1 ETX j gives 1 and
    // KC12, blank, ETX, blank gives 12.
    QTest::addRow("value ends at ETX") << QByteArrayList{"KR", "WS1", "KC1\x03j"} << QByteArray("KC")
                                       << QByteArray("1");
    QTest::addRow("ETX then blanks") << QByteArrayList{"KR", "KC12 \x03 "} << QByteArray("KC")
                                     << QByteArray("12");
    QTest::addRow("inner blanks kept") << QByteArrayList{"KR", "GNA B\xe9"} << QByteArray("GN")
                                        << QByteArray("A B\xe9");
}

void TestLinkRecord::fieldValue()
{
    QFETCH(QByteArrayList, items);
    QFETCH(QByteArray, id);
    QFETCH(QByteArray, value);
    QCOMPARE(FieldValue(items, id), value);
}

void TestLinkRecord::trimControls()
{
    QCOMPARE(TrimControls(Frame("LS|")), QByteArray("LS|\x03\x60"));
    // a checksum of 0x20 or below goes together with the ETX
    QCOMPARE(TrimControls(Frame(QByteArray("\x01\x02", 2))), QByteArray());
    QCOMPARE(TrimControls(QByteArray(1, ACK)), QByteArray());
    // Only bytes up to 0x20 count as controls here: the high bytes 0x80 and 0x81 stay, and only
    // the blanks at each end go.
    QCOMPARE(TrimControls(" \x80x\x81 "), QByteArray("\x80x\x81"));
}

void TestLinkRecord::terminated_data()
{
    // What the server hands on to an issue computer for a received record.
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QByteArray>("handedOn");
    const QByteArray kr("KR|WS1|KC1|RN101|");
    // Terminated drops the STX and keeps the rest, so the issue computer gets the text, ETX and
    // the check byte as sent.
    QTest::addRow("framed, right check byte") << Frame(kr) << Frame(kr).mid(1);
    QTest::addRow("framed, wrong check byte kept")
        << QByteArray(STX + kr + ETX + 'j') << QByteArray(kr + ETX + 'j');
    // The check byte is kept even when it is LF and would count as a trailing control to
    // TrimControls.
    QTest::addRow("wrong check byte that is a blank kept")
        << QByteArray(STX + kr + ETX + '\n') << QByteArray(kr + ETX + '\n');
    QTest::addRow("no check byte: computed") << QByteArray(STX + kr + ETX) << Frame(kr).mid(1);
    QTest::addRow("unframed text: ETX and checksum added") << kr << Frame(kr).mid(1);
    // Frame of A@ ends in ETX and check byte 0x02, both at or below 0x20, so TrimControls leaves
    // only A@. Terminated then appends ETX and 0x02 again.
    QTest::addRow("trimmed text that lost a low check byte")
        << TrimControls(Frame(QByteArray("A@"))) << Frame(QByteArray("A@")).mid(1);
}

void TestLinkRecord::terminated()
{
    QFETCH(QByteArray, received);
    QFETCH(QByteArray, handedOn);
    QCOMPARE(Terminated(received), handedOn);
}

void TestLinkRecord::builtRecords()
{
    const QDateTime when(QDate(2026, 12, 3), QTime(7, 8, 9));
    // DA takes a two-digit year, month and day, and TI takes hours, minutes and seconds, each
    // zero-padded; TimeStamp below writes the four-digit year with no separators.
    QCOMPARE(LinkStartText(when), QByteArray("LS|DA261203|TI070809|"));
    QCOMPARE(LinkDescriptionText(when), QByteArray("LD|DA261203|TI070809|V#1.00|IFDL|"));
    QCOMPARE(LinkAliveText(when), QByteArray("LA|DA261203|TI070809|"));
    QCOMPARE(LinkEndText(when), QByteArray("LE|DA261203|TI070809|"));
    QCOMPARE(TimeStamp(QDateTime(QDate(2026, 1, 2), QTime(23, 4, 5))), QByteArray("20260102230405"));
}

void TestLinkRecord::randomBytesNeverBreakAnything()
{
    // A fixed seed makes every run feed the same 5000 texts, so a failure repeats.
    QRandomGenerator rng(20261213);
    // The size 24 is passed because the alphabet starts with a NUL byte, which would end a plain C
    // string. The alphabet favours separators, frame bytes and id letters.
    const QByteArray alphabet("\x00\x02\x03\x05\x06\x15 |||KRWSGCkw#09\x80\xa0\xff", 24);
    for (int round = 0; round < 5000; ++round) {
        QByteArray text;
        const int length = rng.bounded(0, 40);
        for (int i = 0; i < length; ++i)
            text += rng.bounded(4) == 0 ? char(rng.bounded(256)) : alphabet.at(rng.bounded(alphabet.size()));
        const QByteArrayList items = SplitItems(text);
        for (const QByteArray &item : items)
            QVERIFY(!item.contains('|'));
        // Items hold no separators and only an empty trailing piece is dropped, so joining them
        // never grows past the text.
        QCOMPARE(items.join('|').size() <= text.size(), true);
        // These two results are not checked; the calls only have to return on any input.
        RecordTypeOf(items);
        FieldValue(items, "WS");
        const QByteArray trimmed = TrimControls(text);
        // TrimControls cuts only at the ends, so its result is a substring of the input.
        QVERIFY(text.contains(trimmed));
        if (!text.isEmpty()) {
            const QByteArray framed = Frame(text);
            QCOMPARE(framed.size(), text.size() + 3);
            char sum = 0;
            for (qsizetype i = 1; i < framed.size() - 1; ++i)
                sum ^= framed.at(i);
            QCOMPARE(sum, framed.back()); // text XOR ETX equals the checksum byte
        }
    }
}

QTEST_APPLESS_MAIN(TestLinkRecord)
#include "tst_linkrecord.moc"
