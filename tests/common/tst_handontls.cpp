// The hand-on's TLS files as each program reads them at start: every
// problem named with its key and file, a usable set made into a
// configuration, a certificate that expires soon warned of. The files are
// made by the project's own tool.
#include "common/handontls.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestHandOnTls : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void files_data();
    void files();

private:
    bool tool(const QStringList &args);
    // Holds every file the tests make and is removed with the test object, so each run starts
    // empty.
    QTemporaryDir m_dir;
};

// Runs the certificate tool whose path CERTS_TOOL gives at build time and waits up to a minute. If
// the tool fails or exits nonzero, its merged output is logged and false is returned.
bool TestHandOnTls::tool(const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(CERTS_TOOL), args);
    const bool ok = p.waitForFinished(60000) && p.exitCode() == 0;
    if (!ok)
        qWarning("%s", p.readAll().constData());
    return ok;
}

// Makes the site set, the ten-day and zero-day sets and a junk.pem that holds text but no PEM
// block. The rows then mix these files.
void TestHandOnTls::initTestCase()
{
    const QString site = m_dir.filePath(QStringLiteral("site"));
    QVERIFY(tool({QStringLiteral("init"), QStringLiteral("--dir"), site}));
    // A server certificate that expires in ten days, and one that expired.
    QVERIFY(tool({QStringLiteral("init"), QStringLiteral("--dir"), m_dir.filePath(QStringLiteral("soon")),
                  QStringLiteral("--days"), QStringLiteral("10")}));
    QVERIFY(tool({QStringLiteral("init"), QStringLiteral("--dir"), m_dir.filePath(QStringLiteral("expired")),
                  QStringLiteral("--days"), QStringLiteral("0")}));
    const QSslCertificate expired =
        QSslCertificate::fromPath(m_dir.filePath(QStringLiteral("expired/server.pem"))).value(0);
    // The zero-day certificate may still be valid for a moment, so the test waits up to five
    // seconds until its expiry has passed. This keeps the expired row from depending on timing.
    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentDateTimeUtc() > expired.expiryDate(), 5000);
    QFile junk(m_dir.filePath(QStringLiteral("junk.pem")));
    QVERIFY(junk.open(QIODevice::WriteOnly));
    junk.write("not a certificate\n");
}

// Paths are relative to the temporary directory, and %1 in a problem stands for that directory. A
// problem is matched as a substring, so the expired row need not name the date.
void TestHandOnTls::files_data()
{
    QTest::addColumn<QString>("ca");
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("problem"); // empty: usable
    QTest::addColumn<bool>("expiresSoon");
    QTest::addRow("usable") << "site/ca.pem" << "site/server.pem" << "site/server.key" << "" << false;
    QTest::addRow("expires within 30 days") << "soon/ca.pem" << "soon/server.pem" << "soon/server.key" << "" << true;
    QTest::addRow("one missing") << "site/ca.pem" << "site/server.pem" << ""
                                 << "tls_ca, tls_cert and tls_key are set together (missing: tls_key)" << false;
    QTest::addRow("no such file") << "site/ca.pem" << "site/nothing.pem" << "site/server.key"
                                  << "tls_cert: %1/site/nothing.pem does not exist" << false;
    QTest::addRow("no certificate in it") << "junk.pem" << "site/server.pem" << "site/server.key"
                                          << "tls_ca: %1/junk.pem holds no PEM certificate" << false;
    QTest::addRow("no key in it") << "site/ca.pem" << "site/server.pem" << "junk.pem"
                                  << "tls_key: %1/junk.pem holds no unencrypted PEM private key" << false;
    QTest::addRow("another certificate's key")
        << "site/ca.pem" << "site/server.pem" << "soon/server.key"
        << "tls_key: the key in %1/soon/server.key does not belong to the certificate in %1/site/server.pem" << false;
    QTest::addRow("expired") << "expired/ca.pem" << "expired/server.pem" << "expired/server.key"
                             << "tls_cert: the certificate in %1/expired/server.pem expired on" << false;
}

void TestHandOnTls::files()
{
    QFETCH(QString, ca);
    QFETCH(QString, cert);
    QFETCH(QString, key);
    QFETCH(QString, problem);
    QFETCH(bool, expiresSoon);
    // An empty name stays empty rather than becoming the directory itself, so the one-missing row
    // really passes no key file.
    const auto path = [this](const QString &name) { return name.isEmpty() ? name : m_dir.filePath(name); };
    const HandOnTls::Loaded loaded =
        HandOnTls::Load({path(ca), path(cert), path(key)}, HandOnTls::Role::Server);
    if (problem.isEmpty()) {
        QVERIFY2(loaded.problems.isEmpty(), qPrintable(loaded.problems.join(QLatin1Char('\n'))));
        QVERIFY(loaded.config.has_value());
        QCOMPARE(loaded.config->peerVerifyMode(), QSslSocket::VerifyPeer);
        QCOMPARE(loaded.config->caCertificates().size(), 1); // the site's CA only
        // A warning is expected only from the ten-day set; the site set must give none.
        QCOMPARE(HandOnTls::ExpiryWarning(loaded).isEmpty(), !expiresSoon);
    } else {
        QVERIFY(!loaded.config.has_value());
        // Only problems that hold %1 get the directory filled in; the one-missing text is compared
        // as written.
        const QString expected = problem.contains(QLatin1String("%1")) ? problem.arg(m_dir.path()) : problem;
        QVERIFY2(loaded.problems.join(QLatin1Char('\n')).contains(expected),
                 qPrintable(loaded.problems.join(QLatin1Char('\n'))));
    }
}

QTEST_GUILESS_MAIN(TestHandOnTls)
#include "tst_handontls.moc"
