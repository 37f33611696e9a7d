#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <optional>

// Cuts a TCP byte stream into link records.
//
// A record runs from STX to ETX plus the one check byte that follows ETX.
// Many hotel systems on TCP send no check byte at all, so the byte after ETX
// belongs to the record when it is that record's checksum, or when the peer
// is known to send check bytes (then a wrong one is still the record's own);
// STX and the lone control bytes after ETX start what follows. A lone ACK, NAK
// or ENQ between records is a unit of its own. Bytes that do not start a frame
// are one unit up to the next STX or control unit, as they arrived. Runs of
// blanks and control bytes between records carry nothing and are dropped.
//
// A frame that never reaches its ETX is never handed on: a new STX inside it
// starts a new frame in its place, and when the link goes quiet it is dropped,
// and so is everything up to the next STX (the rest of it may still come).
// Nothing longer than MaxRecord is handed on or held.
//
// The splitter keeps no clock. When `pending()` is true it holds bytes whose
// end it cannot know yet; the owner calls `flush()` when the link has been
// quiet for `holdTime()`, or when it closed.
class RecordSplitter
{
public:
    // Where records start: at STX (the HMS link), or anywhere, with a record
    // ending at ETX and its check byte or where its sender goes quiet (texts
    // that the server hands on to the issue computers, which carry no STX).
    enum class Start { AtStx, Anywhere };

    explicit RecordSplitter(Start start = Start::AtStx) : m_start(start) {}

    // Longest record, frame bytes included. Real key requests are a few
    // hundred bytes; anything longer is dropped.
    static constexpr qsizetype MaxRecord = 8 * 1024;
    // Quiet time after ETX before a record counts as sent without check byte.
    static constexpr int ChecksumWaitMs = 50;
    // Quiet time after which a text without ETX is complete (Start::Anywhere).
    // Texts that arrive further apart than this are never merged.
    static constexpr int TextEndWaitMs = 80;
    // Quiet time after which an unfinished frame is dropped (Start::AtStx).
    static constexpr int UnfinishedFrameWaitMs = 2000;

    // Adds bytes as read and returns the units that are complete now.
    QByteArrayList feed(const QByteArray &bytes);

    // The link went quiet or closed: what can be complete as it stands is
    // handed on, an unfinished frame is dropped.
    QByteArrayList flush();

    bool pending() const { return !m_buffer.isEmpty(); }
    qsizetype held() const { return m_buffer.size(); }
    int holdTime() const;

    // What was dropped since the last call: how many pieces and their bytes.
    struct Dropped
    {
        int unfinished = 0; // frames that lost their end
        int oversized = 0;  // records or texts longer than MaxRecord
        qint64 bytes = 0;
    };
    Dropped takeDropped() { return std::exchange(m_dropped, {}); }

private:
    QByteArrayList take(bool flushing);
    // Takes the frame or text that starts at `pos` (at its STX, if any):
    // appends it to `units`, or drops it when it lost its end or is too
    // long. Gives where to go on, or -1 when the rest must wait for more
    // bytes. The buffer up to `searchedUpTo` was searched for its end before.
    qsizetype takeText(qsizetype pos, qsizetype searchedUpTo, bool flushing, QByteArrayList &units);
    // End of the record whose text runs from `textStart` to its ETX: after
    // the check byte when it belongs to the record, else after ETX; -1 when
    // the next byte decides and has not arrived.
    qsizetype recordEnd(qsizetype textStart, qsizetype etx, bool flushing);
    // Drops bytes [from, to) as an unfinished or oversized piece.
    void drop(qsizetype from, qsizetype to, bool oversized);
    // Skips what is left of a dropped piece; true when it is all gone.
    bool skipDropped(qsizetype &pos);

    Start m_start;
    QByteArray m_buffer;
    // Whether the peer sends check bytes, as learnt from its last record.
    // Until it is known, a record whose ETX ends a read waits ChecksumWaitMs.
    bool m_peerSendsChecksum = true;
    // A record handed on at its ETX without waiting: its checksum, in case the
    // peer does send one after all and it arrives late.
    std::optional<char> m_lateChecksum;
    // The rest of a dropped piece is still arriving: skip it up to the next
    // STX (Start::AtStx) or past the next ETX (Start::Anywhere).
    bool m_skipping = false;
    // How far the held bytes were searched for an ETX or STX already.
    qsizetype m_searchedUpTo = 0;
    // The byte after the ETX of a dropped text is its check byte.
    bool m_skipCheckByte = false;
    Dropped m_dropped;
};
