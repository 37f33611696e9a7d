#include "recordreader.h"

#include <QIODevice>

RecordReader::RecordReader(QIODevice *device, QObject *parent, RecordSplitter::Start start)
    : QObject(parent), m_device(device), m_splitter(start), m_startMode(start)
{
    m_quiet.setSingleShot(true);
    connect(device, &QIODevice::readyRead, this, &RecordReader::readAvailable);
    connect(&m_quiet, &QTimer::timeout, this, [this] { hand(m_splitter.flush()); });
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
    if (!paused)
        QTimer::singleShot(0, this, &RecordReader::readAvailable);
}

void RecordReader::readAvailable()
{
    if (m_paused)
        return;
    const QByteArray bytes = m_device->readAll();
    if (bytes.isEmpty())
        return;
    Q_EMIT bytesRead(bytes);
    hand(m_splitter.feed(bytes));
}

void RecordReader::hand(const QByteArrayList &units)
{
    if (m_splitter.pending())
        m_quiet.start(m_splitter.holdTime());
    else
        m_quiet.stop();
    for (const QByteArray &unit : units)
        Q_EMIT record(unit);
}
