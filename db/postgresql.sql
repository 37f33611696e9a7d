-- Database server schema (PostgreSQL) of the interface server and the issue
-- client. `message` holds the key request's bytes exactly as received.

CREATE TABLE IF NOT EXISTS workgroup (
    computerid   VARCHAR(32) NOT NULL UNIQUE,
    computername VARCHAR(255),
    computerip   VARCHAR(64)
);

CREATE TABLE IF NOT EXISTS servermessage (
    id        BIGSERIAL PRIMARY KEY,
    message   BYTEA,
    sdatetime TIMESTAMP(3) NOT NULL,
    computer  VARCHAR(255),
    delivered SMALLINT NOT NULL DEFAULT 1   -- 0: the interface server waits for its issue computer to confirm it
);

CREATE INDEX IF NOT EXISTS servermessage_oldest ON servermessage (computer, sdatetime, id);
CREATE INDEX IF NOT EXISTS servermessage_waiting ON servermessage (computer, id) WHERE delivered = 0;

CREATE TABLE IF NOT EXISTS messagereceived (
    ident     VARCHAR(64) NOT NULL PRIMARY KEY,
    rdatetime TIMESTAMP(3) NOT NULL
);
