/*
 * Reads the "sys" section of the settings file into a Settings value, checking each key as it is
 * read, and turns settings back into "key=value" lines. A Checked reader wraps the loaded
 * ProfileFile and two optional lists: unparsable and out-of-range values go to `problems`, and
 * missing keys the site needs go to `missing` when it is given, otherwise to `problems`.
 * ReadSettings reads keys in an order where later checks rest on earlier values: conn_type decides
 * which database keys are needed, and the driver decides whether standby may stay on. Keys in the
 * section that KnownKeys does not list are then reported by name only.
 */
#include "server/core/thesystem.h"

#include "common/allowlist.h"
#include "common/profilefile.h"
#include "common/settingsfile.h"

#include <algorithm>

namespace TheSystem
{

QString SettingsPath()
{
    return SettingsFile::path();
}

namespace
{

const QByteArray Sys = "sys";

// Every key that a program of the system reads from section "sys" (the
// issue client shares the file when both start in one folder).
const QByteArrayList KnownKeys = {
    "sport",  "cport",       "fport",           "fserver", "com",      "conn_type", "database",
    "driver", "Data Source", "Initial Catalog", "User ID", "password", "allow",     "ws_alias",
    "hport",  "hallow",      "standby",         "tls_ca",  "tls_cert", "tls_key", "keep_days"};

// Reads keys and notes what is wrong with them.
class Checked
{
public:
    // With no `missing` list, missing keys are noted in `problems`; with both null, nothing is
    // noted and only the values are returned.
    Checked(const ProfileFile &ini, QStringList *problems, QStringList *missing)
        : m_ini(ini), m_problems(problems), m_missing(missing ? missing : problems)
    {
    }

    // A whole number in [min, max]; the default otherwise.
    int number(const char *key, int fallback, int min, int max, bool needed)
    {
        // Missing or unparsable keys were already noted by wholeNumber; only the range is checked
        // here. Example: sport="70000" parses, exceeds 65535, is noted with "using 65533", and
        // 65533 is returned.
        QString raw;
        const std::optional<qint64> value = wholeNumber(key, fallback, needed, &raw);
        if (!value)
            return fallback;
        if (*value < min || *value > max) {
            note(key, raw, QStringLiteral("is out of range (%1 to %2)").arg(min).arg(max),
                 QString::number(fallback));
            return fallback;
        }
        return int(*value);
    }

    // A whole number of which the low 8 bits are kept.
    quint8 byte(const char *key, quint8 fallback, bool needed)
    {
        QString raw;
        const std::optional<qint64> value = wholeNumber(key, fallback, needed, &raw);
        if (!value)
            return fallback;
        // The cast keeps the low 8 bits, so the noted value is the one actually used: com="300"
        // gives 44 and com="-1" gives 255.
        const quint8 kept = quint8(*value);
        if (*value < 0 || *value > 255)
            note(key, raw, QStringLiteral("is out of range (0 to 255)"), QString::number(kept));
        return kept;
    }

    QString text(const char *key, const QString &fallback, bool needed)
    {
        // present only notes a missing key here; the value comes from readString with the same
        // fallback. An empty fallback is named "nothing" in the message.
        present(key, fallback.isEmpty() ? QStringLiteral("nothing") : fallback, needed);
        return m_ini.readString(Sys, key, fallback);
    }

    void note(const char *key, const QString &value, const QString &what, const QString &used)
    {
        // With a null list the problem is dropped silently; the caller still gets the fallback.
        if (m_problems)
            *m_problems << QStringLiteral("%1: %2=\"%3\" %4; using %5")
                               .arg(m_ini.path(), QLatin1String(key), value, what, used);
    }

