#include "profilelog.h"

#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace {

// An entry line of a log starts with a 14-digit key and "=". A line that does
// not is the rest of the value before it (a value that held CR or LF).
bool isEntryLine(const QByteArray &line)
{
    if (line.size() < 15 || line.at(14) != '=')
        return false;
    for (int i = 0; i < 14; ++i) {
        if (line.at(i) < '0' || line.at(i) > '9')
            return false;
    }
    return true;
}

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
            m_layout.lastKey = line.left(14);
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

bool ProfileLog::write(const QByteArray &key, const QByteArray &value, QString *error)
{
    if (QFileInfo(m_path).size() != m_layout.size || m_layout.size < 0) {
        if (!scan(error))
            return false;
    }
    const QByteArray entry = key + '=' + value + '\n';
    const bool replaceLast = m_layout.lastOffset >= 0 && key == m_layout.lastKey;
    const bool appendNew = key > m_layout.lastKey || m_layout.lastOffset < 0;
    if (!(m_layout.sectionIsLast || !m_layout.sectionFound) || !(replaceLast || appendNew))
        return rewriteWhole(key, value, error);

    QFile file(m_path);
    if (!file.open(QIODevice::ReadWrite))
        return fail(error, file.errorString());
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
            if (!done && line.left(14) == key) {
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
