/*
 * Turns bytes into display text, falling back to Latin-1 when they are not valid UTF-8, and cuts
 * long input before decoding it.
 */
#include "common/displaytext.h"

#include <QStringDecoder>

QString DisplayText(const QByteArray &bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(bytes);
    return utf8.hasError() ? QString::fromLatin1(bytes) : text;
}

QString DisplayLine(const QByteArray &bytes)
{
    if (bytes.size() <= MaxShownChars)
        return DisplayText(bytes);
    // Only the head is decoded, cut where no UTF-8 sequence is split.
    qsizetype cut = MaxShownChars;
    // Steps back over UTF-8 continuation bytes (10xxxxxx), so the cut lands on the start of a
    // sequence.
    while (cut > 0 && (quint8(bytes.at(cut)) & 0xC0) == 0x80)
        --cut;
    return DisplayText(bytes.left(cut)) + QStringLiteral("… (%1 bytes)").arg(bytes.size());
}
