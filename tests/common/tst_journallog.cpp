// Diagnostics one line each: the message handler as the programs install
// it, run in a child process of this test, and the escapes of outside text.
#include "common/journallog.h"
#include "common/logtext.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryFile>
#include <QTest>

#include <cstring>
#include <sys/stat.h>

namespace {
Q_LOGGING_CATEGORY(lcProbe, "vantor.probe")
}

class TestJournalLog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void logTextEscapesControlBytes_data();
    void logTextEscapesControlBytes();
    void everyMessageIsOneLine();
};

void TestJournalLog::logTextEscapesControlBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    QTest::addRow("plain") << QByteArray("G#1234") << QStringLiteral("G#1234");
    QTest::addRow("line end and a forged line") << QByteArray("1\nifserver.link: FORGED")
                                                << QStringLiteral("1\\nifserver.link: FORGED");
    QTest::addRow("carriage return, tab, ETX, DEL") << QByteArray("a\rb\tc\x03" "d\x7f")
                                                    << QStringLiteral("a\\rb\\tc\\x03d\\x7f");
    QTest::addRow("trailing line end kept, escaped") << QByteArray("x\n") << QStringLiteral("x\\n");
    QTest::addRow("UTF-8 stays") << QByteArray("M\xc3\xbcller") << QStringLiteral("M\u00fcller");
}

void TestJournalLog::logTextEscapesControlBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QCOMPARE(LogText(bytes), shown);
}

// A child of this test installs the handler and logs messages that span
// lines, with and without a category, as the journal and elsewhere.
void TestJournalLog::everyMessageIsOneLine()
{
    const std::pair<const char *, QByteArray> expected[] = {
        {"<4>", "vantor.qt: Unable to free statement: no connection to the server\n"},
        {"<4>", "vantor.probe: first\\nsecond\\x1b[31m\n"},
        {"<6>", "vantor.probe: one\\ttwo\n"},
    };
    for (const bool journal : {false, true}) {
        // Its standard error is a file; as the journal, the environment names it.
        QTemporaryFile err;
        QVERIFY(err.open());
        struct stat st = {};
        QVERIFY(::fstat(err.handle(), &st) == 0);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
        env.remove(QStringLiteral("JOURNAL_STREAM"));
        if (journal)
            env.insert(QStringLiteral("JOURNAL_STREAM"),
                       QStringLiteral("%1:%2").arg(qulonglong(st.st_dev)).arg(qulonglong(st.st_ino)));
        QProcess child;
        child.setProcessEnvironment(env);
        child.setStandardErrorFile(err.fileName(), QIODevice::Append);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--emit")});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        QByteArray lines;
        for (const auto &[priority, line] : expected)
            lines += (journal ? QByteArray(priority) : QByteArray()) + line;
        QCOMPARE(err.readAll(), lines);
    }
}

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--emit") == 0) {
        JournalLog::Install();
        qWarning("Unable to free statement: no connection to the server\n"); // as the driver writes it
        qCWarning(lcProbe, "first\nsecond\x1b[31m");
        qCInfo(lcProbe, "one\ttwo");
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestJournalLog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_journallog.moc"
