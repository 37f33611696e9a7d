/*
 * Reads the client's settings from the settings file, section sys, keeping the defaults of a fresh
 * ClientSettings for keys that are absent; the database and TLS settings are read by their own
 * types. When no TLS file is set, a bundle in the per-user configuration folder is taken instead.
 */
#include "client/core/clientsettings.h"

#include "common/allowlist.h"
#include "common/profilefile.h"
#include "common/settingsfile.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

ClientSettings ClientSettings::Load()
{
    const ProfileFile ini(SettingsFile::path());
    const ClientSettings d;
    ClientSettings s;
    const QByteArray sys = "sys";
    s.sport = int(ini.readInteger(sys, "sport", d.sport));
    s.database = Database::ServerSettings::Read(ini);
    s.allow = AllowList::parse(ini.readString(sys, "allow", QString()));
    s.tls = HandOnTls::Files::Read(ini);
    if (s.tls.none()) {
        // A desk's bundle installed in the per-user folder (ifserver-certs
        // install-bundle) is used without settings.
        const QDir tls(QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
                           .filePath(QStringLiteral("vantor-interface/tls")));
        const HandOnTls::Files bundle{tls.filePath(QStringLiteral("ca.pem")), tls.filePath(QStringLiteral("desk.pem")),
                                      tls.filePath(QStringLiteral("desk.key"))};
        // The bundle is taken only when all three files exist; one missing leaves TLS unset rather
        // than partly set.
        if (QFile::exists(bundle.ca) && QFile::exists(bundle.cert) && QFile::exists(bundle.key))
            s.tls = bundle;
    }
    return s;
}
