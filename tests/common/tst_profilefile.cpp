/*
 * Checks how ProfileFile reads and writes INI-style text files, each test in a fresh temporary
 * folder. write() puts raw bytes into sys.ini, the object under test reads or changes that file,
 * and content() reads the bytes back for an exact comparison. The reads cover integer forms, case
 * rules, trimming and a length cap. The writes cover replacing a key in place, appending to a
 * section, creating the file and the section, and refusals whose error must name the file.
 */
#include "common/profilefile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestProfileFile : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void readInteger_data();
    void readInteger();
    void readStringRules();
    void writeReplacesInPlaceAndAppends();
    void writeCreatesFileAndSection();
    void writeFailureNamesTheFile();

private:
    QString write(const QByteArray &content);
    QByteArray content() const;
    std::unique_ptr<QTemporaryDir> m_dir;
};

// QTest calls init before every test function, so each one starts with a new empty folder;
// replacing the pointer removes the old folder.
void TestProfileFile::init() { m_dir = std::make_unique<QTemporaryDir>(); }

// Writes content as sys.ini in the current folder, replacing what was there, and returns its path
// for the reader under test.
QString TestProfileFile::write(const QByteArray &content)
{
    const QString path = m_dir->filePath(QStringLiteral("sys.ini"));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(content);
    return path;
}

QByteArray TestProfileFile::content() const
{
    QFile f(m_dir->filePath(QStringLiteral("sys.ini")));
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

void TestProfileFile::readInteger_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<qint64>("expected");
    QTest::addRow("decimal") << QByteArray("55555") << qint64(55555);
    QTest::addRow("negative") << QByteArray("-12") << qint64(-12);
    QTest::addRow("plus sign") << QByteArray("+7") << qint64(7);
    // 0xD903 is 13·4096 + 9·256 + 3 = 55555, as are the 0X and $ forms, with hex digits in either
    // case.
    QTest::addRow("0x hex") << QByteArray("0xD903") << qint64(55555);
    QTest::addRow("0X hex") << QByteArray("0Xd903") << qint64(55555);
    QTest::addRow("dollar hex") << QByteArray("$D903") << qint64(55555);
    // -1 is the default passed to readInteger, so these rows expect the value to be rejected: a
    // prefix with no digits, letters, trailing junk, empty text or a number too big.
    QTest::addRow("0x alone") << QByteArray("0x") << qint64(-1);
    QTest::addRow("letters") << QByteArray("abc") << qint64(-1);
    QTest::addRow("trailing junk") << QByteArray("12ab") << qint64(-1);
    QTest::addRow("empty") << QByteArray("") << qint64(-1);
    QTest::addRow("too large") << QByteArray("99999999999") << qint64(-1);
    QTest::addRow("hex wraps") << QByteArray("$FFFFFFFF") << qint64(-1 - 0); // 32-bit -1
    // Blanks around the value are trimmed before it is parsed.
    QTest::addRow("spaces around") << QByteArray("  42  ") << qint64(42);
}

void TestProfileFile::readInteger()
{
    QFETCH(QByteArray, value);
    QFETCH(qint64, expected);
    const ProfileFile ini(write("[sys]\nfport=" + value + "\n"));
    QCOMPARE(ini.readInteger("sys", "fport", -1), expected);
}

void TestProfileFile::readStringRules()
{
    // Section and key names match in either case, and lines may end in CR LF. The fserver in
    // [other] must not be taken for the one in [SYS].
    const ProfileFile ini(write("[other]\nfserver=wrong\n"
                                "[SYS]\r\nUser ID = hotel,admin \r\nFSERVER=hms01\r\n"
                                "password=a=b;c\r\nlong=" + QByteArray(3000, 'x') + "\r\n"));
    QCOMPARE(ini.readString("sys", "fserver", {}), QStringLiteral("hms01"));
    // Blanks around both the key and the value are trimmed, while the comma inside stays.
    QCOMPARE(ini.readString("Sys", "user id", {}), QStringLiteral("hotel,admin"));
    // Only the first '=' separates key from value, so the value keeps the later one.
    QCOMPARE(ini.readString("sys", "password", {}), QStringLiteral("a=b;c"));
    // A 3000-character value comes back cut to 2047 characters.
    QCOMPARE(ini.readString("sys", "long", {}).size(), 2047);
    QCOMPARE(ini.readString("sys", "missing", QStringLiteral("dflt")), QStringLiteral("dflt"));
    // A missing file reads as empty, so every key gives its default.
    QCOMPARE(ProfileFile(m_dir->filePath(QStringLiteral("none.ini"))).readInteger("sys", "x", 5), 5);
}

void TestProfileFile::writeReplacesInPlaceAndAppends()
{
    ProfileFile ini(write("[sys]\nsport=1\nFPORT=2\n\n[db]\nx=1\n"));
    QVERIFY(ini.writeString("sys", "fport", QStringLiteral("55555")));
    QVERIFY(ini.writeString("sys", "cport", QStringLiteral("1058")));
    QVERIFY(ini.writeString("db", "y", QStringLiteral("2")));
    // The existing FPORT line is replaced where it stands, under the name the caller gave. A new
    // key goes after the last line of its section and before the blank line; in the last section
    // it goes at the end of the file.
    QCOMPARE(content(), QByteArray("[sys]\nsport=1\nfport=55555\ncport=1058\n\n[db]\nx=1\ny=2\n"));
    // a new reader sees what was written
    QCOMPARE(ProfileFile(ini.path()).readInteger("sys", "cport", 0), 1058);
}

void TestProfileFile::writeCreatesFileAndSection()
{
    ProfileFile ini(m_dir->filePath(QStringLiteral("sys.ini")));
    QVERIFY(ini.writeString("sys", "fserver", QStringLiteral("hms")));
    QCOMPARE(content(), QByteArray("[sys]\nfserver=hms\n"));
    ProfileFile other(write("[db]\nx=1\n"));
    QVERIFY(other.writeString("sys", "sport", QStringLiteral("1")));
    // A missing section is appended at the end of the file, after the sections already there.
    QCOMPARE(content(), QByteArray("[db]\nx=1\n[sys]\nsport=1\n"));
}

void TestProfileFile::writeFailureNamesTheFile()
{
    // A read-only file is refused.
    const QString path = write("[sys]\nsport=1\n");
    QFile::setPermissions(path, QFile::ReadOwner);
    ProfileFile ini(path);
    QString error;
    QVERIFY(!ini.writeString("sys", "sport", QStringLiteral("2"), &error));
    QVERIFY2(error.contains(path), qPrintable(error));
    // A refused write leaves the file as it was.
    QCOMPARE(content(), QByteArray("[sys]\nsport=1\n"));
    // So is a name that is a folder (which no rights can write as a file).
    const QString folder = m_dir->filePath(QStringLiteral("folder.ini"));
    QVERIFY(QDir().mkdir(folder));
    ProfileFile notAFile(folder);
    QVERIFY(!notAFile.writeString("sys", "sport", QStringLiteral("2"), &error));
    QVERIFY2(error.contains(folder), qPrintable(error));
}

QTEST_APPLESS_MAIN(TestProfileFile)
#include "tst_profilefile.moc"
