// The interface server as a system service: its core alone, with Qt Core,
// Network and Sql only (no GUI libraries, no platform plugin). systemd
// starts it as a Type=notify service; see headlessrun.h.
#include "server/service/headlessrun.h"
#include "common/journallog.h"

#include <QString>

int main(int argc, char *argv[])
{
    JournalLog::Install();
#ifdef IFSERVER_PLAIN_EDITION
    const ServerEdition edition = ServerEdition::Plain;
#else
    const ServerEdition edition = ServerEdition::Full;
#endif
    return RunWithoutWindow(argc, argv, QStringLiteral(IFSERVERD_NAME), edition, false);
}
