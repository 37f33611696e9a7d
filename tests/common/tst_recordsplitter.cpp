#include "linkrecord.h"
#include "recordsplitter.h"

#include <QTest>

using namespace Link;

namespace {
QByteArray noChecksum(const QByteArray &text) { return STX + text + ETX; }
// A record text whose checksum is the given byte: "X" plus one byte chosen so.
QByteArray textWithChecksum(char wanted)
{
    const QByteArray base("KR|RN1|X");
    return base + char(Checksum(base) ^ wanted);
}
} // namespace

class TestRecordSplitter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void split_data();
    void split();
    void recordInPieces();
    void checksumByteStillOnItsWay();
    void peerWithoutChecksumIsLearnt();
    void unfinishedFrameIsHandedOnWhenQuiet();
    void oversizedFrameIsNotHeldForever();
    void textsWithoutStx_data();
    void textsWithoutStx();
};

void TestRecordSplitter::split_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArrayList>("units");
    QTest::addColumn<bool>("bytewise"); // the same units when the stream comes byte by byte
    const QByteArray kr = Frame("KR|WS1|KC2|G#3|RN101|");
    const QByteArray kd = Frame("KD|KC2|RN101|");
    QTest::addRow("one record") << kr << QByteArrayList{kr} << true;
    QTest::addRow("two records in one read") << kr + kd << QByteArrayList{kr, kd} << true;
    QTest::addRow("lone controls between") << ACK + kr + NAK + ENQ + kd
                                           << QByteArrayList{QByteArray(1, ACK), kr, QByteArray(1, NAK),
                                                             QByteArray(1, ENQ), kd} << true;
    const QByteArray csStx = Frame(textWithChecksum(STX));
    const QByteArray csEtx = Frame(textWithChecksum(ETX));
    const QByteArray csNul = Frame(textWithChecksum('\0'));
    const QByteArray csLf = Frame(textWithChecksum('\n'));
    QTest::addRow("checksum is STX") << csStx + kd << QByteArrayList{csStx, kd} << true;
    QTest::addRow("checksum is ETX") << csEtx + kd << QByteArrayList{csEtx, kd} << true;
    QTest::addRow("checksum is NUL") << csNul + kd << QByteArrayList{csNul, kd} << true;
    QTest::addRow("checksum is LF") << csLf + kd << QByteArrayList{csLf, kd} << true;
    QTest::addRow("no checksum, back to back")
        << noChecksum("LS|") + noChecksum("KR|KC1|") + kd
        << QByteArrayList{noChecksum("LS|"), noChecksum("KR|KC1|"), kd} << false;
    QTest::addRow("no checksum, next STX equals checksum")
        << noChecksum(textWithChecksum(STX)) + kd
        << QByteArrayList{noChecksum(textWithChecksum(STX)), kd} << false;
    QTest::addRow("no checksum, then ACK") << noChecksum("LA|") + ACK
                                          << QByteArrayList{noChecksum("LA|"), QByteArray(1, ACK)} << true;
    QTest::addRow("garbage before STX") << QByteArray("junk") + kr
                                        << QByteArrayList{"junk", kr} << false;
    QTest::addRow("line ends between records are dropped") << kr + "\r\n" + kd
                                                          << QByteArrayList{kr, kd} << true;
    QTest::addRow("unframed text stays one text") << QByteArray("KR|KC1|RN2|")
                                                  << QByteArrayList{"KR|KC1|RN2|"} << false;
    const QByteArray odd = Frame("KR|GNM\xfcller, Anna|RN 101|");
    QTest::addRow("spaces, commas, high bytes") << odd + kd << QByteArrayList{odd, kd} << true;
    QTest::addRow("frame that lost its end") << QByteArray("\x02KR|KC1") + kd
                                             << QByteArrayList{"\x02KR|KC1", kd} << true;
}

void TestRecordSplitter::split()
{
    QFETCH(QByteArray, stream);
    QFETCH(QByteArrayList, units);
    QFETCH(bool, bytewise);
    RecordSplitter splitter;
    QByteArrayList got = splitter.feed(stream);
    got += splitter.flush(); // the last record may wait for a checksum byte
    QCOMPARE(got, units);
    QVERIFY(!splitter.pending());

    if (!bytewise)
        return; // outside a frame, what one read gives is one text
    RecordSplitter slow;
    QByteArrayList pieces;
    for (char c : stream)
        pieces += slow.feed(QByteArray(1, c));
    pieces += slow.flush();
    QCOMPARE(pieces, units);
}

