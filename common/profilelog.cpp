#include "common/profilelog.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <unistd.h>

namespace {

bool allDigits(const QByteArray &bytes)
{
    return !bytes.isEmpty() && std::all_of(bytes.cbegin(), bytes.cend(), [](char c) { return c >= '0' && c <= '9'; });
}

// An entry line of a log starts with a 14-digit key, optionally ".N", and
// "=". A line that does not is the rest of the value before it (a value that
// held CR or LF).
bool isEntryLine(const QByteArray &line)
{
    if (line.size() < 15 || !allDigits(line.left(14)))
        return false;
    if (line.at(14) == '=')
        return true;
    const qsizetype eq = line.indexOf('=');
    return line.at(14) == '.' && eq > 15 && allDigits(line.mid(15, eq - 15));
}

QByteArray keyOf(const QByteArray &line) { return line.left(line.indexOf('=')); }

// N of a key "stamp.N"; 1 for the plain stamp.
int ordinalOf(const QByteArray &key) { return key.size() > 15 ? key.mid(15).toInt() : 1; }

bool isSectionLine(const QByteArray &line)
{
    const QByteArray t = line.trimmed();
    return t.startsWith('[') && t.contains(']');
}

QByteArray sectionOf(const QByteArray &line)
{
    const QByteArray t = line.trimmed();
    return t.mid(1, t.indexOf(']') - 1).trimmed();
}

bool syncToDisk(QFile &file)
{
    return file.flush() && ::fdatasync(file.handle()) == 0;
}

} // namespace

ProfileLog::ProfileLog(const QString &path, const QByteArray &section)
    : m_path(path), m_section(section)
{
}

bool ProfileLog::fail(QString *error, const QString &why) const
{
    if (error)
        *error = QStringLiteral("Cannot write \"%1\": %2").arg(m_path, why);
    return false;
}

bool ProfileLog::scan(QString *error)
{
    m_layout = Layout();
    QFile file(m_path);
    if (!file.exists()) {
        m_layout.size = 0;
        return true;
    }
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, file.errorString());
    qint64 offset = 0;
    bool inSection = false;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        if (isSectionLine(line)) {
            inSection = sectionOf(line).compare(m_section, Qt::CaseInsensitive) == 0;
            m_layout.sectionFound |= inSection;
            m_layout.sectionIsLast = inSection;
        } else if (inSection && isEntryLine(line)) {
            m_layout.lastKey = keyOf(line);
            m_layout.lastOffset = offset;
            m_layout.lastLength = line.size();
        } else if (inSection && m_layout.lastOffset >= 0) {
            m_layout.lastLength += line.size(); // rest of the last value
        }
        offset += line.size();
    }
    m_layout.size = offset;
    return true;
}

bool ProfileLog::scanIfChanged(QString *error)
{
    if (QFileInfo(m_path).size() != m_layout.size || m_layout.size < 0)
        return scan(error);
    return true;
}

bool ProfileLog::write(const QByteArray &key, const QByteArray &value, QString *error)
{
    for (int tries = 1;; ++tries) {
        if (!scanIfChanged(error))
            return false;
        const bool replaceLast = m_layout.lastOffset >= 0 && key == m_layout.lastKey;
        const bool appendNew = key > m_layout.lastKey || m_layout.lastOffset < 0;
        if (!(replaceLast || appendNew))
            return rewriteWhole(key, value, error);
        bool moved = false;
        const bool placed = place(key, value, replaceLast, error, &moved);
        if (placed || !moved)
            return placed;
        if (tries == MovedTries)
            return fail(error, QStringLiteral("the file was replaced while it was written, again and again"));
    }
}

