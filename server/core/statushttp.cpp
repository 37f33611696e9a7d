/*
 * Serves the status page, the health check, Prometheus metrics and a JSON status over HttpPort,
 * from the StatusBook and from a snapshot that m_now makes for each request. answer chooses the
 * response by the exact path. Health builds the part that /health and /status.json share, and
 * Status extends its objects with more fields. The book is only read here, and the snapshot is
 * taken anew for /metrics and /status.json, so each response shows the moment it was asked for.
 * listen must run before anything is served, and may run again to reopen with another port or
 * allow list.
 */
#include "server/core/statushttp.h"

#include "common/allowlist.h"

#include "server/core/corelogging.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <sys/resource.h>
#include <unistd.h>

namespace
{
QString iso(const QDateTime &t)
{
    // An invalid time, such as lastLinkAlive before linkAlive was first called, becomes an empty
    // string in the JSON.
    return t.isValid() ? t.toString(Qt::ISODateWithMs) : QString();
}

// A label value in the text format: backslash, double quote and line end escaped.
QByteArray label(const QByteArray &value)
{
    // Each byte is looked at once: a backslash or double quote gets a backslash before it, and a
    // line end becomes the two characters \n, e.g. a"b becomes a\"b.
    QByteArray out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

void family(QByteArray &out, const char *name, const char *type, const char *help)
{
    // Every family starts with its HELP line and then its TYPE line, ahead of its samples.
    out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
}

QByteArray number(double value)
{
    // Twelve significant digits in 'g' form, so a bound like 0.0005 prints as 0.0005, with no
    // trailing zeros.
    return QByteArray::number(value, 'g', 12);
}

// The process's own figures, under the names every Prometheus client
// library uses.
void ProcessMetrics(QByteArray &out)
{
    // getrusage fills user and system time as seconds plus microseconds; the seconds and the
    // microseconds are summed separately and then combined.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    family(out, "process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.");
    out += "process_cpu_seconds_total " + number(cpu) + '\n';
    // When statm cannot be opened, the resident memory family is left out rather than reported as
    // zero.
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (statm.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> pages = statm.readAll().split(' ');
        // statm's second field is the resident size in pages, multiplied here by the page size; a
        // missing field reads as 0.
        const qint64 resident = pages.value(1).toLongLong() * ::sysconf(_SC_PAGESIZE);
        family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        out += "process_resident_memory_bytes " + QByteArray::number(resident) + '\n';
    }
    // The entries of /proc/self/fd are the open descriptors; QDir::System also lists those whose
    // targets are sockets, pipes or devices.
    const qsizetype fds =
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();
    family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    out += "process_open_fds " + QByteArray::number(fds) + '\n';
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
        // rlim_cur is the soft limit, the one the process runs under; the family is left out when
        // getrlimit fails.
        out += "process_max_fds " + QByteArray::number(qulonglong(limit.rlim_cur)) + '\n';
    }
}

const QByteArray Json = QByteArrayLiteral("application/json");
} // namespace

// HttpPort calls answer with each request's path. The page is read once from the resources and
// stays empty if it cannot be opened, so / then serves an empty body.
StatusHttp::StatusHttp(const StatusBook *book, std::function<Now()> now, QObject *parent)
    : QObject(parent), m_book(book), m_now(std::move(now)), m_allow(new AllowList(this)),
      m_http(
          new HttpPort([this](const QByteArray &path) { return answer(path); }, lcStatus(), this))
{
    QFile page(QStringLiteral(":/status/statuspage.html"));
    if (page.open(QIODevice::ReadOnly))
        m_page = page.readAll();
}

StatusHttp::~StatusHttp() = default;

bool StatusHttp::listen(int port, const QStringList &allow, QString *error)
{
    // Any earlier listener is closed first, so a port of 0 or less turns the status server off
    // even when it was on.
    m_http->close();
    if (port <= 0)
        return true; // turned off
    m_allow->set(allow, true);
    // This computer only, unless more hosts are allowed.
    const QList<QHostAddress> addresses =
        allow.isEmpty() ? QList<QHostAddress>{QHostAddress::LocalHost, QHostAddress::LocalHostIPv6}
                        : QList<QHostAddress>{QHostAddress::Any};
    // A machine without IPv6 does without it.
    QString why;
    // why gets the cause from HttpPort; error is left untouched on success and when the caller
    // passed none.
    if (m_http->listen(addresses, quint16(port), m_allow, {QHostAddress::LocalHostIPv6}, &why))
        return true;
    if (error)
        *error = QStringLiteral("the status port %1 cannot be opened: %2").arg(port).arg(why);
    return false;
}