    void noteFile(const QString &what)
    {
        if (m_problems)
            *m_problems << QStringLiteral("%1: %2").arg(m_ini.path(), what);
    }

private:
    // The key's whole number; none (and noted) when it is missing or is no
    // whole number. `raw` gets the value as written.
    std::optional<qint64> wholeNumber(const char *key, qint64 fallback, bool needed, QString *raw)
    {
        // When the key is missing, `raw` stays untouched and the caller returns its fallback.
        if (!present(key, QString::number(fallback), needed))
            return std::nullopt;
        *raw = m_ini.readString(Sys, key, QString());
        const std::optional<qint64> value = ProfileFile::parseInteger(*raw);
        // Text such as "12a" is noted and the fallback is used.
        if (!value)
            note(key, *raw, QStringLiteral("is not a whole number"), QString::number(fallback));
        return value;
    }

    // False when the key is missing (and noted, when the site needs it).
    bool present(const char *key, const QString &used, bool needed)
    {
        if (m_ini.contains(Sys, key))
            return true;
        // Missing keys are not named when the file failed to load, because ReadSettings already
        // reported the file once with "using the defaults"; without this each needed key would add
        // its own line.
        if (needed && m_ini.loadError().isEmpty() && m_missing)
            *m_missing << QStringLiteral("%1: key \"%2\" is missing; using %3")
                              .arg(m_ini.path(), QLatin1String(key), used);
        return false;
    }

