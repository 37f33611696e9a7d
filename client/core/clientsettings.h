#pragma once

#include "common/database.h"
#include "common/handontls.h"

#include <QStringList>

// Settings of the issue client, from "sys.ini" (section "sys") in the
// working directory, or from the file given with --config.
struct ClientSettings
{
    int sport = 1058; // port of the key message listener
    Database::ServerSettings database;
    QStringList allow; // hosts that may send key messages; empty: this computer only
    // TLS on the hand-on (`tls_ca`, `tls_cert`, `tls_key`): all set, only a
    // peer with a client certificate of the site's CA is taken.
    HandOnTls::Files tls;

    static ClientSettings Load();
};