quint16 StatusHttp::port() const
{
    return m_http->port();
}

HttpPort::Response StatusHttp::answer(const QByteArray &path) const
{
    // /health answers 503 when not healthy, so the status code alone tells a check whether the
    // server is well; the JSON body gives the causes.
    if (path == "/health") {
        bool healthy = false;
        const QJsonObject body = Health(*m_book, &healthy);
        return {healthy ? 200 : 503, Json, QJsonDocument(body).toJson(QJsonDocument::Compact)};
    }
    // version=0.0.4 marks the body as the Prometheus text format.
    if (path == "/metrics")
        return {200, QByteArrayLiteral("text/plain; version=0.0.4; charset=utf-8"),
                Metrics(*m_book, m_now())};
    if (path == "/status.json")
        return {200, Json, QJsonDocument(Status(*m_book, m_now())).toJson(QJsonDocument::Compact)};
    // Any path not matched exactly above, including one with extra characters, gets the 404.
    if (path == "/")
        return {200, QByteArrayLiteral("text/html; charset=utf-8"), m_page};
    return {404, QByteArrayLiteral("text/plain; charset=utf-8"), QByteArrayLiteral("Not found\n")};
}

QJsonObject StatusHttp::Health(const StatusBook &book, bool *healthy)
{
    const bool link = book.linkUp();
    const bool database = book.databaseOk();
    // The standby is well when it waits: it keeps no link, and its
    // database is only the lock it tries.
    // No computer registered: every key request would get the failure answer.
    const bool registry = book.registered() != 0;
    // The standby is well when it waits and can reach its database (the
    // lock it tries): it keeps no link, and has no work for the registry.
    *healthy = book.standby() ? database : (link && database && registry);
    // Each part of the health object carries its own ok and, only when that is false, a cause;
    // since is the link's last change.
    QJsonObject hms{{QStringLiteral("ok"), link}, {QStringLiteral("since"), iso(book.linkSince())}};
    if (!link)
        hms.insert(QStringLiteral("cause"), QStringLiteral("the link to the HMS is down"));
    QJsonObject db{{QStringLiteral("ok"), database}};
    if (!database)
        db.insert(QStringLiteral("cause"), book.databaseError());
    // registered is -1 until the registry is first read, which does not fail the check: only 0
    // does.
    QJsonObject computers{{QStringLiteral("ok"), registry},
                          {QStringLiteral("registered"), book.registered()}};
    if (!registry)
        computers.insert(QStringLiteral("cause"),
                         QStringLiteral("no issue computers are registered"));
    // A standby reports the status standby whatever its database state, so healthy alone then
    // decides between 200 and 503.
    const QString status = book.standby() ? QStringLiteral("standby")
                           : *healthy     ? QStringLiteral("ok")
                                          : QStringLiteral("failing");
    return {{QStringLiteral("status"), status},
            {QStringLiteral("role"), book.role()},
            {QStringLiteral("hms_link"), hms},
            {QStringLiteral("database"), db},
            {QStringLiteral("registry"), computers}};
}

