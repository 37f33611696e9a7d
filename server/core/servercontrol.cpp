/*
 * Answers the commands that ifserverctl sends over the control socket: run picks a handler by the
 * first argument, and each handler returns a Reply of text for people, JSON data and a follow
 * flag. Handlers read the server core's status, registry rows and settings. The registry and
 * waiting texts are changed with SQL on the registry model's database connection, which is refused
 * while that model holds unsubmitted edits. Each registry change is read back into the store's
 * rows. Received link lines are kept, the newest KeptLines of them, for the traffic command and
 * are also passed on to the port for clients that follow.
 */
#include "server/core/servercontrol.h"

#include "common/controlpath.h"
#include "common/dnssd/computerbrowser.h"
#include "common/linkrecord.h"
#include "server/core/corelogging.h"
#include "server/core/issuepool.h"
#include "server/core/requeststore.h"
#include "server/core/servercore.h"
#include "server/core/statushttp.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlTableModel>

namespace
{
using Reply = ControlPort::Reply;

// A refusal: not ok, the reason as its text, no data and no following.
Reply Refused(const QString &why)
{
    return {false, why, {}, false};
}

// Shows an ISO date-time as date and time to the second: the first 19 characters, with the T made
// a space. An empty value shows as "-".
QString Since(const QString &iso)
{
    return iso.isEmpty() ? QStringLiteral("-") : iso.left(19).replace(u'T', u' ');
}

// A table for people: columns as wide as their widest cell.
QString Table(const QString &columns, const QList<QStringList> &rows)
{
    // Each width starts at its header's length and grows to the widest cell found in that column
    // over all rows.
    const QStringList header = columns.split(u'|');
    QList<qsizetype> widths;
    for (const QString &h : header)
        widths << h.size();
    for (const QStringList &row : rows)
        for (qsizetype i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    // Every cell but the last is padded to its column's width plus two, and the last is left as it
    // is before trailing blanks are trimmed. Header "ID|NAME" with widths 2 and 4 gives "ID
    // NAME".
    const auto line = [&widths](const QStringList &cells) {
        QString out;
        for (qsizetype i = 0; i < cells.size(); ++i)
            out += i + 1 == cells.size() ? cells[i] : cells[i].leftJustified(widths[i] + 2);
        return out.trimmed();
    };
    QStringList out{line(header)};
    for (const QStringList &row : rows)
        out << line(row);
    return out.join(u'\n');
}

const QString Usage = QStringLiteral("unknown command; ifserverctl --help lists them");
} // namespace

// Each request that the port receives is handed to run; the port is a child of this object and
// goes with it.
ServerControl::ServerControl(ServerCore *core)
    : QObject(core), m_core(core),
      m_port(new ControlPort([this](QStringList args) { return run(std::move(args)); }, this))
{
    // Drops the oldest lines first so that at most KeptLines stay, then passes the whole batch to
    // the port for following clients.
    connect(core, &ServerCore::receivedLines, this, [this](const QStringList &lines) {
        for (const QString &line : lines) {
            m_lines.push_back(line);
            if (m_lines.size() > KeptLines)
                m_lines.pop_front();
        }
        m_port->follow(lines);
    });
}

bool ServerControl::listen(QString *error)
{
    return m_port->listen(ControlPath::Socket(), error);
}

// The first argument names the command and the rest are its arguments. status and reload must have
// none, and link exactly one. Any unmatched form, including an empty argument list, gets the
// general usage refusal.
QCoro::Task<ControlPort::Reply> ServerControl::run(QStringList args)
{
    const QString command = args.isEmpty() ? QString() : args.takeFirst();
    if (command == QLatin1String("status") && args.isEmpty())
        co_return status();
    if (command == QLatin1String("computers"))
        co_return co_await computersCommand(args);
    if (command == QLatin1String("link") && args.size() == 1)
        co_return co_await link(args.first());
    if (command == QLatin1String("answer"))
        co_return answer(args);
    if (command == QLatin1String("waiting"))
        co_return waiting(args);
    if (command == QLatin1String("traffic"))
        co_return traffic(args);
    if (command == QLatin1String("reload") && args.isEmpty())
        co_return reload();
    co_return Refused(Usage);
}

// Starts from the status page's JSON and adds the settings problems, refused settings and today's
// counts. Most of the text for people is then read back from that same object.
ControlPort::Reply ServerControl::status() const
{
    QJsonObject data = StatusHttp::Status(m_core->m_book, m_core->statusNow());
    data.insert(QStringLiteral("settings_problems"),
                QJsonArray::fromStringList(m_core->settingsProblems()));
    data.insert(QStringLiteral("settings_refused"),
                QJsonArray::fromStringList(m_core->settingsRefused()));
    data.insert(QStringLiteral("today"),
                QJsonObject{{QStringLiteral("answered"), m_core->m_book.answeredToday()},
                            {QStringLiteral("failed"), m_core->m_book.failedToday()}});
    const QJsonObject hms = data.value(QStringLiteral("hms_link")).toObject();
    const QJsonObject db = data.value(QStringLiteral("database")).toObject();
    QStringList text;
    // The HMS address (fserver:fport) is appended only while the link is down.
    text << QStringLiteral("HMS link:   %1 since %2, last LA %3%4")
                .arg(hms.value(QStringLiteral("ok")).toBool() ? QStringLiteral("up")
                                                              : QStringLiteral("down"),
                     Since(hms.value(QStringLiteral("since")).toString()),
                     Since(hms.value(QStringLiteral("last_la")).toString()),
                     hms.value(QStringLiteral("ok")).toBool() ? QString()
                                                              : QStringLiteral(" (%1:%2)")
                                                                    .arg(m_core->m_settings.fserver)
                                                                    .arg(m_core->m_settings.fport));
    // The database's cause is appended only when it is failing.
    text << QStringLiteral("Database:   %1 (%2)%3")
                .arg(db.value(QStringLiteral("ok")).toBool() ? QStringLiteral("ok")
                                                             : QStringLiteral("failing"),
                     db.value(QStringLiteral("driver")).toString(),
                     db.value(QStringLiteral("ok")).toBool()
                         ? QString()
                         : QStringLiteral(": ") + db.value(QStringLiteral("cause")).toString());
    text << QStringLiteral("Role:       %1").arg(data.value(QStringLiteral("role")).toString());
    text << QStringLiteral("Today:      %1 key requests answered, %2 with the failure answer")
                .arg(m_core->m_book.answeredToday())
                .arg(m_core->m_book.failedToday());
    // Reached computers and waiting texts are summed over the status JSON's issue_computers. The
    // registered count below comes from the registry rows instead.
    const QJsonArray computers = data.value(QStringLiteral("issue_computers")).toArray();
    int reachable = 0;
    qint64 waiting = 0;
    for (const QJsonValue &c : computers) {
        reachable += c.toObject().value(QStringLiteral("reachable")).toBool() ? 1 : 0;
        waiting += c.toObject().value(QStringLiteral("waiting")).toInteger();
    }
    text << QStringLiteral("Computers:  %1 registered, %2 reached, %3 texts waiting for their desk")
                .arg(m_core->registryRows().size())
                .arg(reachable)
                .arg(waiting);
    // Refused settings win over problems: after a refused reload only the refused list is shown,
    // even if the settings in force have problems too.
    if (!m_core->settingsRefused().isEmpty()) {
        text << QStringLiteral(
            "Settings:   not applied at the last reload (the settings in force stay):");
        for (const QString &p : m_core->settingsRefused())
            text << QStringLiteral("  - ") + p;
    } else if (!m_core->settingsProblems().isEmpty()) {
        text << QStringLiteral("Settings:   in force, with problems:");
        for (const QString &p : m_core->settingsProblems())
            text << QStringLiteral("  - ") + p;
    } else {
        text << QStringLiteral("Settings:   no problems");
    }
    return {true, text.join(u'\n'), data, false};
}

// Lists each registry row with its live state, matched on the integer value of its trimmed
// computerid. A row with no matching state shows "-" as reached, 0 waiting and no failure. That
// sets it apart from a known but unreached computer, which shows "no".
ControlPort::Reply ServerControl::computers() const
{
    const QList<StatusHttp::Now::Computer> states = m_core->statusNow().computers;
    QJsonArray data;
    QList<QStringList> rows;
    for (const ComputerRow &row : m_core->registryRows()) {
        const int id = row.computerid.trimmed().toInt();
        const auto state =
            std::find_if(states.begin(), states.end(),
                         [id](const StatusHttp::Now::Computer &c) { return c.id == id; });
        const bool known = state != states.end();
        const bool reachable = known && state->reachable;
        const qint64 waiting = known ? state->waiting : 0;
        const QString failure = known ? state->failure : QString();
        data.append(QJsonObject{{QStringLiteral("id"), row.computerid},
                                {QStringLiteral("name"), row.computername},
                                {QStringLiteral("ip"), row.computerip},
                                {QStringLiteral("reachable"), reachable},
                                {QStringLiteral("waiting"), waiting},
                                {QStringLiteral("failure"), failure}});
        rows << QStringList{row.computerid,
                            row.computername,
                            row.computerip,
                            reachable ? QStringLiteral("yes")
                            : known   ? QStringLiteral("no")
                                      : QStringLiteral("-"),
                            QString::number(waiting),
                            failure};
    }
    // With no rows, a hint on how to add one replaces the table; the data is then an empty array.
    if (rows.isEmpty())
        return {true,
                QStringLiteral(
                    "No issue computers are registered (ifserverctl computers add ID NAME [IP])."),
                data, false};
    return {true, Table(QStringLiteral("ID|NAME|IP|REACHED|WAITING|LAST FAILURE"), rows), data,
            false};
}

// Gives the registry model's database for direct SQL. Calling registryModel opens it on first use.
// It is refused when the connection is not open or the model never got its table, and while the
// registry window's model holds changes not yet submitted.
bool ServerControl::registryDatabase(QSqlDatabase *db, QString *why) const
{
    QSqlTableModel *model = m_core->registryModel();
    *db = model->database();
    if (!db->isOpen() || model->tableName().isEmpty()) {
        *why = QStringLiteral("the database is not open: %1").arg(db->lastError().text());
        return false;
    }
    if (model->isDirty()) {
        *why = QStringLiteral(
            "the registry window has changes not saved yet; save or cancel them first");
        return false;
    }
    return true;
}

// Called after each direct change. It reselects the model, then reads workgroup anew into the
// store's rows, which emits registryRead. If the query fails, the rows are set to an empty list.
void ServerControl::registryChanged()
{
    QSqlTableModel *model = m_core->registryModel();
    model->select(); // the registry window shows the change
    QList<ComputerRow> rows;
    QSqlQuery query(model->database());
    if (query.exec(QStringLiteral("select computerid, computername, computerip from workgroup"))) {
        while (query.next())
            rows.append(
                {query.value(0).toString(), query.value(1).toString(), query.value(2).toString()});
    }
    m_core->m_store->setRegistryRows(rows);
}

// Runs one prepared statement with positional values. The last value must be the computer id,
// because it names the computer in the refusal when no row was affected. For set and remove, that
// is how an unknown id is reported.
ControlPort::Reply ServerControl::changeRegistry(const QString &sql, const QVariantList &values,
                                                 const QString &done)
{
    QSqlDatabase db;
    QString why;
    if (!registryDatabase(&db, &why))
        return Refused(why);
    QSqlQuery query(db);
    query.prepare(sql);
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec())
        return Refused(query.lastError().text().trimmed());
    if (query.numRowsAffected() == 0)
        return Refused(
            QStringLiteral("no issue computer has the id %1").arg(values.last().toString()));
    qCInfo(lcDb, "Registry (ifserverctl): %s", qPrintable(done));
    registryChanged();
    return {true, done, QJsonObject{{QStringLiteral("done"), done}}, false};
}