bool ProfileLog::add(const QByteArray &stamp, const QByteArray &value, QString *error)
{
    for (int tries = 1;; ++tries) {
        if (!scanIfChanged(error))
            return false;
        QByteArray key = stamp;
        if (m_layout.lastOffset >= 0) {
            const QByteArray lastStamp = m_layout.lastKey.left(14);
            // The usual case: the same second as the last entry. A stamp earlier
            // than that (the clock went back) looks at the whole file.
            const int taken = stamp == lastStamp ? ordinalOf(m_layout.lastKey)
                              : stamp < lastStamp ? highestOrdinal(stamp)
                                                  : 0;
            if (taken > 0)
                key = stamp + '.' + QByteArray::number(taken + 1);
        }
        bool moved = false;
        const bool placed = place(key, value, false, error, &moved);
        if (placed || !moved)
            return placed;
        if (tries == MovedTries)
            return fail(error, QStringLiteral("the file was replaced while it was written, again and again"));
    }
}

int ProfileLog::highestOrdinal(const QByteArray &stamp) const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    int highest = 0;
    bool inSection = false;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        if (isSectionLine(line))
            inSection = sectionOf(line).compare(m_section, Qt::CaseInsensitive) == 0;
        else if (inSection && isEntryLine(line) && line.startsWith(stamp))
            highest = std::max(highest, ordinalOf(keyOf(line)));
    }
    return highest;
}

bool ProfileLog::place(const QByteArray &key, const QByteArray &value, bool replaceLast, QString *error,
                       bool *moved)
{
    if (m_layout.sectionFound && !m_layout.sectionIsLast)
        return rewriteWhole(key, value, error);
    const QByteArray entry = key + '=' + value + '\n';

    QFile file(m_path);
    if (!file.open(QIODevice::ReadWrite))
        return fail(error, file.errorString());
    // Rotated since the layout was taken (renamed away, and a new file or
    // none in its place): what was opened is another file, which the caller
    // looks at anew. Once open, a rename does not matter: the entry goes
    // whole into the file it was placed for.
    if (file.size() != m_layout.size) {
        m_layout.size = -1;
        *moved = true;
        return false;
    }
    QByteArray bytes;
    qint64 at = m_layout.size;
    if (replaceLast) {
        at = m_layout.lastOffset;
    } else if (!m_layout.sectionFound) {
        if (m_layout.size > 0) {
            file.seek(m_layout.size - 1);
            if (file.read(1) != "\n")
                bytes += '\n';
        }
        bytes += '[' + m_section + "]\n";
    }
    const qint64 entryOffset = at + bytes.size();
    bytes += entry;
    if (!file.seek(at) || file.write(bytes) != bytes.size() || !file.resize(at + bytes.size()) ||
        !syncToDisk(file)) {
        const QString why = file.errorString();
        m_layout.size = -1;
        return fail(error, why);
    }
    m_layout.sectionFound = true;
    m_layout.sectionIsLast = true;
    m_layout.lastKey = key;
    m_layout.lastOffset = entryOffset;
    m_layout.lastLength = entry.size();
    m_layout.size = at + bytes.size();
    return true;
}

// The slow path, for a key earlier than the last one or a file with further
// sections: read the file's entries (values that span lines included) and
// write it anew.
bool ProfileLog::rewriteWhole(const QByteArray &key, const QByteArray &value, QString *error)
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadWrite))
        return fail(error, file.errorString());
    QByteArray out;
    bool inSection = false;
    bool done = false;
    bool skipping = false; // inside the old value of the replaced key
    const QByteArray entry = key + '=' + value + '\n';
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        if (isSectionLine(line)) {
            if (inSection && !done) {
                out += entry;
                done = true;
            }
            inSection = sectionOf(line).compare(m_section, Qt::CaseInsensitive) == 0;
            skipping = false;
            out += line;
            continue;
        }
        if (inSection && isEntryLine(line)) {
            skipping = false;
            if (!done && keyOf(line) == key) {
                out += entry;
                done = skipping = true;
                continue;
            }
        } else if (skipping) {
            continue;
        }
        out += line;
    }
    if (!done) {
        if (!inSection)
            out += '[' + m_section + "]\n";
        out += entry;
    }
    if (!file.seek(0) || file.write(out) != out.size() || !file.resize(out.size()) ||
        !syncToDisk(file)) {
        const QString why = file.errorString();
        m_layout.size = -1;
        return fail(error, why);
    }
    file.close();
    return scan(error);
}
