#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <optional>

// Cuts a TCP byte stream into link records.
//
// A record runs from STX to ETX plus the one checksum byte that follows ETX.
// Many hotel systems on TCP send no checksum byte at all, so a byte after ETX
// belongs to the record only when it is that record's checksum; otherwise the
// record ended at ETX. A lone ACK, NAK or ENQ between records is a unit of its
// own. Bytes that do not start a frame are one unit up to the next STX or
// control unit, as they arrived. Runs of blanks and control bytes between
// records carry nothing and are dropped.
//
// The splitter keeps no clock. When `pending()` is true it holds bytes whose
// end it cannot know yet (a frame without ETX, or ETX as the last byte read);
// the owner calls `flush()` when the link has been quiet for `holdTime()`.
class RecordSplitter
{
public:
    // Where records start: at STX (the HMS link), or anywhere, with a record
    // ending at ETX and its checksum byte (texts the server hands on to the
    // issue computers, which carry no STX).
    enum class Start { AtStx, Anywhere };

    explicit RecordSplitter(Start start = Start::AtStx) : m_start(start) {}

    // Longest frame held while waiting for its ETX; a longer one is handed on.
    static constexpr qsizetype MaxFrame = 64 * 1024;
    // Quiet time after ETX before a record counts as sent without checksum.
    static constexpr int ChecksumWaitMs = 50;
    // Quiet time after which an unfinished frame is handed on as it is.
    static constexpr int UnfinishedFrameWaitMs = 2000;

    // Adds bytes as read and returns the units that are complete now.
    QByteArrayList feed(const QByteArray &bytes);

    // The link went quiet: everything held is complete as it stands.
    QByteArrayList flush();

    bool pending() const { return !m_buffer.isEmpty(); }
    int holdTime() const;

private:
    QByteArrayList take(bool flushing);
    // End of the record whose text runs from `textStart` to its ETX: after
    // the checksum byte when one follows, else after ETX; -1 when the next
    // byte decides and has not arrived.
    qsizetype recordEnd(qsizetype textStart, qsizetype etx, bool flushing);

    Start m_start;
    QByteArray m_buffer;
    // Whether the peer sends checksum bytes, as learnt from its last record.
    // Until it is known, a record whose ETX ends a read waits ChecksumWaitMs.
    bool m_peerSendsChecksum = true;
    // A record handed on at its ETX without waiting: its checksum, in case the
    // peer does send one after all and it arrives late.
    std::optional<char> m_lateChecksum;
};
