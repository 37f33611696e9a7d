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
    computer  TEXT
);

-- The issue client takes the oldest row of its computer.
CREATE INDEX IF NOT EXISTS servermessage_oldest ON servermessage (computer, sdatetime, id);