// With no subcommand it lists the computers. discover browses DNS-SD and awaits the result before
// replying. add, set and remove change workgroup through changeRegistry.
QCoro::Task<ControlPort::Reply> ServerControl::computersCommand(QStringList args)
{
    const QString what = args.isEmpty() ? QString() : args.takeFirst();
    if (what.isEmpty())
        co_return computers();
    if (what == QLatin1String("discover") && args.isEmpty()) {
        const QStringList names = co_await ComputerBrowser::Browse();
        co_return Reply{true,
                        names.isEmpty()
                            ? QStringLiteral("No computers found (DNS-SD through Avahi).")
                            : names.join(u'\n'),
                        QJsonArray::fromStringList(names), false};
    }
    // The IP is optional: args.value(2) gives an empty string when only ID and NAME are given.
    if (what == QLatin1String("add") && (args.size() == 2 || args.size() == 3)) {
        const QString id = args[0].trimmed();
        // A computer without its id could never be found by a key request.
        if (id.isEmpty())
            co_return Refused(QStringLiteral(
                "a computer needs its Computer ID: the KC that the HMS sends for it"));
        co_return changeRegistry(
            QStringLiteral(
                "insert into workgroup (computerid, computername, computerip) values (?, ?, ?)"),
            {id, args[1].trimmed(), args.value(2).trimmed()},
            QStringLiteral("issue computer %1 (%2) registered").arg(id, args[1].trimmed()));
    }
    if (what == QLatin1String("set") && !args.isEmpty()) {
        const QString id = args.takeFirst().trimmed();
        QStringList sets;
        QVariantList values;
        // Options come in pairs. "set 7 --name Desk" gives "update workgroup set computername = ?
        // where computerid = ?" with Desk and then 7 bound. Only fixed column texts enter the
        // statement; every value is bound.
        while (args.size() >= 2) {
            const QString option = args.takeFirst();
            const QString value = args.takeFirst().trimmed();
            if (option == QLatin1String("--name"))
                sets << QStringLiteral("computername = ?");
            else if (option == QLatin1String("--ip"))
                sets << QStringLiteral("computerip = ?");
            else
                co_return Refused(QStringLiteral("computers set ID [--name NAME] [--ip IP]"));
            values << value;
        }
        // A leftover single argument, or no option at all, gets the usage refusal.
        if (!args.isEmpty() || sets.isEmpty())
            co_return Refused(QStringLiteral("computers set ID [--name NAME] [--ip IP]"));
        // The id goes last, both for the where clause and for changeRegistry's refusal text.
        values << id;
        co_return changeRegistry(
            QStringLiteral("update workgroup set %1 where computerid = ?").arg(sets.join(u',')),
            values, QStringLiteral("issue computer %1 changed").arg(id));
    }
    if (what == QLatin1String("remove") && args.size() == 1)
        co_return changeRegistry(
            QStringLiteral("delete from workgroup where computerid = ?"), {args[0].trimmed()},
            QStringLiteral("issue computer %1 removed").arg(args[0].trimmed()));
    co_return Refused(
        QStringLiteral("computers [add ID NAME [IP] | set ID [--name NAME] [--ip IP] | remove ID | "
                       "discover]"));
}

