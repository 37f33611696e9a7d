#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <optional>

// A settings file in the Windows profile (INI) layout: "[section]" header
// lines followed by "key=value" lines.
//
// Section and key names are found without regard to ASCII letter case, keys
// may hold spaces ("User ID"), and values are returned as written (no list
// splitting, no escapes). Writing replaces a key's value in place or appends
// the key at the end of its section, creating file and section when missing,
// and the file is on disk when the write returns.
class ProfileFile
{
public:
    // Reads the file now; a missing or unreadable file reads as empty.
    explicit ProfileFile(const QString &path);

    QString path() const { return m_path; }
    // Why the file could not be read (missing, unreadable), or empty.
    QString loadError() const { return m_loadError; }
    // The keys of a section as written, in file order.
    QByteArrayList keys(const QByteArray &section) const;
    // Whether the section holds the key (with any value, empty included).
    bool contains(const QByteArray &section, const QByteArray &key) const { return rawValue(section, key).has_value(); }

    // The value of the key, at most 2047 characters, or `fallback`.
    QString readString(const QByteArray &section, const QByteArray &key,
                       const QString &fallback) const;

    // The key's whole-number value, or `fallback` when the value is missing,
    // empty or not a whole number. "0x"/"0X" (followed by digits) and "$"
    // introduce hexadecimal, anything else is decimal with an optional sign.
    qint64 readInteger(const QByteArray &section, const QByteArray &key, qint64 fallback) const;

    // Writes one key. On failure returns false and puts a message that names
    // the file into `error`; the file is then unchanged.
    bool writeString(const QByteArray &section, const QByteArray &key, const QString &value,
                     QString *error = nullptr);

    // The whole-number rules of readInteger, for a text typed into a box.
    static std::optional<qint64> parseInteger(const QString &text);

private:
    std::optional<QByteArray> rawValue(const QByteArray &section, const QByteArray &key) const;

    QString m_path;
    QString m_loadError;
    QByteArrayList m_lines; // without line ends
    bool m_crlf = false;
};
