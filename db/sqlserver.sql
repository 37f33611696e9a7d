-- Schema for sites that keep Microsoft SQL Server (reached through ODBC and
-- FreeTDS). `message` holds the key request's bytes exactly as received.

IF OBJECT_ID('workgroup') IS NULL
CREATE TABLE workgroup (
    computerid   VARCHAR(32) NOT NULL UNIQUE,
    computername NVARCHAR(255) NULL,
    computerip   VARCHAR(64) NULL
);

IF OBJECT_ID('servermessage') IS NULL
CREATE TABLE servermessage (
    id        BIGINT IDENTITY(1,1) PRIMARY KEY,
    message   VARBINARY(4000) NULL,
    sdatetime DATETIME2(3) NOT NULL,
    computer  NVARCHAR(255) NULL,
    delivered TINYINT NOT NULL DEFAULT 1
);

IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = 'servermessage_oldest')
CREATE INDEX servermessage_oldest ON servermessage (computer, sdatetime, id);

IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = 'servermessage_waiting')
CREATE INDEX servermessage_waiting ON servermessage (computer, id) WHERE delivered = 0;

IF OBJECT_ID('messagereceived') IS NULL
CREATE TABLE messagereceived (
    ident     VARCHAR(64) NOT NULL PRIMARY KEY,
    rdatetime DATETIME2(3) NOT NULL
);
