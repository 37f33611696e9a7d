#pragma once

// The two editions of the interface server, from one core.
enum class ServerEdition {
    // `ifserver`: conn_type chooses the embedded file or a database server,
    // and every key request is also sent to its issue computer over TCP.
    Full,
    // `ifserver-plain`: always a database server; the issue computers read
    // the rows from the shared database, nothing connects to them.
    Plain,
};
