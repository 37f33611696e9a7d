#pragma once

#include <QDateTime>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <optional>

class ProfileFile;

// TLS on the hand-on between the interface server and the issue clients:
// both ends present a certificate of the site's certificate authority (CA)
// and accept only a peer whose certificate that CA issued. The issue client
// listens and is the TLS server: its certificate names its computer as
// registered (extended key usage serverAuth). The interface server connects
// and presents a client certificate (extended key usage clientAuth).
//
// The settings `tls_ca`, `tls_cert` and `tls_key` name PEM files; all three
// set means TLS (and then plain peers are refused), none set means the plain
// hand-on, anything between is a settings error.
namespace HandOnTls {

struct Files
{
    QString ca, cert, key;
    static Files Read(const ProfileFile &ini);
    bool none() const { return ca.isEmpty() && cert.isEmpty() && key.isEmpty(); }
    bool all() const { return !ca.isEmpty() && !cert.isEmpty() && !key.isEmpty(); }
};

// Which end this program is.
enum class Role {
    Server, // the interface server: connects, presents a clientAuth certificate
    Desk,   // the issue client: listens, presents a serverAuth certificate
};

// A certificate that expires within this many days is warned of.
constexpr int ExpiryWarningDays = 30;

struct Loaded
{
    // None: the plain hand-on (no file named).
    std::optional<QSslConfiguration> config;
    QStringList problems;    // each named: the key, the file and what is wrong
    QDateTime expires;       // of this program's certificate
    QString subject;         // its common name
};

// Reads and checks the files: each there and readable, the certificate and
// the CA's valid now, the key the certificate's own. With problems there is
// no configuration: the hand-on is refused rather than made unprotected.
Loaded Load(const Files &files, Role role);

// What says so where the hand-on runs without TLS.
inline const char *NotAuthenticated = "the hand-on to the issue computers is not authenticated";

// A warning for a certificate that expires within ExpiryWarningDays (empty
// otherwise).
QString ExpiryWarning(const Loaded &loaded, const QDateTime &now = QDateTime::currentDateTimeUtc());

// The errors of a handshake in words, one line.
QString Describe(const QList<QSslError> &errors);

} // namespace HandOnTls
