#include "server/core/databaseclaim.h"

#include "common/database.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

DatabaseClaim::~DatabaseClaim()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_connection.isEmpty()) {
        // Closing the connection ends its session, and with it the lock taken in claimServer.
        QSqlDatabase::database(m_connection, false).close();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

DatabaseClaim::Result DatabaseClaim::claim(const DatabaseTarget &target, bool standbyPair,
                                           const QString &self, QString *why)
{
    if (target.embedded)
        return claimFile(target.file, self, why);
    return claimServer(target.server, standbyPair, self, why);
}

DatabaseClaim::Result DatabaseClaim::claimFile(const QString &file, const QString &self,
                                               QString *why)
{
    // NotChecked lets the server go on, for instance before the database file exists.
    if (!QFileInfo::exists(file)) {
        *why = QStringLiteral("the database file %1 is not there").arg(file);
        return Result::NotChecked;
    }
    // A file of its own, not the database: closing a descriptor of the
    // database file would drop the locks SQLite holds on it.
    const QString lockPath = QFileInfo(file).absoluteFilePath() + QStringLiteral(".lock");
    // O_CLOEXEC keeps child processes from inheriting the descriptor, and with it the lock.
    const int fd =
        ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        *why = QStringLiteral("%1: %2").arg(lockPath, QString::fromLocal8Bit(std::strerror(errno)));
        return Result::NotChecked;
    }
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting. The holder's name is
    // then read from the start of the lock file, up to 512 bytes.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        QByteArray holder(512, '\0');
        const ssize_t n = ::pread(fd, holder.data(), size_t(holder.size()), 0);
        ::close(fd);
        // A failed read (n = -1) leaves holder empty, so the message says the holder does not say
        // which.
        holder.truncate(std::max<ssize_t>(n, 0));
        *why = QStringLiteral("the database %1 is in use by another interface server (%2)")
                   .arg(file, holder.trimmed().isEmpty() ? QStringLiteral("it does not say which")
                                                         : QString::fromUtf8(holder.trimmed()));
        return Result::InUse;
    }
    // Who holds it, for the next one that tries.
    const QByteArray line = self.toUtf8() + '\n';
    // The claim holds all the same when this fails; only its holder's name is missing.
    if (::ftruncate(fd, 0) == 0)
        (void)!::pwrite(fd, line.constData(), size_t(line.size()), 0);
    // The descriptor stays open for as long as this object lives, and so does the lock.
    m_fd = fd;
    return Result::Claimed;
}

DatabaseClaim::Result DatabaseClaim::claimServer(const Database::ServerSettings &server,
                                                 bool shared, const QString &self, QString *why)
{
    const QString driver = server.driver.trimmed().toUpper();
    // The driver name is trimmed and upper-cased before comparing, so " qpsql" also counts as
    // PostgreSQL.
    const bool postgres = driver == QLatin1String("QPSQL");
    if (!postgres && driver != QLatin1String("QODBC")) {
        *why =
            QStringLiteral("driver %1 has no lock to claim the database with").arg(server.driver);
        return Result::NotChecked;
    }
    // The name comes from this object's address, so two claims in one process never share a
    // connection name.
    m_connection = QStringLiteral("ifserver-claim-%1").arg(quintptr(this), 0, 16);
    QSqlDatabase db = Database::AddServer(m_connection, server);
    if (postgres) {
        // Its name in pg_stat_activity tells a second server who holds it.
        QString name = self.section(QLatin1Char(','), 0, 1);
        name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.@/-]+")), QStringLiteral("_"));
        const QString options = db.connectOptions();
        db.setConnectOptions((options.isEmpty() ? QString() : options + QLatin1Char(';')) +
                             QStringLiteral("application_name=") + name.left(60));
    }
    QString error;
    if (!Database::Open(db, &error)) {
        *why = QStringLiteral("the database cannot be opened to claim it: %1").arg(error);
        return Result::NotChecked;
    }
    QSqlQuery take(db);
    bool held = false;
    if (postgres) {
        // A standby pair asks for the shared form, which several sessions may hold together; it
        // cannot be granted while another session holds the exclusive form.
        const QString function = shared ? QStringLiteral("pg_try_advisory_lock_shared")
                                        : QStringLiteral("pg_try_advisory_lock");
        held = take.exec(QStringLiteral("select %1(%2)").arg(function).arg(ClaimKey)) &&
               take.next() && take.value(0).toBool();
    } else {
        // LockTimeout 0 makes sp_getapplock answer at once, and a negative return means the lock
        // was not granted. The Session owner keeps the lock past this statement.
        held =
            take.exec(QStringLiteral(
                          "declare @r int; exec @r = sp_getapplock @Resource = "
                          "N'vantor-interface-server', "
                          "@LockMode = N'%1', @LockOwner = N'Session', @LockTimeout = 0; select @r")
                          .arg(shared ? QStringLiteral("Shared") : QStringLiteral("Exclusive"))) &&
            take.next() && take.value(0).toInt() >= 0;
    }
    // A statement error is not a refusal: it gives NotChecked, so the server goes on.
    if (take.lastError().isValid()) {
        *why = QStringLiteral("the claim could not be tried: %1")
                   .arg(take.lastError().text().trimmed());
        return Result::NotChecked;
    }
    take.finish();
    if (held)
        return Result::Claimed;
    QString holder = QStringLiteral("it does not say which");
    if (postgres) {
        QSqlQuery who(db);
        who.prepare(QStringLiteral(
            "select a.application_name, coalesce(host(a.client_addr), 'this machine') "
            "from pg_locks l join pg_stat_activity a on a.pid = l.pid "
            "where l.locktype = 'advisory' and l.granted and l.classid = ? and l.objid = ? "
            "limit 1"));
        // pg_locks shows a bigint advisory key as classid (its high 32 bits) and objid (its low 32
        // bits), so the key is split the same way.
        who.addBindValue(qint64(quint64(ClaimKey) >> 32));
        who.addBindValue(qint64(quint64(ClaimKey) & 0xffffffffu));
        if (who.exec() && who.next())
            holder =
                QStringLiteral("%1 from %2").arg(who.value(0).toString(), who.value(1).toString());
    }
    *why =
        QStringLiteral("the database %1 is in use by another interface server%2 (%3)")
            .arg(server.initialCatalog,
                 shared ? QStringLiteral(" that is not of this standby pair") : QString(), holder);
    return Result::InUse;
}
