#pragma once

#include "server/core/dbworker.h"

#include <QString>

// One interface server per database: a server claims its database before it
// opens anything towards the site and holds the claim for as long as it
// runs. A SQLite file is claimed by a lock on the file beside it
// ("<file>.lock", which also says who holds it); a database server by the
// database's own lock held on a connection of its own (PostgreSQL: an
// advisory lock; SQL Server: an application lock of the session). The two
// servers of a standby pair share the claim with each other (their active
// lock decides which works), and with nobody else.
class DatabaseClaim
{
public:
    DatabaseClaim() = default;
    ~DatabaseClaim();
    DatabaseClaim(const DatabaseClaim &) = delete;
    DatabaseClaim &operator=(const DatabaseClaim &) = delete;

    enum class Result {
        Claimed,
        InUse,      // another server holds it: `why` names it
        NotChecked, // the claim could not be tried (no such file yet, a
                    // driver without such a lock): `why` says so; the server
                    // goes on, as before claims existed
    };
    // `self`: how this server is named to a second one ("ifserverd, pid 42
    // on host, ifserverctl at /run/vantor-interface/control").
    Result claim(const DatabaseTarget &target, bool standbyPair, const QString &self, QString *why);

    static constexpr qint64 ClaimKey = 0x7674696673727630; // "vtifsrv0"

private:
    Result claimFile(const QString &file, const QString &self, QString *why);
    Result claimServer(const Database::ServerSettings &server, bool shared, const QString &self,
                       QString *why);

    int m_fd = -1;
    QString m_connection;
};
