#include "client/core/clientsettings.h"

#include "common/allowlist.h"
#include "common/profilefile.h"
#include "common/settingsfile.h"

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
    return s;
}