// The manual link steps are refused on the standby. ls and le are awaited before the reply; any
// other word gets the usage refusal without touching the link.
QCoro::Task<ControlPort::Reply> ServerControl::link(const QString &command)
{
    if (m_core->role() == SiteRole::Role::Standby)
        co_return Refused(QStringLiteral("this server is the standby: it keeps no HMS link"));
    if (command == QLatin1String("enq"))
        m_core->sendEnq();
    else if (command == QLatin1String("ack"))
        m_core->sendAck();
    else if (command == QLatin1String("nak"))
        m_core->sendNak();
    else if (command == QLatin1String("ls"))
        co_await m_core->restartLinkSession();
    else if (command == QLatin1String("le"))
        co_await m_core->sendManualLinkEnd();
    else if (command == QLatin1String("restart"))
        m_core->reactivateLink();
    else if (command == QLatin1String("activate"))
        m_core->activateLink();
    else
        co_return Refused(QStringLiteral("link enq|ack|nak|ls|le|restart|activate"));
    const QString done = QStringLiteral("link %1: done").arg(command);
    co_return Reply{true, done, QJsonObject{{QStringLiteral("done"), done}}, false};
}

ControlPort::Reply ServerControl::answer(const QStringList &args)
{
    // The answers of the hidden answer buttons, by their AS code.
    const KeyDispatcher::KeyAnswers &a = m_core->keyAnswers();
    const QList<std::pair<QString, QString>> answers = {
        {QStringLiteral("ok"), a.okText},
        {QStringLiteral("timeout"), a.timedOutText},
        {QStringLiteral("nokey"), a.noKeyText},
        {QStringLiteral("keyerror"), a.keyErrorText},
        {QStringLiteral("failed"), a.failedText}};
    // The usage text lists the names in this order. A single argument that matches a name exactly
    // sends that answer and replies at once.
    QStringList names;
    for (const auto &[name, text] : answers) {
        names << name;
        if (args.size() == 1 && args.first() == name) {
            m_core->sendManualAnswer(text);
            const QString done =
                QStringLiteral("answer %1 sent for the last key request").arg(text);
            return {true, done, QJsonObject{{QStringLiteral("sent"), text}}, false};
        }
    }
    return Refused(QStringLiteral("answer %1").arg(names.join(u'|')));
}