QByteArray StatusHttp::Metrics(const StatusBook &book, const Now &now)
{
    QByteArray out;
    family(out, "ifserver_key_requests_total", "counter",
           "Key requests answered, by record type and answer.");
    // One series per (type, answer) pair the book has counted, with both values escaped as labels.
    for (const StatusBook::Count &c : book.counts())
        out += "ifserver_key_requests_total{type=\"" + label(c.type) + "\",answer=\"" +
               label(c.answer) + "\"} " + QByteArray::number(c.count) + '\n';
    family(out, "ifserver_key_answer_seconds", "histogram",
           "Time from a key request's read to its answer.");
    // The book's buckets are already cumulative, so they are printed as they are; the +Inf bucket
    // is the count of all answers.
    for (size_t i = 0; i < StatusBook::Bounds.size(); ++i)
        out += "ifserver_key_answer_seconds_bucket{le=\"" + number(StatusBook::Bounds[i]) + "\"} " +
               QByteArray::number(book.buckets()[i]) + '\n';
    out += "ifserver_key_answer_seconds_bucket{le=\"+Inf\"} " +
           QByteArray::number(book.answeredCount()) + '\n';
    out += "ifserver_key_answer_seconds_sum " + number(book.answerSeconds()) + '\n';
    out += "ifserver_key_answer_seconds_count " + QByteArray::number(book.answeredCount()) + '\n';
    family(out, "ifserver_active", "gauge",
           "Whether this server does the site's work (0: the standby).");
    // A server alone counts as active: only the standby reports 0.
    out += "ifserver_active " + QByteArray(book.standby() ? "0" : "1") + '\n';
    family(out, "ifserver_hms_link_up", "gauge", "Whether the link to the HMS is up.");
    out += "ifserver_hms_link_up " + QByteArray(book.linkUp() ? "1" : "0") + '\n';
    family(out, "ifserver_hms_link_reconnects_total", "counter",
           "Attempts to make the HMS link again.");
    out += "ifserver_hms_link_reconnects_total " + QByteArray::number(book.reconnects()) + '\n';
    family(out, "ifserver_issue_computer_reachable", "gauge",
           "Whether the issue computer's connection is up.");
    // One reachable series per issue computer in the snapshot, labelled by id and escaped name.
    for (const Now::Computer &c : now.computers)
        out += "ifserver_issue_computer_reachable{id=\"" + QByteArray::number(c.id) + "\",name=\"" +
               label(c.name.toUtf8()) + "\"} " + QByteArray(c.reachable ? "1" : "0") + '\n';
    // Writes one family with a series per computer, labelled like the reachable gauge; value turns
    // a computer into its sample text.
    const auto perComputer = [&out, &now](const char *name, const char *type, const char *help,
                                          const auto &value) {
        family(out, name, type, help);
        for (const Now::Computer &c : now.computers)
            out += QByteArray(name) + "{id=\"" + QByteArray::number(c.id) + "\",name=\"" +
                   label(c.name.toUtf8()) + "\"} " + value(c) + '\n';
    };
    perComputer("ifserver_issue_computer_waiting_texts", "gauge",
                "Key requests stored for the computer that its client has not confirmed yet.",
                [](const Now::Computer &c) { return QByteArray::number(c.waiting); });
    perComputer(
        "ifserver_issue_computer_oldest_waiting_seconds", "gauge",
        "How long the oldest text not yet confirmed by the computer has waited (0: none waits).",
        [](const Now::Computer &c) {
            // A negative age means nothing waits and is printed as 0; otherwise milliseconds
            // become seconds, e.g. 2500 gives 2.5.
            return number(c.oldestAgeMs < 0 ? 0.0 : c.oldestAgeMs / 1000.0);
        });
    perComputer("ifserver_issue_computer_texts_delivered_total", "counter",
                "Texts the computer's client confirmed since this server took up the work.",
                [](const Now::Computer &c) { return QByteArray::number(c.delivered); });
    perComputer("ifserver_issue_computer_texts_resent_total", "counter",
                "Texts sent to the computer again (after a new connection or a lost confirmation).",
                [](const Now::Computer &c) { return QByteArray::number(c.resent); });
    family(out, "ifserver_inbound_peers", "gauge", "Peers connected to the inbound listener.");
    out += "ifserver_inbound_peers " + QByteArray::number(now.inboundPeers) + '\n';
    family(out, "ifserver_inbound_relayed_total", "counter", "Texts relayed to workstations.");
    out += "ifserver_inbound_relayed_total " + QByteArray::number(book.relayed()) + '\n';
    family(out, "ifserver_database_errors_total", "counter",
           "Failed connects and failed writes of the database.");
    out += "ifserver_database_errors_total " + QByteArray::number(book.databaseErrors()) + '\n';
    family(out, "process_start_time_seconds", "gauge",
           "Start time of the process since the epoch, in seconds.");
    out += "process_start_time_seconds " + QByteArray::number(book.started().toSecsSinceEpoch()) +
           '\n';
    family(out, "ifserver_database_up", "gauge",
           "Whether the database took the last write (or, before any, connected).");
    out += "ifserver_database_up " + QByteArray(book.databaseOk() ? "1" : "0") + '\n';
    family(out, "ifserver_build_info", "gauge", "The version of this build (always 1).");
    // The version macro is escaped like any other label value; the sample is always 1.
    out += "ifserver_build_info{version=\"" + label(IFSERVER_VERSION) + "\"} 1\n";
    // The expiry family is left out when the snapshot has no valid expiry time.
    if (now.handOnExpires.isValid()) {
        family(out, "ifserver_handon_certificate_expiry_timestamp_seconds", "gauge",
               "When this server's certificate for the hand-on expires, in seconds since the epoch.");
        out += "ifserver_handon_certificate_expiry_timestamp_seconds " +
               QByteArray::number(now.handOnExpires.toSecsSinceEpoch()) + '\n';
    }
    // The process figures go last, after every ifserver family.
    ProcessMetrics(out);
    return out;
}

