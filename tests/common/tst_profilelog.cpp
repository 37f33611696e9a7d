/*
 * Checks ProfileLog, which keeps timestamp-keyed entries under a [sys] section that ProfileFile
 * can read. write replaces an entry with the same key wherever it stands and appends new keys. add
 * never replaces: it numbers further entries of one key .2, .3 and on. Values are written byte for
 * byte, line ends and control bytes included. The tests also check the bytes that result when a
 * new ProfileLog opens the same file, as after a restart, and when the file is renamed away.
 */
#include "common/profilefile.h"
#include "common/profilelog.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestProfileLog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void appendsAndReplacesSameKey();
    void valuesWithLineEndsStayIntact();
    void earlierKeyAfterClockChange();
    void fileChangedBySomeoneElse();
    void refusedWriteNamesTheFile();
    void addKeepsEveryEntryOfOneSecond();
    void rotatedByRenameStartsANewFile_data();
    void rotatedByRenameStartsANewFile();

private:
    QByteArray content() const;
    QString m_path;
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Each test gets a new folder and a path in it where no file exists yet.
void TestProfileLog::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_path = m_dir->filePath(QStringLiteral("Sentinfo.ini"));
}

QByteArray TestProfileLog::content() const
{
    QFile f(m_path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

void TestProfileLog::appendsAndReplacesSameKey()
{
    ProfileLog log(m_path);
    QVERIFY(log.write("20261213100000", "\x02LS|\x03`"));
    QVERIFY(log.write("20261213100001", "first"));
    QVERIFY(log.write("20261213100001", "second, longer"));
    QVERIFY(log.write("20261213100002", "x"));
    // The file starts with [sys]. The second write for 100001 replaces the first value, even with
    // a longer one, rather than adding a line.
    QCOMPARE(content(), QByteArray("[sys]\n20261213100000=\x02LS|\x03`\n"
                                   "20261213100001=second, longer\n20261213100002=x\n"));
    // The file reads back as a profile file.
    QCOMPARE(ProfileFile(m_path).readString("sys", "20261213100001", {}),
             QStringLiteral("second, longer"));
}

void TestProfileLog::valuesWithLineEndsStayIntact()
{
    // A checksum byte can be LF or CR; the value is still written byte for byte.
    const QByteArray withLf = "\x02KR|KC1|\x03\n";
    const QByteArray withCr = "\x02KD|\r|\x03\r";
    {
        ProfileLog log(m_path);
        QVERIFY(log.write("20261213100000", "a"));
        QVERIFY(log.write("20261213100001", withLf));
        QVERIFY(log.write("20261213100001", withCr)); // replace the entry that held LF
        QVERIFY(log.write("20261213100001", withLf));
    }
    // A new log object (a restart) finds the last entry again, LF and all.
    ProfileLog again(m_path);
    QVERIFY(again.write("20261213100001", "short"));
    QVERIFY(again.write("20261213100002", withCr));
    QVERIFY(again.write("20261213100002", "z"));
    // Replaced entries vanish whole: neither the LF nor the CR inside a value is taken for a line
    // end that would leave a piece behind.
    QCOMPARE(content(), QByteArray("[sys]\n20261213100000=a\n20261213100001=short\n"
                                   "20261213100002=z\n"));
}

void TestProfileLog::earlierKeyAfterClockChange()
{
    ProfileLog log(m_path);
    QVERIFY(log.write("20261213100000", "a\nb"));
    QVERIFY(log.write("20261213100005", "c"));
    QVERIFY(log.write("20261213100000", "A")); // the clock went back
    QVERIFY(log.write("20261213100003", "d"));
    QVERIFY(log.write("20261213100006", "e"));
    // An earlier key already in the file is replaced in place. A new earlier key, 100003, is
    // appended after 100005 rather than sorted in.
    QCOMPARE(content(), QByteArray("[sys]\n20261213100000=A\n20261213100005=c\n"
                                   "20261213100003=d\n20261213100006=e\n"));
}

void TestProfileLog::fileChangedBySomeoneElse()
{
    ProfileLog log(m_path);
    QVERIFY(log.write("20261213100000", "a"));
    {
        QFile f(m_path);
        QVERIFY(f.open(QIODevice::Append));
        f.write("[other]\nk=v\n");
    }
    QVERIFY(log.write("20261213100001", "b"));
    // The new entry goes into [sys] after its last entry, before the section appended from
    // outside.
    QCOMPARE(content(), QByteArray("[sys]\n20261213100000=a\n20261213100001=b\n[other]\nk=v\n"));
}

void TestProfileLog::refusedWriteNamesTheFile()
{
    // A name that is a folder cannot be written as a file, whatever the rights.
    QVERIFY(QDir().mkdir(m_path));
    ProfileLog log(m_path);
    QString error;
    QVERIFY(!log.write("20261213100000", "a", &error));
    QVERIFY2(error.contains(m_path), qPrintable(error));
}

void TestProfileLog::addKeepsEveryEntryOfOneSecond()
{
    {
        ProfileLog log(m_path);
        QVERIFY(log.add("20261213100000", "a"));
        QVERIFY(log.add("20261213100000", "b\n"));
        QVERIFY(log.add("20261213100000", "c"));
        QVERIFY(log.add("20261213100001", "d"));
    }
    // A restart finds the ordinal of the last entry; a clock set back finds
    // those further up.
    ProfileLog again(m_path);
    QVERIFY(again.add("20261213100001", "e"));
    QVERIFY(again.add("20261213100000", "f"));
    for (int i = 0; i < 9; ++i)
        QVERIFY(again.add("20261213100002", QByteArray::number(i)));
    // The value b with its LF gives the blank line after it. The first entry of a key has no
    // suffix and the second is .2. After the restart, 100001 continues at .2, and 100000, found
    // higher up with .3, goes on at .4.
    const QByteArray expected = "[sys]\n20261213100000=a\n20261213100000.2=b\n\n20261213100000.3=c\n"
                                "20261213100001=d\n20261213100001.2=e\n20261213100000.4=f\n"
                                "20261213100002=0\n20261213100002.2=1\n20261213100002.3=2\n20261213100002.4=3\n"
                                "20261213100002.5=4\n20261213100002.6=5\n20261213100002.7=6\n20261213100002.8=7\n"
                                "20261213100002.9=8\n";
    QCOMPARE(content(), expected);
    QVERIFY(again.add("20261213100002", "9"));
    // Ordinals are plain decimal, so the tenth entry of one key is .10.
    QVERIFY(content().endsWith("20261213100002.10=9\n"));
    QCOMPARE(ProfileFile(m_path).readString("sys", "20261213100000.3", {}), QStringLiteral("c"));
}

void TestProfileLog::rotatedByRenameStartsANewFile_data()
{
    QTest::addColumn<bool>("emptyFileInItsPlace");
    QTest::newRow("nothing in its place (nocreate)") << false;
    QTest::newRow("an empty file in its place (create)") << true;
}

// logrotate renames the log away: the next entry starts a new file with its
// section, and the renamed file keeps what it had, whole.
void TestProfileLog::rotatedByRenameStartsANewFile()
{
    QFETCH(bool, emptyFileInItsPlace);
    ProfileLog log(m_path);
    QVERIFY(log.add("20261213100000", "a"));
    QVERIFY(log.add("20261213100000", "b"));
    QVERIFY(QFile::rename(m_path, m_path + QStringLiteral(".1")));
    if (emptyFileInItsPlace) {
        QFile created(m_path);
        QVERIFY(created.open(QIODevice::WriteOnly));
    }
    QVERIFY(log.add("20261213100000", "c"));
    QVERIFY(log.add("20261213100001", "d"));
    // The new file starts with [sys] again, and since it holds no entry for 100000, c gets no
    // ordinal.
    QCOMPARE(content(), QByteArray("[sys]\n20261213100000=c\n20261213100001=d\n"));
    QFile rotated(m_path + QStringLiteral(".1"));
    QVERIFY(rotated.open(QIODevice::ReadOnly));
    // The renamed file keeps both of its entries unchanged.
    QCOMPARE(rotated.readAll(), QByteArray("[sys]\n20261213100000=a\n20261213100000.2=b\n"));
}

QTEST_APPLESS_MAIN(TestProfileLog)
#include "tst_profilelog.moc"