    const ProfileFile &m_ini;
    QStringList *m_problems;
    QStringList *m_missing;
};

} // namespace

Settings ReadSettings(QStringList *problems, ServerEdition edition, QStringList *missing)
{
    const ProfileFile ini(SettingsPath());
    Checked read(ini, problems, missing);
    // The load error is reported once; every key then falls back to its default.
    if (!ini.loadError().isEmpty())
        read.noteFile(ini.loadError() + QStringLiteral("; using the defaults"));
    // `d` holds the member defaults of Settings and serves as the fallback for each key.
    const Settings d;
    Settings s;
    // sport may be 0, while cport and fport must be at least 1.
    s.sport = read.number("sport", d.sport, 0, 65535, true); // 0: any free port
    s.cport = read.number("cport", d.cport, 1, 65535, true);
    s.fport = read.number("fport", d.fport, 1, 65535, true);
    s.fserver = read.text("fserver", d.fserver, true);
    s.com = read.byte("com", d.com, false);
    const bool usesConnType =
        edition == ServerEdition::Full; // the plain edition: always the database server
    s.conn_type = read.byte("conn_type", d.conn_type, usesConnType);
    // In the plain edition conn_type is still read but `embedded` stays false, so the database
    // server keys are always the needed ones there.
    const bool embedded = usesConnType && s.conn_type == 0;
    s.database = read.text("database", d.database, embedded);
    const Database::ServerSettings ds;
    s.server.driver = read.text("driver", ds.driver, !embedded);
    s.server.dataSource = read.text("Data Source", ds.dataSource, !embedded);
    s.server.initialCatalog = read.text("Initial Catalog", ds.initialCatalog, !embedded);
    s.server.userId = read.text("User ID", ds.userId, !embedded);
    // Read past Checked so its value never enters a message; a missing password is also never
    // noted.
    s.server.password = ini.readString(Sys, "password", ds.password); // never in a message
    // The driver is checked only for a database server; an unknown name is noted but kept as
    // written.
    if (!embedded) {
        const QString driver = s.server.driver.trimmed().toUpper();
        if (driver != QLatin1String("QPSQL") && driver != QLatin1String("QODBC") &&
            driver != QLatin1String("QSQLITE"))
            read.note("driver", s.server.driver, QStringLiteral("is not QPSQL, QODBC or QSQLITE"),
                      QStringLiteral("it all the same; the database will not open"));
    }
    // Two servers for one site need the lock of a PostgreSQL server.
    s.standby = read.number("standby", 0, 0, 1, false) == 1;
    const QString driver = s.server.driver.trimmed().toUpper();
    // Standby stays on only with a server database whose driver is QPSQL or empty. Example:
    // conn_type=0 with standby=1 is noted and turned off.
    if (s.standby && (embedded || (driver != QLatin1String("QPSQL") && !driver.isEmpty()))) {
        read.note(
            "standby", QStringLiteral("1"),
            QStringLiteral("needs a PostgreSQL database (conn_type other than 0 and driver=QPSQL)"),
            QStringLiteral("0: this server runs alone"));
        s.standby = false;
    }
    // Read without Checked: a missing allow list is never noted and its entries are not
    // range-checked.
    s.allow = AllowList::parse(ini.readString(Sys, "allow", QString()));
    s.hport = read.number("hport", d.hport, 0, 65535, false); // 0: off
    s.keepDays = read.number("keep_days", d.keepDays, 0, 36500, false); // 0: everything is kept
    s.hallow = AllowList::parse(ini.readString(Sys, "hallow", QString()));
    const QString alias = ini.readString(Sys, "ws_alias", QString());
    const qsizetype eq = alias.indexOf(QLatin1Char('='));
    // The name must be non-empty: "=host" has eq 0 and is noted like a value without '='.
    // "WS1=issuehost" gives name "WS1" and host "issuehost". An empty value means no alias and is
    // not noted.
    if (eq > 0) {
        s.aliasName = alias.left(eq).trimmed().toUtf8();
        s.aliasHost = alias.mid(eq + 1).trimmed().toUtf8();
    } else if (!alias.isEmpty()) {
        read.note("ws_alias", alias, QStringLiteral("is not NAME=host"),
                  QStringLiteral("no alias"));
    }
    // The TLS file names are read in both editions, but their load problems are reported only for
    // the full edition and only when `problems` is given.
    s.tls = HandOnTls::Files::Read(ini);
    if (edition == ServerEdition::Full && problems)
        *problems << HandOnTls::Load(s.tls, HandOnTls::Role::Server).problems;
    for (const QByteArray &key : ini.keys(Sys)) {
        const bool known =
            std::any_of(KnownKeys.cbegin(), KnownKeys.cend(), [&key](const QByteArray &k) {
                // Keys match case-insensitively, so "SPORT" counts as known.
                return k.compare(key, Qt::CaseInsensitive) == 0;
            });
        // Its value is not repeated: a mistyped key may hold a password.
        if (!known && problems)
            *problems << QStringLiteral(
                             "%1: key \"%2\" is no setting of this system; it is ignored")
                             .arg(ini.path(), QString::fromUtf8(key));
    }
    return s;
}

QStringList Describe(const Settings &s)
{
    // Keys are listed in this fixed order whatever order the file uses. The password shows only
    // "(set)" or "(none)", and ws_alias is empty when no alias name was read.
    const auto line = [](const char *key, const QString &value) {
        return QLatin1String(key) + QLatin1Char('=') + value;
    };
    return {line("fserver", s.fserver),
            line("fport", QString::number(s.fport)),
            line("sport", QString::number(s.sport)),
            line("cport", QString::number(s.cport)),
            line("com", QString::number(s.com)),
            line("conn_type", QString::number(s.conn_type)),
            line("database", s.database),
            line("driver", s.server.driver),
            line("Data Source", s.server.dataSource),
            line("Initial Catalog", s.server.initialCatalog),
            line("User ID", s.server.userId),
            line("password",
                 s.server.password.isEmpty() ? QStringLiteral("(none)") : QStringLiteral("(set)")),
            line("allow", s.allow.join(QLatin1Char(','))),
            line("hport", QString::number(s.hport)),
            line("hallow", s.hallow.join(QLatin1Char(','))),
            line("standby", s.standby ? QStringLiteral("1") : QStringLiteral("0")),
            line("ws_alias", s.aliasName.isEmpty()
                                 ? QString()
                                 : QString::fromUtf8(s.aliasName + '=' + s.aliasHost)),
            line("tls_ca", s.tls.ca),
            line("tls_cert", s.tls.cert),
            line("tls_key", s.tls.key),
            line("keep_days", QString::number(s.keepDays))};
}

} // namespace TheSystem
