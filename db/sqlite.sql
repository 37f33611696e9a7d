-- Embedded database (SQLite) of the interface server and the issue client.
-- `message` holds the key request's bytes exactly as received (control bytes
-- such as ETX and the checksum byte included), so it is a BLOB.

CREATE TABLE IF NOT EXISTS workgroup (
    computerid   TEXT NOT NULL UNIQUE,  -- the id the HMS sends in KC
    computername TEXT,                  -- network name of the issue computer
    computerip   TEXT
);

CREATE TABLE IF NOT EXISTS servermessage (
    id        INTEGER PRIMARY KEY,          -- no AUTOINCREMENT: no sequence table write per row
    message   BLOB,
    sdatetime TEXT NOT NULL,            -- local time, ISO 8601 with milliseconds
    computer  TEXT,
    delivered INTEGER NOT NULL DEFAULT 1    -- 0: the interface server waits for its issue computer to confirm it
);

-- The issue client takes the oldest row of its computer.
CREATE INDEX IF NOT EXISTS servermessage_oldest ON servermessage (computer, sdatetime, id);
-- The interface server's texts that wait for their issue computer's confirmation.
CREATE INDEX IF NOT EXISTS servermessage_waiting ON servermessage (computer, id) WHERE delivered = 0;

-- The issue client's record of the texts it has taken from the interface
-- server (their identity), so that a text sent again is stored once only.
CREATE TABLE IF NOT EXISTS messagereceived (
    ident     TEXT NOT NULL PRIMARY KEY,
    rdatetime TEXT NOT NULL
);
