#include "recordsplitter.h"

#include "linkrecord.h"

namespace {

bool isControlUnit(char c)
{
    return c == Link::ACK || c == Link::NAK || c == Link::ENQ;
}

bool carriesText(const QByteArray &bytes)
{
    for (char c : bytes) {
        if (quint8(c) > 0x20)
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
    return take(true);
}

int RecordSplitter::holdTime() const
{
    const qsizetype etx = m_buffer.indexOf(Link::ETX);
    return etx >= 0 ? ChecksumWaitMs : UnfinishedFrameWaitMs;
}

qsizetype RecordSplitter::recordEnd(qsizetype textStart, qsizetype etx, bool flushing)
{
    const qsizetype size = m_buffer.size();
    const char checksum = Link::Checksum(m_buffer.mid(textStart, etx - textStart));
    qsizetype end = etx + 1; // the record without a checksum byte
    if (etx + 1 < size) {
        const char next = m_buffer.at(etx + 1);
        if (next == checksum && next == Link::STX && m_start == Start::AtStx) {
            // STX is this record's checksum, or the next record's start from
            // a peer that sends no checksum. A checksum STX is followed by the
            // next frame's own STX.
            if (etx + 2 < size)
                end = m_buffer.at(etx + 2) == Link::STX ? etx + 2 : etx + 1;
            else if (flushing)
                end = etx + 2;
            else
                return -1; // the next byte decides
        } else if (next == checksum) {
            end = etx + 2;
        }
        m_peerSendsChecksum = end == etx + 2;
    } else if (!flushing && m_peerSendsChecksum) {
        return -1; // the checksum byte may still be on its way
    } else {
        m_peerSendsChecksum = false;
        m_lateChecksum = checksum;
    }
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
    while (pos < size) {
        const char c = m_buffer.at(pos);
        if (m_start == Start::Anywhere) {
            if (quint8(c) <= 0x20 && c != Link::STX) {
                ++pos; // blanks between texts
                continue;
            }
            const qsizetype etx = m_buffer.indexOf(Link::ETX, pos);
            if (etx < 0) {
                if (flushing || size - pos > MaxFrame) {
                    units.append(m_buffer.mid(pos));
                    pos = size;
                }
                break; // wait for the rest of the text
            }
            const qsizetype end = recordEnd(c == Link::STX ? pos + 1 : pos, etx, flushing);
            if (end < 0)
                break;
            units.append(m_buffer.mid(pos, end - pos));
            pos = end;
            continue;
        }
        if (isControlUnit(c)) {
            units.append(QByteArray(1, c));
            ++pos;
            continue;
        }
        if (c != Link::STX) {
            // Bytes outside a frame: one unit up to the next frame or control unit.
            qsizetype end = pos + 1;
            while (end < size && m_buffer.at(end) != Link::STX && !isControlUnit(m_buffer.at(end)))
                ++end;
            const QByteArray chunk = m_buffer.mid(pos, end - pos);
            if (carriesText(chunk))
                units.append(chunk);
            pos = end;
            continue;
        }

        const qsizetype etx = m_buffer.indexOf(Link::ETX, pos + 1);
        const qsizetype nextStx = m_buffer.indexOf(Link::STX, pos + 1);
        if (nextStx >= 0 && (etx < 0 || nextStx < etx)) {
            // A new frame starts before this one ended: this one lost its end.
            units.append(m_buffer.mid(pos, nextStx - pos));
            pos = nextStx;
            continue;
        }
        if (etx < 0) {
            if (flushing || size - pos > MaxFrame) {
                units.append(m_buffer.mid(pos));
                pos = size;
            }
            break; // wait for the rest of the frame
        }
        const qsizetype end = recordEnd(pos + 1, etx, flushing);
        if (end < 0)
            break;
        units.append(m_buffer.mid(pos, end - pos));
        pos = end;
    }
    m_buffer.remove(0, pos);
    return units;
}