// Lists the undelivered texts in servermessage for one registered computer, or resends or drops
// them. The id is matched against the trimmed computerid, but the texts are looked up by that
// row's computername.
ControlPort::Reply ServerControl::waiting(const QStringList &args)
{
    const QString usage = QStringLiteral("waiting ID [--resend | --drop G# --yes]");
    if (args.isEmpty())
        return Refused(usage);
    const QString id = args.first().trimmed();
    const auto row =
        std::find_if(m_core->registryRows().begin(), m_core->registryRows().end(),
                     [&id](const ComputerRow &r) { return r.computerid.trimmed() == id; });
    if (row == m_core->registryRows().end())
        return Refused(QStringLiteral("no issue computer has the id %1").arg(id));
    // Only a numeric id addresses a desk in the issue pool, so resend needs one, and the reconnect
    // after a drop happens only with one.
    bool numeric = false;
    const int desk = id.toInt(&numeric);
    if (args.size() == 2 && args[1] == QLatin1String("--resend")) {
        // reconnect giving false is reported as the desk having no connection to make anew.
        if (!numeric || !m_core->m_pool->reconnect(desk))
            return Refused(
                QStringLiteral("issue computer %1 has no connection to make anew").arg(id));
        return {true,
                QStringLiteral("issue computer %1: connected anew; what waits for it is sent again")
                    .arg(id),
                QJsonObject{{QStringLiteral("resent"), id}}, false};
    }
    // Dropping needs exactly "ID --drop G# --yes". Any other form but a plain ID is refused, with
    // a reminder about --yes when --drop appears anywhere.
    const bool drop =
        args.size() == 4 && args[1] == QLatin1String("--drop") && args[3] == QLatin1String("--yes");
    if (args.size() != 1 && !drop)
        return Refused(args.contains(QStringLiteral("--drop"))
                           ? QStringLiteral("--drop needs --yes: the texts of "
                                            "that guest will never reach the desk")
                           : usage);
    // Reads straight from the registry model's connection, refused under the same conditions as
    // registry changes.
    QSqlDatabase db;
    QString why;
    if (!registryDatabase(&db, &why))
        return Refused(why);
    QSqlQuery query(db);
    query.prepare(
        QStringLiteral("select id, message, sdatetime from servermessage where computer = ? and "
                       "delivered = 0 order by id"));
    query.addBindValue(row->computername);
    if (!query.exec())
        return Refused(query.lastError().text().trimmed());
    QJsonArray data;
    QList<QStringList> rows;
    QVariantList dropped;
    qint64 total = 0;
    // Each text has its control characters trimmed and is split into items, and its G# field is
    // read. total counts every undelivered row, whether it is listed or not.
    while (query.next()) {
        ++total;
        const QByteArray text = Link::TrimControls(query.value(1).toByteArray());
        const QByteArrayList items = Link::SplitItems(text);
        const QString gn = QString::fromLatin1(Link::FieldValue(items, "G#"));
        // When dropping, rows whose G# matches exactly are only collected, and nothing is listed.
        if (drop) {
            if (gn == args[2])
                dropped << query.value(0);
            continue;
        }
        // Rows past ListedTexts are not listed but are still counted in total for the "more" line.
        if (data.size() >= ListedTexts)
            continue;
        const QString type = QString::fromLatin1(items.value(0));
        const QString room = QString::fromLatin1(Link::FieldValue(items, "RN"));
        data.append(QJsonObject{{QStringLiteral("row"), query.value(0).toLongLong()},
                                {QStringLiteral("stored"), query.value(2).toString()},
                                {QStringLiteral("type"), type},
                                {QStringLiteral("gn"), gn},
                                {QStringLiteral("room"), room}});
        rows << QStringList{query.value(0).toString(),
                            query.value(2).toString().left(19).replace(u'T', u' '), type, gn, room};
    }
    if (drop) {
        if (dropped.isEmpty())
            return Refused(
                QStringLiteral("no text waits for issue computer %1 with G#%2").arg(id, args[2]));
        // One placeholder per collected id. Repeating "delivered = 0" leaves untouched any row
        // delivered since the select.
        QStringList marks(dropped.size(), QStringLiteral("?"));
        QSqlQuery update(db);
        update.prepare(
            QStringLiteral(
                "update servermessage set delivered = 1 where delivered = 0 and id in (%1)")
                .arg(marks.join(u',')));
        for (const QVariant &rowId : std::as_const(dropped))
            update.addBindValue(rowId);
        if (!update.exec())
            return Refused(update.lastError().text().trimmed());
        qCWarning(lcPool,
                  "Issue computer %s (%s): %lld waiting texts of G#%s dropped by ifserverctl; they "
                  "will not "
                  "reach the desk",
                  qPrintable(id), qPrintable(row->computername), qint64(dropped.size()),
                  qPrintable(args[2]));
        if (numeric)
            m_core->m_pool->reconnect(desk, true);
        const QString done =
            QStringLiteral(
                "%1 waiting texts of G#%2 dropped; they will not reach issue computer %3")
                .arg(dropped.size())
                .arg(args[2], id);
        return {true, done, QJsonObject{{QStringLiteral("dropped"), qint64(dropped.size())}},
                false};
    }
    // Without --drop, an empty list gets a sentence naming the computer instead of an empty table.
    if (rows.isEmpty())
        return {
            true,
            QStringLiteral("No text waits for issue computer %1 (%2).").arg(id, row->computername),
            data, false};
    QString text = Table(QStringLiteral("ROW|STORED|TYPE|G#|ROOM"), rows);
    // With a total of 130 and 100 rows listed, this adds "(30 more)".
    if (total > rows.size())
        text += QStringLiteral("\n(%1 more)").arg(total - rows.size());
    return {true, text, data, false};
}

