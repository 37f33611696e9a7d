// A key request parsed once from what the link read: its type, fields and
// stored text; any other record is none.
#include "common/keyrequest.h"
#include "common/linkrecord.h"

#include <QTest>

// Each row gives the bytes read and, when they hold a key request, the fields
// Link::ParseKeyRequest must fill; rows that are not key requests leave every field column empty.
class TestKeyRequest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
};

void TestKeyRequest::parse_data()
{
    QTest::addColumn<QByteArray>("read");
    QTest::addColumn<bool>("isKeyRequest");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("ws");
    QTest::addColumn<QByteArray>("kc");
    QTest::addColumn<QByteArray>("gn");
    QTest::addColumn<QByteArray>("rn");
    QTest::addColumn<QByteArray>("text");
    // The stored text is the record as read without the control bytes at
    // its ends (the STX; the ETX stays with a check byte above 0x20).
    const auto stored = [](const QByteArray &record) { return Link::TrimControls(Link::Frame(record)); };
    // The WS, KC, G# and RN items fill ws, kc, gn and rn by their two-character ids, so this
    // record gives 7, 12, 4711 and 101. The GA and GD items have no column here and show up only
    // in the stored text.
    const QByteArray kr = "KR|WS7|KC12|G#4711|RN101|GAA|GDB|";
    QTest::newRow("framed KR") << Link::Frame(kr) << true << QByteArray("KR") << QByteArray("7")
                               << QByteArray("12") << QByteArray("4711") << QByteArray("101") << stored(kr);
    QTest::newRow("KD, fields in another order") << Link::Frame("KD|RN202|G#9|KC3|WS1|") << true
                                                 << QByteArray("KD") << QByteArray("1") << QByteArray("3")
                                                 << QByteArray("9") << QByteArray("202")
                                                 << stored("KD|RN202|G#9|KC3|WS1|");
    // Ids and type match in either case, and the type comes back upper-cased; an id that is
    // absent, here RN, leaves its field empty.
    QTest::newRow("lower-case type and ids") << Link::Frame("kr|ws2|kc5|g#6|") << true << QByteArray("KR")
                                             << QByteArray("2") << QByteArray("5") << QByteArray("6")
                                             << QByteArray() << stored("kr|ws2|kc5|g#6|");
    QTest::newRow("a field twice: the last wins") << Link::Frame("KR|KC1|KC2|") << true << QByteArray("KR")
                                                  << QByteArray() << QByteArray("2") << QByteArray()
                                                  << QByteArray() << stored("KR|KC1|KC2|");
    QTest::newRow("a check byte above 0x20 stays") << QByteArray("\x02KR|KC1|\x03" "A") << true << QByteArray("KR")
                                                   << QByteArray() << QByteArray("1") << QByteArray() << QByteArray()
                                                   << QByteArray("KR|KC1|\x03" "A");
    QTest::newRow("no fields") << Link::Frame("KR|") << true << QByteArray("KR") << QByteArray() << QByteArray()
                               << QByteArray() << QByteArray() << stored("KR|");
    // Unframed input still parses. The CR LF at its end are control bytes, so they drop from the
    // stored text.
    QTest::newRow("without its frame") << QByteArray("KR|KC1|\r\n") << true << QByteArray("KR") << QByteArray()
                                       << QByteArray("1") << QByteArray() << QByteArray()
                                       << QByteArray("KR|KC1|");
    // Record types other than KR and KD give no request, KRX included, whatever fields they carry.
    for (const char *other : {"LS|DA261214|TI101010|", "LA|", "LE|", "KA|WS1|KC1|ASOK|CTOK|", "KRX|KC1|"})
        QTest::addRow("%s", other) << Link::Frame(other) << false << QByteArray() << QByteArray() << QByteArray()
                                   << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("ACK") << QByteArray(1, Link::ACK) << false << QByteArray() << QByteArray() << QByteArray()
                         << QByteArray() << QByteArray() << QByteArray();
    // Input of nothing but control bytes, like the lone ACK above, gives no request rather than
    // one with an empty type.
    QTest::newRow("only control bytes") << QByteArray("\x02\x03\x01") << false << QByteArray() << QByteArray()
                                        << QByteArray() << QByteArray() << QByteArray() << QByteArray();
}

void TestKeyRequest::parse()
{
    QFETCH(QByteArray, read);
    QFETCH(bool, isKeyRequest);
    // Empty for anything that is not a key request, so the field checks below run only on rows
    // that expect one.
    const std::optional<KeyRequest> request = Link::ParseKeyRequest(read);
    QCOMPARE(request.has_value(), isKeyRequest);
    if (!request)
        return;
    QTEST(request->type, "type");
    QTEST(request->ws, "ws");
    QTEST(request->kc, "kc");
    QTEST(request->gn, "gn");
    QTEST(request->rn, "rn");
    QTEST(request->text, "text");
    // readBytes counts every byte of the input, frame and trailing line end included: 9 for
    // KR|KC1| followed by CR LF.
    QCOMPARE(request->readBytes, read.size());
}

QTEST_GUILESS_MAIN(TestKeyRequest)
#include "tst_keyrequest.moc"