void TestRecordSplitter::recordInPieces()
{
    const QByteArray kr = Frame("KR|WS1|KC2|G#3|RN101|");
    RecordSplitter splitter;
    QVERIFY(splitter.feed(kr.left(9)).isEmpty());
    QVERIFY(splitter.pending());
    QCOMPARE(splitter.holdTime(), RecordSplitter::UnfinishedFrameWaitMs);
    QCOMPARE(splitter.feed(kr.mid(9)), QByteArrayList{kr});
    QVERIFY(!splitter.pending());
}

void TestRecordSplitter::checksumByteStillOnItsWay()
{
    const QByteArray kr = Frame("KR|KC2|");
    RecordSplitter splitter;
    QVERIFY(splitter.feed(kr.chopped(1)).isEmpty());
    QCOMPARE(splitter.holdTime(), RecordSplitter::ChecksumWaitMs);
    QCOMPARE(splitter.feed(kr.right(1)), QByteArrayList{kr});
}

void TestRecordSplitter::peerWithoutChecksumIsLearnt()
{
    RecordSplitter splitter;
    // First record without checksum: held until the quiet time is over.
    QVERIFY(splitter.feed(noChecksum("LS|")).isEmpty());
    QCOMPARE(splitter.flush(), QByteArrayList{noChecksum("LS|")});
    // From now on a record ending a read is complete at its ETX.
    QCOMPARE(splitter.feed(noChecksum("KR|KC1|")), QByteArrayList{noChecksum("KR|KC1|")});
    // A checksum byte teaches it the other way again.
    const QByteArray kd = Frame("KD|KC1|");
    QCOMPARE(splitter.feed(kd + kd.left(3)), QByteArrayList{kd});
    QCOMPARE(splitter.feed(kd.mid(3)), QByteArrayList{kd});

    // A peer believed to send none, whose checksum byte comes in the next
    // read: the record went on at its ETX, the late byte is not a text.
    RecordSplitter other;
    QVERIFY(other.feed(noChecksum("LS|")).isEmpty());
    other.flush();
    QCOMPARE(other.feed(kd.chopped(1)), QByteArrayList{kd.chopped(1)});
    QCOMPARE(other.feed(kd.right(1) + kd), QByteArrayList{kd});
}

void TestRecordSplitter::unfinishedFrameIsHandedOnWhenQuiet()
{
    RecordSplitter splitter;
    QVERIFY(splitter.feed("\x02KR|KC1|RN").isEmpty());
    QCOMPARE(splitter.flush(), QByteArrayList{"\x02KR|KC1|RN"});
    const QByteArray kd = Frame("KD|KC1|");
    QCOMPARE(splitter.feed(kd), QByteArrayList{kd});
}

void TestRecordSplitter::oversizedFrameIsNotHeldForever()
{
    RecordSplitter splitter;
    QByteArray huge(1, STX);
    huge += QByteArray(RecordSplitter::MaxFrame + 10, 'x');
    const QByteArrayList units = splitter.feed(huge);
    QCOMPARE(units.size(), 1);
    QCOMPARE(units.first().size(), huge.size());
    QVERIFY(!splitter.pending());
}

void TestRecordSplitter::textsWithoutStx_data()
{
    // What the server hands on to an issue computer: texts without STX that
    // end with ETX and the checksum byte, whatever its value.
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArrayList>("units");
    const QByteArray kr = Frame("KR|WS1|KC1|RN101|").mid(1);
    const QByteArray kd = Frame("KD|KC1|RN101|").mid(1);
    const QByteArray csEtx = Frame(textWithChecksum(ETX)).mid(1);
    const QByteArray csSpace = Frame(textWithChecksum(' ')).mid(1);
    QTest::addRow("one") << kr << QByteArrayList{kr};
    QTest::addRow("two in one read") << kr + kd << QByteArrayList{kr, kd};
    QTest::addRow("checksum is ETX") << csEtx + kr << QByteArrayList{csEtx, kr};
    QTest::addRow("checksum is a blank") << csSpace + kr << QByteArrayList{csSpace, kr};
    QTest::addRow("another sender without ETX") << QByteArray("KR|RN1|") << QByteArrayList{"KR|RN1|"};
    QTest::addRow("blanks between") << kr + " \r\n" + kd << QByteArrayList{kr, kd};
}

void TestRecordSplitter::textsWithoutStx()
{
    QFETCH(QByteArray, stream);
    QFETCH(QByteArrayList, units);
    RecordSplitter splitter(RecordSplitter::Start::Anywhere);
    QByteArrayList got = splitter.feed(stream);
    got += splitter.flush();
    QCOMPARE(got, units);
    RecordSplitter slow(RecordSplitter::Start::Anywhere);
    QByteArrayList pieces;
    for (char c : stream)
        pieces += slow.feed(QByteArray(1, c));
    pieces += slow.flush();
    QCOMPARE(pieces, units);
}

QTEST_APPLESS_MAIN(TestRecordSplitter)
#include "tst_recordsplitter.moc"