// Shows 20 lines by default. -n 0 shows none, a negative or non-numeric count is refused, and any
// unknown argument is refused. --follow only sets the reply's follow flag.
ControlPort::Reply ServerControl::traffic(const QStringList &args) const
{
    qsizetype count = 20;
    bool follow = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--follow")) {
            follow = true;
        } else if (args[i] == QLatin1String("-n") && i + 1 < args.size()) {
            bool ok = false;
            count = args[++i].toLongLong(&ok);
            if (!ok || count < 0)
                return Refused(QStringLiteral("traffic [-n N] [--follow]"));
        } else {
            return Refused(QStringLiteral("traffic [-n N] [--follow]"));
        }
    }
    // first is the index of the oldest line shown: 50 kept lines and -n 20 give 30, while -n 80
    // gives 0 and lists all 50.
    const qsizetype first =
        qsizetype(m_lines.size()) - std::min<qsizetype>(count, qsizetype(m_lines.size()));
    QStringList lines;
    for (auto it = m_lines.begin() + first; it != m_lines.end(); ++it)
        lines << *it;
    return {true, lines.join(u'\n'), QJsonArray::fromStringList(lines), follow};
}

// A reload that is not applied gives a failing reply listing its problems. An applied one lists
// the changed keys and those needing a restart. Problems are then only in the data.
ControlPort::Reply ServerControl::reload()
{
    qCInfo(lcConfig, "ifserverctl reload: reading the settings again from %s",
           qPrintable(TheSystem::SettingsPath()));
    const ServerCore::Reload report = m_core->reloadSettings();
    QJsonObject data{
        {QStringLiteral("applied"), report.applied},
        {QStringLiteral("problems"), QJsonArray::fromStringList(report.problems)},
        {QStringLiteral("changed"), QJsonArray::fromStringList(report.changed)},
        {QStringLiteral("needs_restart"), QJsonArray::fromStringList(report.needsRestart)}};
    QStringList text;
    if (!report.applied) {
        text << QStringLiteral("Settings not applied; the settings in force stay:");
        for (const QString &p : report.problems)
            text << QStringLiteral("  - ") + p;
        return {false, text.join(u'\n'), data, false};
    }
    text << (report.changed.isEmpty() ? QStringLiteral("Settings read again; nothing changed.")
                                      : QStringLiteral("Settings read again; changed:"));
    for (const QString &c : report.changed)
        text << QStringLiteral("  ") + c;
    if (!report.needsRestart.isEmpty()) {
        text << QStringLiteral("Needs a restart (the value in force stays until then):");
        for (const QString &k : report.needsRestart)
            text << QStringLiteral("  ") + k;
    }
    return {true, text.join(u'\n'), data, false};
}
