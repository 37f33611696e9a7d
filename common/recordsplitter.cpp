#include "common/recordsplitter.h"

#include "common/linkrecord.h"

namespace {

bool isControlUnit(char c)
{
    return c == Link::ACK || c == Link::NAK || c == Link::ENQ;
}

bool carriesText(const char *begin, const char *end)
{
    for (const char *p = begin; p != end; ++p) {
        if (quint8(*p) > 0x20)
            return true;
    }
    return false;
}

} // namespace

QByteArrayList RecordSplitter::feed(const QByteArray &bytes)
{
    m_buffer += bytes;
    return take(false);
}

QByteArrayList RecordSplitter::flush()
{
    QByteArrayList units = take(true);
    if (m_start == Start::Anywhere) {
        // The sender went quiet: whatever it was sending has ended.
        m_skipping = false;
        m_skipCheckByte = false;
    }
    return units;
}

int RecordSplitter::holdTime() const
{
    if (m_buffer.endsWith(Link::ETX))
        return ChecksumWaitMs;
    return m_start == Start::AtStx ? UnfinishedFrameWaitMs : TextEndWaitMs;
}

void RecordSplitter::drop(qsizetype from, qsizetype to, bool oversized)
{
    (oversized ? m_dropped.oversized : m_dropped.unfinished) += 1;
    m_dropped.bytes += to - from;
}

bool RecordSplitter::skipDropped(qsizetype &pos)
{
    const qsizetype size = m_buffer.size();
    const char end = m_start == Start::AtStx ? Link::STX : Link::ETX;
    const qsizetype at = m_buffer.indexOf(end, pos);
    if (at < 0) {
        m_dropped.bytes += size - pos;
        pos = size;
        return false;
    }
    m_dropped.bytes += at - pos;
    pos = at;
    m_skipping = false;
    if (m_start == Start::Anywhere) {
        ++pos; // the ETX, and the check byte after it
        m_skipCheckByte = true;
    }
    return true;
}

qsizetype RecordSplitter::recordEnd(qsizetype textStart, qsizetype etx, bool flushing)
{
    const qsizetype size = m_buffer.size();
    const char checksum = Link::Checksum(m_buffer.mid(textStart, etx - textStart));
    if (etx + 1 >= size) {
        if (!flushing && m_peerSendsChecksum)
            return -1; // the check byte may still be on its way
        m_peerSendsChecksum = false;
        m_lateChecksum = checksum;
        return etx + 1;
    }
    const char next = m_buffer.at(etx + 1);
    if (next == checksum) {
        qsizetype end = etx + 2;
        if (next == Link::STX && m_start == Start::AtStx) {
            // STX is this record's checksum, or the next record's start from
            // a peer that sends no check byte. A checksum STX is followed by
            // the next frame's own STX.
            if (etx + 2 < size)
                end = m_buffer.at(etx + 2) == Link::STX ? etx + 2 : etx + 1;
            else if (!flushing)
                return -1; // the next byte decides
        }
        m_peerSendsChecksum = end == etx + 2;
        return end;
    }
    // A byte that is not this record's checksum. Texts handed on to issue
    // computers always carry their check byte after ETX, right or wrong.
    if (m_start == Start::Anywhere)
        return etx + 2;
    if (next == Link::STX) {
        m_peerSendsChecksum = false; // the next frame follows straight away
        return etx + 1;
    }
    if (isControlUnit(next) || !m_peerSendsChecksum)
        return etx + 1;
    return etx + 2; // a wrong check byte is still this record's own
}

qsizetype RecordSplitter::takeText(qsizetype pos, qsizetype searchedUpTo, bool flushing, QByteArrayList &units)
{
    const char *data = m_buffer.constData();
    const qsizetype size = m_buffer.size();
    const qsizetype textStart = data[pos] == Link::STX ? pos + 1 : pos;
    const qsizetype from = qMax(textStart, searchedUpTo);
    const qsizetype etx = m_buffer.indexOf(Link::ETX, from);
    if (m_start == Start::AtStx) {
        const qsizetype nextStx = m_buffer.indexOf(Link::STX, from);
        if (nextStx >= 0 && (etx < 0 || nextStx < etx)) {
            // A new frame starts before this one ended: this one lost its end.
            drop(pos, nextStx, false);
            return nextStx;
        }
    }
    if (etx < 0) {
        const bool oversized = size - pos + 2 > MaxRecord;
        if (oversized || (flushing && m_start == Start::AtStx)) {
            drop(pos, size, oversized);
            m_skipping = true; // its rest, when it comes, is no record either
        } else if (flushing) {
            // A text without ETX is complete once its sender goes quiet.
            if (carriesText(data + pos, data + size))
                units.append(m_buffer.mid(pos));
        } else {
            m_searchedUpTo = size - pos;
            return -1;
        }
        return size;
    }
    if (etx + 2 - pos > MaxRecord) {
        drop(pos, etx + 1, true);
        // A frame's rest goes up to the next STX; a text has its check byte left.
        (m_start == Start::AtStx ? m_skipping : m_skipCheckByte) = true;
        return etx + 1;
    }
    const qsizetype end = recordEnd(textStart, etx, flushing);
    if (end < 0)
        return -1; // the next byte decides
    if (m_start == Start::AtStx || carriesText(data + pos, data + end))
        units.append(m_buffer.mid(pos, end - pos));
    return end;
}

QByteArrayList RecordSplitter::take(bool flushing)
{
    QByteArrayList units;
    qsizetype pos = 0;
    const qsizetype size = m_buffer.size();
    if (m_lateChecksum && size > 0) {
        if (m_buffer.at(0) == *m_lateChecksum) {
            ++pos; // the checksum of the record before, late: the peer sends them
            m_peerSendsChecksum = true;
        }
        m_lateChecksum.reset();
    }
    const char *data = m_buffer.constData();
    // Where the search for the end of a text held from earlier reads goes on
    // (it starts the buffer): bytes before it were searched already.
    const qsizetype searchedUpTo = std::exchange(m_searchedUpTo, 0);
    while (pos < size) {
        if (m_skipCheckByte) {
            m_skipCheckByte = false;
            ++m_dropped.bytes;
            ++pos;
            continue;
        }
        if (m_skipping && !skipDropped(pos))
            break;
        if (m_skipCheckByte)
            continue;
        const char c = data[pos];
        if (m_start == Start::Anywhere) {
            if (quint8(c) <= 0x20 && c != Link::STX) {
                ++pos; // blanks between texts
                continue;
            }
        } else if (isControlUnit(c)) {
            units.append(QByteArray(1, c));
            ++pos;
            continue;
        } else if (c != Link::STX) {
            // Bytes outside a frame: one unit up to the next frame or control unit.
            qsizetype end = pos + 1;
            while (end < size && data[end] != Link::STX && !isControlUnit(data[end]))
                ++end;
            if (end - pos > MaxRecord)
                drop(pos, end, true);
            else if (carriesText(data + pos, data + end))
                units.append(m_buffer.mid(pos, end - pos));
            pos = end;
            continue;
        }
        const qsizetype next = takeText(pos, pos == 0 ? searchedUpTo : 0, flushing, units);
        if (next < 0)
            break; // the rest may come
        pos = next;
    }
    m_buffer.remove(0, pos);
    return units;
}
