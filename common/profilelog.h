#pragma once

#include <QByteArray>
#include <QString>

// A traffic log in the profile-file layout: one section, one "key=value" line
// per entry, keys being 14-digit time stamps ("yyyyMMddhhmmss"), followed by
// ".N" for the N-th entry of the same second. A value is written byte for
// byte, control bytes included, so a value may hold CR or LF.
//
// `add` keeps every entry: a second entry within the same second gets the
// key "stamp.2", a third "stamp.3", and so on. `write` replaces the value of
// a key that exists in place. A new key is added at the end of the section.
// Each write is on disk when it returns.
//
// The cost of a write does not grow with the file: the log remembers where its
// last entry starts and how long it is (by the bytes it wrote, not by parsing
// lines, so a CR or LF inside a value cannot mislead it). A new, later key is
// appended; the same key as the last entry replaces that entry. Only a key
// earlier than the last one (the clock was set back) or a file changed by
// someone else makes it read the file again.
//
// The file is opened by its path for every write, so a log rotated by
// renaming it (logrotate without copytruncate) is followed at once: the next
// entry starts a new file, and no entry is split between the two.
class ProfileLog
{
public:
    explicit ProfileLog(const QString &path, const QByteArray &section = "sys");

    QString path() const { return m_path; }

    // Writes one entry under `key`, replacing the value of an entry that has
    // it. On failure returns false with a message naming the file.
    bool write(const QByteArray &key, const QByteArray &value, QString *error = nullptr);
    // Adds one entry for the time stamp `stamp` under a key that no other
    // entry has: `stamp`, or `stamp` + ".N" when the stamp is taken. On
    // failure returns false with a message naming the file.
    bool add(const QByteArray &stamp, const QByteArray &value, QString *error = nullptr);

private:
    struct Layout
    {
        bool sectionFound = false;
        bool sectionIsLast = false;  // no other section follows ours
        qint64 size = -1;            // file size the layout was taken at; -1: unknown
        QByteArray lastKey;          // last entry of our section
        qint64 lastOffset = -1;
        qint64 lastLength = 0;       // including its line end
    };

    bool scan(QString *error);
    bool scanIfChanged(QString *error);
    // A file replaced under the writer this many times in a row is an error.
    static constexpr int MovedTries = 3;

    // Writes the entry at the end of the section (or in place of the last
    // one). False with `moved` set when the file on disk is no longer the
    // one the layout was taken of: nothing was written.
    bool place(const QByteArray &key, const QByteArray &value, bool replaceLast, QString *error, bool *moved);
    // The highest N of the keys "stamp" (1) and "stamp.N" in the file; 0 when none.
    int highestOrdinal(const QByteArray &stamp) const;
    bool rewriteWhole(const QByteArray &key, const QByteArray &value, QString *error);
    bool fail(QString *error, const QString &why) const;

    QString m_path;
    QByteArray m_section;
    Layout m_layout;
};
