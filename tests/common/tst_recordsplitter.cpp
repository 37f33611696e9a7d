#include "common/linkrecord.h"
#include "common/recordsplitter.h"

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
    void unfinishedFrameIsNeverHandedOn();
    void oversizedIsDropped_data();
    void oversizedIsDropped();
    void stxStormLeavesNothing();
    void textsWithoutStx_data();
    void textsWithoutStx();
    void textsEndWhereTheSenderPauses();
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
                                             << QByteArrayList{kd} << true;
    QTest::addRow("lone STX is no record") << STX + kr + STX + STX + kd
                                           << QByteArrayList{kr, kd} << true;
    const QByteArray wrong = STX + QByteArray("KR|KC1|RN1017|") + ETX + 'j';
    QTest::addRow("wrong check byte stays with its record") << wrong + kd
                                                            << QByteArrayList{wrong, kd} << true;
    const QByteArray wrongLow = STX + QByteArray("KR|KC1|RN1017|") + ETX + '\n';
    QTest::addRow("wrong check byte that is a blank") << wrongLow + kd
                                                      << QByteArrayList{wrongLow, kd} << true;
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

void TestRecordSplitter::unfinishedFrameIsNeverHandedOn()
{
    // A key request cut after "RN10" whose rest comes after the quiet time:
    // neither half is a record (room 1017 must never become room 10).
    const QByteArray kr = Frame("KR|WS1|KC1|G#a|RN1017|GA261213|");
    RecordSplitter splitter;
    QVERIFY(splitter.feed(kr.left(19)).isEmpty());
    QVERIFY(splitter.flush().isEmpty());
    QCOMPARE(splitter.takeDropped().unfinished, 1);
    QVERIFY(splitter.feed(kr.mid(19)).isEmpty());
    QVERIFY(!splitter.pending());
    // The next frame is read again.
    const QByteArray kd = Frame("KD|KC1|");
    QCOMPARE(splitter.feed(kd), QByteArrayList{kd});
}

void TestRecordSplitter::oversizedIsDropped_data()
{
    QTest::addColumn<QByteArray>("head"); // what comes before the next record, in pieces
    QTest::addColumn<int>("pieces");
    const QByteArray body(RecordSplitter::MaxRecord + 10, 'x');
    QTest::addRow("complete frame in one read") << Frame("KR|KC1|RN" + body + '|') << 1;
    QTest::addRow("complete frame in pieces") << Frame("KR|KC1|RN" + body + '|') << 7;
    QTest::addRow("frame without end") << STX + body << 5;
    QTest::addRow("unframed data") << body << 1;
}

void TestRecordSplitter::oversizedIsDropped()
{
    QFETCH(QByteArray, head);
    QFETCH(int, pieces);
    const QByteArray kd = Frame("KD|KC1|");
    RecordSplitter splitter;
    QByteArrayList got;
    const qsizetype step = head.size() / pieces + 1;
    for (qsizetype at = 0; at < head.size(); at += step) {
        got += splitter.feed(head.mid(at, step));
        QVERIFY(splitter.held() <= RecordSplitter::MaxRecord);
    }
    got += splitter.feed(kd);
    got += splitter.flush();
    QCOMPARE(got, QByteArrayList{kd});
    QCOMPARE(splitter.takeDropped().bytes >= RecordSplitter::MaxRecord, true);
}

void TestRecordSplitter::stxStormLeavesNothing()
{
    RecordSplitter splitter;
    for (int i = 0; i < 64; ++i)
        QVERIFY(splitter.feed(QByteArray(16 * 1024, STX)).isEmpty());
    QVERIFY(splitter.flush().isEmpty());
    const QByteArray kr = Frame("KR|KC1|");
    QCOMPARE(splitter.feed(kr), QByteArrayList{kr});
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
    const QByteArray wrong = QByteArray("KR|KC1|RN1|") + ETX + 'j';
    QTest::addRow("wrong check byte stays with its text") << wrong + kd << QByteArrayList{wrong, kd};
    const QByteArray huge = "KR|RN" + QByteArray(RecordSplitter::MaxRecord, 'x') + "|" + ETX + 'j';
    QTest::addRow("oversized text dropped with its check byte") << huge + kd << QByteArrayList{kd};
    QTest::addRow("only blanks and STX") << QByteArray("\x02\x02 \x02") << QByteArrayList{};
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

void TestRecordSplitter::textsEndWhereTheSenderPauses()
{
    // A text without ETX (its check byte was a blank, trimmed away together
    // with the ETX) is complete when its sender goes quiet, and never merges
    // with the framed text that follows later.
    RecordSplitter splitter(RecordSplitter::Start::Anywhere);
    QVERIFY(splitter.feed("KR|WS1|KC1|G#100|RN101|").isEmpty());
    QCOMPARE(splitter.holdTime(), RecordSplitter::TextEndWaitMs);
    QCOMPARE(splitter.flush(), QByteArrayList{"KR|WS1|KC1|G#100|RN101|"});
    const QByteArray kd = Frame("KD|WS1|KC1|G#101|RN102|").mid(1);
    QCOMPARE(splitter.feed(kd), QByteArrayList{kd});
    // An oversized text without end is dropped up to the pause.
    QVERIFY(splitter.feed(QByteArray(RecordSplitter::MaxRecord, 'x')).isEmpty());
    QVERIFY(splitter.feed("more of it").isEmpty());
    QVERIFY(splitter.flush().isEmpty());
    QCOMPARE(splitter.feed(kd), QByteArrayList{kd});
}

QTEST_APPLESS_MAIN(TestRecordSplitter)
#include "tst_recordsplitter.moc"
