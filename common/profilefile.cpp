/*
 * Reads an INI-style profile file into memory once and answers every lookup by scanning those
 * lines for the section and the key. Writing one key edits a copy of the lines and saves the whole
 * file through QSaveFile. Line ends are stripped when the file is read and restored when it is
 * written. The in-memory lines change only after the save commits, so a failed write leaves both
 * the file and this object as they were.
 */
#include "common/profilefile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

constexpr qsizetype MaxValueLength = 2047;

QByteArray sectionName(const QByteArray &line)
{
    const QByteArray t = line.trimmed();
    if (t.size() < 2 || !t.startsWith('['))
        return {};
    // Text after the closing bracket is ignored: "[ Main ] x" gives close 7, and the name " Main "
    // trims to "Main".
    const qsizetype close = t.indexOf(']');
    if (close < 0)
        return {};
    return t.mid(1, close - 1).trimmed();
}

bool isSectionLine(const QByteArray &line)
{
    const QByteArray t = line.trimmed();
    return t.startsWith('[') && t.contains(']');
}

// Key of a "key=value" line, or empty when the line holds none.
QByteArray keyOf(const QByteArray &line)
{
    const qsizetype eq = line.indexOf('=');
    // A line without '=', or one that starts with it, has no key. A comment such as ";a=1" yields
    // the key ";a", which keys() filters out.
    if (eq <= 0)
        return {};
    return line.left(eq).trimmed();
}

} // namespace

ProfileFile::ProfileFile(const QString &path) : m_path(path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_loadError = file.exists() ? file.errorString() : QStringLiteral("the file does not exist");
        return;
    }
    const QByteArray content = file.readAll();
    // One CRLF anywhere is enough to make every line written back end in CRLF.
    m_crlf = content.contains("\r\n");
    m_lines = content.split('\n');
    // A trailing line end leaves one empty element after the split. Dropping it keeps a rewrite
    // from adding a blank line.
    if (!m_lines.isEmpty() && m_lines.last().isEmpty())
        m_lines.removeLast();
    for (QByteArray &line : m_lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
}

std::optional<QByteArray> ProfileFile::rawValue(const QByteArray &section,
                                                const QByteArray &key) const
{
    bool inSection = false;
    for (const QByteArray &line : m_lines) {
        if (isSectionLine(line)) {
            // Each header switches matching on or off, so a section that appears twice is searched
            // in both places, and the first matching key wins.
            inSection = sectionName(line).compare(section, Qt::CaseInsensitive) == 0;
            continue;
        }
        if (inSection && keyOf(line).compare(key, Qt::CaseInsensitive) == 0)
            return line.mid(line.indexOf('=') + 1).trimmed();
    }
    return std::nullopt;
}

QByteArrayList ProfileFile::keys(const QByteArray &section) const
{
    QByteArrayList out;
    bool inSection = false;
    for (const QByteArray &line : m_lines) {
        if (isSectionLine(line)) {
            inSection = sectionName(line).compare(section, Qt::CaseInsensitive) == 0;
            continue;
        }
        const QByteArray key = inSection ? keyOf(line) : QByteArray();
        if (!key.isEmpty() && !key.startsWith(';') && !key.startsWith('#'))
            out << key;
    }
    return out;
}

QString ProfileFile::readString(const QByteArray &section, const QByteArray &key,
                                const QString &fallback) const
{
    const auto raw = rawValue(section, key);
    if (!raw)
        return fallback;
    return QString::fromUtf8(*raw).left(MaxValueLength);
}

std::optional<qint64> ProfileFile::parseInteger(const QString &text)
{
    const QString t = text.trimmed();
    bool ok = false;
    // "$80000000" passes the UINT_MAX check and wraps to -2147483648, while "0x+5" is rejected
    // even when toULongLong accepts the sign.
    if ((t.startsWith(QLatin1String("0x")) || t.startsWith(QLatin1String("0X"))) || t.startsWith(QLatin1Char('$'))) {
        const QString digits = t.mid(t.startsWith(QLatin1Char('$')) ? 1 : 2);
        const qulonglong value = digits.toULongLong(&ok, 16);
        if (!ok || digits.startsWith(QLatin1Char('+')) || value > UINT_MAX)
            return std::nullopt;
        // Hexadecimal values above 0x7FFFFFFF wrap like a 32-bit integer.
        return qint64(qint32(quint32(value)));
    }
    const qint64 value = t.toLongLong(&ok, 10);
    // Decimal text must fit 32 bits: "2147483648" yields nullopt, so readers get their fallback.
    if (!ok || value < INT_MIN || value > INT_MAX)
        return std::nullopt;
    return value;
}

qint64 ProfileFile::readInteger(const QByteArray &section, const QByteArray &key,
                                qint64 fallback) const
{
    const auto raw = rawValue(section, key);
    if (!raw)
        return fallback;
    return parseInteger(QString::fromUtf8(*raw)).value_or(fallback);
}

bool ProfileFile::writeString(const QByteArray &section, const QByteArray &key,
                              const QString &value, QString *error)
{
    const QByteArray newLine = key + '=' + value.toUtf8();
    // Edits go to a copy so that m_lines only changes once the file is committed.
    QByteArrayList lines = m_lines;

    // Find the section and, within it, the key or the line after its last entry.
    qsizetype sectionAt = -1;
    qsizetype insertAt = -1;
    bool replaced = false;
    for (qsizetype i = 0; i < lines.size() && !replaced; ++i) {
        if (isSectionLine(lines.at(i))) {
            // Only the first matching section is edited, and the search stops at the header that
            // follows it.
            if (sectionAt >= 0)
                break; // the next section begins
            if (sectionName(lines.at(i)).compare(section, Qt::CaseInsensitive) == 0) {
                sectionAt = i;
                insertAt = i + 1;
            }
            continue;
        }
        if (sectionAt < 0)
            continue;
        if (keyOf(lines.at(i)).compare(key, Qt::CaseInsensitive) == 0) {
            lines[i] = newLine;
            replaced = true;
        } else if (!lines.at(i).trimmed().isEmpty()) {
            // Blank lines do not move the insertion point. For "[A]", "x=1", "", "[B]", writing y
            // puts "y=…" at index 2, before the blank line that separates the sections.
            insertAt = i + 1;
        }
    }
    if (!replaced) {
        if (sectionAt < 0) {
            // For a missing section or a new file, the header goes at the end and the key right
            // after it.
            lines.append('[' + section + ']');
            insertAt = lines.size();
        }
        lines.insert(insertAt, newLine);
    }

    const QByteArray eol = m_crlf ? QByteArray("\r\n") : QByteArray("\n");
    QByteArray content = lines.join(eol);
    content += eol;

    const auto fail = [&](const QString &why) {
        if (error)
            *error = QStringLiteral("Cannot write \"%1\": %2").arg(m_path, why);
        return false;
    };
    // A file marked read-only stays as it is, also for an administrator.
    const QFileInfo info(m_path);
    // Both checks must pass. A file without the owner's write bit is refused even when
    // isWritable() reports true.
    if (info.exists() && (!info.isWritable() || !(info.permissions() & QFileDevice::WriteOwner)))
        return fail(QStringLiteral("the file is read-only"));
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(file.errorString());
    if (file.write(content) != content.size())
        return fail(file.errorString());
    if (!file.commit())
        return fail(file.errorString());
    // This runs only after commit() succeeded, so memory matches the file on disk.
    m_lines = lines;
    return true;
}
