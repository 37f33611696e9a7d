#include "thesystem.h"

#include "allowlist.h"
#include "profilefile.h"

#include <QDir>

namespace TheSystem {

QString SettingsPath() { return QDir::current().filePath(QStringLiteral("sys.ini")); }

Settings ReadSettings()
{
    const ProfileFile ini(SettingsPath());
    const Settings defaults;
    const QByteArray sys = "sys";
    Settings s;
    s.sport = int(ini.readInteger(sys, "sport", defaults.sport));
    s.cport = int(ini.readInteger(sys, "cport", defaults.cport));
    s.fport = int(ini.readInteger(sys, "fport", defaults.fport));
    s.fserver = ini.readString(sys, "fserver", defaults.fserver);
    s.com = quint8(ini.readInteger(sys, "com", defaults.com));
    s.conn_type = quint8(ini.readInteger(sys, "conn_type", defaults.conn_type));
    s.database = ini.readString(sys, "database", defaults.database);
    s.server = Database::ServerSettings::Read(ini);
    s.allow = AllowList::parse(ini.readString(sys, "allow", QString()));
    const QByteArray alias = ini.readString(sys, "ws_alias", QString()).toUtf8();
    const qsizetype eq = alias.indexOf('=');
    if (eq > 0) {
        s.aliasName = alias.left(eq).trimmed();
        s.aliasHost = alias.mid(eq + 1).trimmed();
    }
    return s;
}

} // namespace TheSystem