QJsonObject StatusHttp::Status(const StatusBook &book, const Now &now)
{
    QJsonArray computers;
    // oldest_waiting_seconds is null when nothing waits, shown by a negative age.
    for (const Now::Computer &c : now.computers)
        computers.append(
            QJsonObject{{QStringLiteral("id"), c.id},
                        {QStringLiteral("name"), c.name},
                        {QStringLiteral("reachable"), c.reachable},
                        {QStringLiteral("waiting"), c.waiting},
                        {QStringLiteral("oldest_waiting_seconds"),
                         c.oldestAgeMs < 0 ? QJsonValue() : QJsonValue(c.oldestAgeMs / 1000)},
                        {QStringLiteral("delivered"), c.delivered},
                        {QStringLiteral("resent"), c.resent},
                        {QStringLiteral("certificate"), c.certificate},
                        {QStringLiteral("failure"), c.failure}});
    QJsonArray requests;
    const QList<StatusBook::Request> last = book.lastRequests();
    // delivery is empty when the server hands nothing on or the request has no stored row (rowId 0
    // or less); otherwise it is waiting while the row is among the unconfirmed ones, and delivered
    // after.
    for (const StatusBook::Request &r : last)
        requests.append(
            QJsonObject{{QStringLiteral("at"), iso(QDateTime::fromMSecsSinceEpoch(r.atMs))},
                        {QStringLiteral("type"), QString::fromLatin1(r.type)},
                        {QStringLiteral("gn"), QString::fromLatin1(r.gn)},
                        {QStringLiteral("room"), QString::fromLatin1(r.room)},
                        {QStringLiteral("ws"), QString::fromLatin1(r.ws)},
                        {QStringLiteral("kc"), QString::fromLatin1(r.kc)},
                        {QStringLiteral("computer"), r.computer},
                        {QStringLiteral("answer"), QString::fromLatin1(r.answer)},
                        {QStringLiteral("ok"), r.ok},
                        {QStringLiteral("micros"), r.micros},
                        {QStringLiteral("cause"), r.cause},
                        {QStringLiteral("delivery"), !now.handsOn || r.rowId <= 0 ? QString()
                                                     : now.waitingRows.contains(r.rowId)
                                                         ? QStringLiteral("waiting")
                                                         : QStringLiteral("delivered")}});
    QJsonArray minutes;
    // The time is taken once, so the minute table and the now field agree.
    const QDateTime at = QDateTime::currentDateTime();
    // Each minute label is the local time of that minute, as HH:mm; empty minutes come through
    // with zero counts.
    for (const StatusBook::Minute &m : book.lastHour(at))
        minutes.append(QJsonObject{
            {QStringLiteral("minute"),
             QDateTime::fromSecsSinceEpoch(m.minute * 60).toString(QStringLiteral("HH:mm"))},
            {QStringLiteral("ok"), m.ok},
            {QStringLiteral("failed"), m.failed}});
    bool healthy = false;
    // Status starts from the health object and adds fields to its parts: value().toObject()
    // returns a copy, so each changed part is read out, extended and inserted back.
    QJsonObject status = Health(book, &healthy);
    status.insert(QStringLiteral("now"), iso(at));
    status.insert(QStringLiteral("started"), iso(book.started()));
    QJsonObject hms = status.value(QStringLiteral("hms_link")).toObject();
    hms.insert(QStringLiteral("last_la"), iso(book.lastLinkAlive()));
    status.insert(QStringLiteral("hms_link"), hms);
    QJsonObject db = status.value(QStringLiteral("database")).toObject();
    db.insert(QStringLiteral("driver"), now.driver);
    status.insert(QStringLiteral("database"), db);
    status.insert(QStringLiteral("issue_computers"), computers);
    status.insert(QStringLiteral("inbound_peers"), now.inboundPeers);
    status.insert(QStringLiteral("hand_on"),
                  QJsonObject{{QStringLiteral("protection"), now.handOn},
                              {QStringLiteral("warning"), now.handOnWarning}});
    status.insert(QStringLiteral("last_requests"), requests);
    // The settings problems and the refused settings both come from the snapshot, as lists of
    // strings.
    status.insert(
        QStringLiteral("settings"),
        QJsonObject{{QStringLiteral("problems"), QJsonArray::fromStringList(now.settingsProblems)},
                    {QStringLiteral("refused"), QJsonArray::fromStringList(now.settingsRefused)}});
    status.insert(QStringLiteral("per_minute"), minutes);
    return status;
}
