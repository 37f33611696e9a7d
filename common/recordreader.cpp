#include "common/recordreader.h"

#include "common/logging.h"

#include <QIODevice>

RecordReader::RecordReader(QIODevice *device, QObject *parent, RecordSplitter::Start start, QString what)
    : QObject(parent), m_device(device), m_splitter(start), m_startMode(start), m_what(std::move(what))
{
    m_quiet.setSingleShot(true);
    connect(device, &QIODevice::readyRead, this, &RecordReader::readAvailable);
    // A sender that closes at once has still sent its last text.
    connect(device, &QIODevice::readChannelFinished, this, [this] {
        readAvailable();
        quiet();
    });
    connect(&m_quiet, &QTimer::timeout, this, &RecordReader::quiet);
}

void RecordReader::reset()
{
    m_quiet.stop();
    m_splitter = RecordSplitter(m_startMode);
}

void RecordReader::setPaused(bool paused)
{
    if (m_paused == paused)
        return;
    m_paused = paused;
    // A pause is no quiet time of the sender: what it sent meanwhile waits
    // unread in the connection.
    if (paused) {
        m_quiet.stop();
        return;
    }
    m_lastRead.start();
    if (m_splitter.pending())
        m_quiet.start(m_splitter.holdTime());
    QTimer::singleShot(0, this, &RecordReader::readAvailable);
}

void RecordReader::quiet()
{
    m_quiet.stop();
    if (m_splitter.pending())
        hand(m_splitter.flush());
}

void RecordReader::readAvailable()
{
    if (m_paused)
        return;
    if (!m_device->isReadable())
        return;
    const QByteArray bytes = m_device->readAll();
    if (bytes.isEmpty())
        return;
    // Bytes held from a read longer ago than the quiet time are complete
    // (or dropped) before these count, even when the timer is late.
    if (m_splitter.pending() && m_lastRead.isValid() && m_lastRead.elapsed() >= m_splitter.holdTime())
        quiet();
    m_lastRead.start();
    Q_EMIT bytesRead(bytes);
    hand(m_splitter.feed(bytes));
}

void RecordReader::hand(const QByteArrayList &units)
{
    if (m_splitter.pending())
        m_quiet.start(m_splitter.holdTime());
    else
        m_quiet.stop();
    const RecordSplitter::Dropped dropped = m_splitter.takeDropped();
    if (dropped.unfinished > 0)
        qCWarning(lcRecords, "%s: dropped %d frame(s) that never reached their ETX (%lld bytes); "
                             "they are not acknowledged",
                  qPrintable(m_what), dropped.unfinished, static_cast<long long>(dropped.bytes));
    else if (dropped.oversized > 0 || dropped.bytes > 0)
        qCWarning(lcRecords, "%s: dropped %lld bytes longer than a record may be (%lld bytes)",
                  qPrintable(m_what), static_cast<long long>(dropped.bytes),
                  static_cast<long long>(RecordSplitter::MaxRecord));
    for (const QByteArray &unit : units)
        Q_EMIT record(unit);
}
