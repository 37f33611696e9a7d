/*
 * Turns the three TLS settings into a checked QSslConfiguration for the hand-on. Files::Read takes
 * the paths from the settings' "sys" section and resolves relative ones against the settings
 * file's folder. Load reads and parses each file, gathers every problem instead of stopping at the
 * first, and yields a configuration only when it found none. ExpiryWarning and Describe turn a
 * loaded result, or a handshake's errors, into text.
 */
#include "common/handontls.h"

#include "common/profilefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslKey>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace HandOnTls {

namespace {

// An empty value stays empty, so an unset setting still counts as none. A relative path such as
// certs/ca.pem becomes certs/ca.pem inside the settings folder.
QString resolved(const QString &value, const QString &settingsFolder)
{
    const QString path = value.trimmed();
    if (path.isEmpty() || QDir::isAbsolutePath(path))
        return path;
    return QDir(settingsFolder).filePath(path);
}

// The file's bytes, or a problem that names the key and the file.
std::optional<QByteArray> readFile(const char *key, const QString &path, QStringList *problems)
{
    QFile f(path);
    if (!f.exists()) {
        *problems << QStringLiteral("%1: %2 does not exist").arg(QLatin1String(key), path);
        return std::nullopt;
    }
    if (!f.open(QIODevice::ReadOnly)) {
        *problems << QStringLiteral("%1: %2 cannot be read: %3").arg(QLatin1String(key), path, f.errorString());
        return std::nullopt;
    }
    return f.readAll();
}

// Whether the private key in `keyPem` belongs to the certificate in `certPem`.
bool keyMatches(const QByteArray &certPem, const QByteArray &keyPem)
{
    // Each parse runs only when the step before it succeeded. OpenSSL's free functions accept
    // null, so every path frees all four objects.
    BIO *certBio = BIO_new_mem_buf(certPem.constData(), int(certPem.size()));
    BIO *keyBio = BIO_new_mem_buf(keyPem.constData(), int(keyPem.size()));
    X509 *cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY *key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    const bool matches = cert && key && X509_check_private_key(cert, key) == 1;
    EVP_PKEY_free(key);
    X509_free(cert);
    BIO_free(keyBio);
    BIO_free(certBio);
    return matches;
}

void checkValidity(const char *key, const QString &path, const QSslCertificate &cert, QStringList *problems)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Only one of the two is reported: a certificate that is not yet valid is not also checked for
    // expiry.
    if (cert.effectiveDate() > now)
        *problems << QStringLiteral("%1: the certificate in %2 is not valid yet (from %3)")
                         .arg(QLatin1String(key), path, cert.effectiveDate().toString(Qt::ISODate));
    else if (cert.expiryDate() < now)
        *problems << QStringLiteral("%1: the certificate in %2 expired on %3")
                         .arg(QLatin1String(key), path, cert.expiryDate().toString(Qt::ISODate));
}

} // namespace

Files Files::Read(const ProfileFile &ini)
{
    const QString folder = QFileInfo(ini.path()).absolutePath();
    const QByteArray sys = "sys";
    return {resolved(ini.readString(sys, "tls_ca", QString()), folder),
            resolved(ini.readString(sys, "tls_cert", QString()), folder),
            resolved(ini.readString(sys, "tls_key", QString()), folder)};
}

Loaded Load(const Files &files, Role role)
{
    Q_UNUSED(role);
    Loaded out;
    // When no file is named, the result has no configuration and no problems, which means the
    // plain hand-on.
    if (files.none())
        return out;
    // When one or two settings are set, one problem names those left out; for example, tls_key
    // alone gives "missing: tls_ca, tls_cert".
    if (!files.all()) {
        QStringList missing;
        if (files.ca.isEmpty())
            missing << QStringLiteral("tls_ca");
        if (files.cert.isEmpty())
            missing << QStringLiteral("tls_cert");
        if (files.key.isEmpty())
            missing << QStringLiteral("tls_key");
        out.problems << QStringLiteral("tls_ca, tls_cert and tls_key are set together (missing: %1)")
                            .arg(missing.join(QStringLiteral(", ")));
        return out;
    }
    // All three files are read even when one fails, so one run lists every problem.
    const std::optional<QByteArray> caPem = readFile("tls_ca", files.ca, &out.problems);
    const std::optional<QByteArray> certPem = readFile("tls_cert", files.cert, &out.problems);
    const std::optional<QByteArray> keyPem = readFile("tls_key", files.key, &out.problems);
    QList<QSslCertificate> cas;
    if (caPem) {
        cas = QSslCertificate::fromData(*caPem, QSsl::Pem);
        if (cas.isEmpty())
            out.problems << QStringLiteral("tls_ca: %1 holds no PEM certificate").arg(files.ca);
        // Every certificate in the CA file is checked, not just the first.
        for (const QSslCertificate &ca : std::as_const(cas))
            checkValidity("tls_ca", files.ca, ca, &out.problems);
    }
    QSslCertificate cert;
    if (certPem) {
        const QList<QSslCertificate> certs = QSslCertificate::fromData(*certPem, QSsl::Pem);
        if (certs.isEmpty()) {
            out.problems << QStringLiteral("tls_cert: %1 holds no PEM certificate").arg(files.cert);
        } else {
            // Only the first certificate in the file is this program's own. Its expiry date and
            // its common names, joined by spaces, are kept even if a later check fails.
            cert = certs.first();
            checkValidity("tls_cert", files.cert, cert, &out.problems);
            out.expires = cert.expiryDate();
            out.subject = cert.subjectInfo(QSslCertificate::CommonName).join(QLatin1Char(' '));
        }
    }
    QSslKey key;
    if (keyPem) {
        // The key's algorithm is not known in advance, so RSA is tried and then EC. An encrypted
        // key fails both, because no passphrase is given.
        for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec}) {
            key = QSslKey(*keyPem, algorithm, QSsl::Pem, QSsl::PrivateKey);
            if (!key.isNull())
                break;
        }
        if (key.isNull())
            out.problems << QStringLiteral("tls_key: %1 holds no unencrypted PEM private key (RSA or EC)").arg(files.key);
        else if (certPem && !cert.isNull() && !keyMatches(*certPem, *keyPem))
            out.problems << QStringLiteral("tls_key: the key in %1 does not belong to the certificate in %2")
                                .arg(files.key, files.cert);
    }
    // With any problem, config stays unset, so no configuration is ever built from only part of
    // the files.
    if (!out.problems.isEmpty())
        return out;

    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(cas); // the site's CA only, never the system's
    config.setLocalCertificate(cert);
    config.setPrivateKey(key);
    // Each end demands a certificate from its peer and checks it against the CA list set above.
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    config.setProtocol(QSsl::TlsV1_2OrLater);
    out.config = config;
    return out;
}

QString ExpiryWarning(const Loaded &loaded, const QDateTime &now)
{
    // A certificate that has already expired gives a negative day count and is warned of too. One
    // expiring in 31 days gives nothing, one expiring in 30 days a warning.
    if (!loaded.config || !loaded.expires.isValid() || now.daysTo(loaded.expires) > ExpiryWarningDays)
        return {};
    return QStringLiteral("the hand-on certificate (%1) expires on %2: renew it")
        .arg(loaded.subject, loaded.expires.toString(Qt::ISODate));
}

QString Describe(const QList<QSslError> &errors)
{
    QStringList texts;
    for (const QSslError &e : errors)
        texts << e.errorString();
    // removeDuplicates keeps the first of each repeated text, in order. An empty error list gives
    // an empty string.
    texts.removeDuplicates();
    return texts.join(QStringLiteral("; "));
}

} // namespace HandOnTls
