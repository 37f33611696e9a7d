#pragma once

// Test databases made from the project's own schema files.

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

namespace SqlFixture {

// Runs every statement of a schema file (statements end with ";").
inline bool RunSchema(QSqlDatabase &db, const QString &file, QString *error = nullptr)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    QString text;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (!line.trimmed().startsWith("--"))
            text += QString::fromUtf8(line) + QLatin1Char('\n');
    }
    for (const QString &statement : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (statement.trimmed().isEmpty())
            continue;
        QSqlQuery q(db);
        if (!q.exec(statement)) {
            if (error)
                *error = q.lastError().text();
            return false;
        }
    }
    return true;
}

// Creates an SQLite file with the schema (and nothing else).
inline bool CreateSqlite(const QString &path)
{
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture"));
        db.setDatabaseName(path);
        ok = db.open() && RunSchema(db, QStringLiteral(SCHEMA_DIR "/sqlite.sql"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
    return ok;
}

// Runs statements on a database that a test opened by connection name.
inline bool Exec(const QString &connection, const QString &statement, const QVariantList &values = {})
{
    QSqlQuery q(QSqlDatabase::database(connection));
    q.prepare(statement);
    for (const QVariant &v : values)
        q.addBindValue(v);
    return q.exec();
}

// The first column of a query's first row as a number (-1 when it fails).
inline qint64 Count(const QString &connection, const QString &statement)
{
    QSqlQuery q(QSqlDatabase::database(connection));
    return q.exec(statement) && q.next() ? q.value(0).toLongLong() : -1;
}

} // namespace SqlFixture
