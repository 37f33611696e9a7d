// Feeds arbitrary bytes, cut into arbitrary reads, to the record splitter and
// every unit it gives to the field parser and to the issue client's road from
// a received text to card data, and checks what must always hold.
#include "common/keyrequest.h"
#include "keymessage.h"
#include "linkrecord.h"
#include "recordsplitter.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool noControlByte(const QByteArray &value)
{
    return std::none_of(value.cbegin(), value.cend(), [](char c) { return uchar(c) < 0x20 || uchar(c) == 0x7f; });
}

// The issue client stores the trimmed text and judges it before a card: the
// card data it hands to the encoder never holds a control byte, and as the
// C strings the library reads it is exactly the value taken from the text.
void judge(const QByteArray &stored)
{
    const Judgement judged = JudgeKeyMessage(stored);
    check(judged.message.has_value() == judged.junk.isEmpty());
    if (!judged.message || judged.message->kind != KeyMessage::Kind::KeyRequest)
        return;
    const CardData &card = judged.message->card;
    for (const QByteArray *value : {&card.room, &card.begin, &card.end}) {
        check(noControlByte(*value));
        check(QByteArray(value->constData()) == *value); // nothing cut at a NUL
    }
    check(!card.room.isEmpty() && stored.contains(card.room));
}

void parse(const QByteArray &unit, RecordSplitter::Start start)
{
    check(!unit.isEmpty());
    check(unit.size() <= RecordSplitter::MaxRecord);
    // A frame is handed on only once it reached its ETX.
    if (start == RecordSplitter::Start::AtStx && unit.startsWith(Link::STX))
        check(unit.contains(Link::ETX));
    const QByteArray text = Link::TrimControls(unit);
    const QByteArrayList items = Link::SplitItems(text);
    for (const QByteArray &item : items)
        check(!item.contains('|'));
    Link::RecordTypeOf(items);
    for (const char *id : {"WS", "KC", "G#", "RN"}) {
        const QByteArray value = Link::FieldValue(items, id);
        check(!value.contains(Link::ETX) && !value.contains('|'));
    }
    // A key request is parsed once: the same text and fields as above.
    if (const std::optional<KeyRequest> request = Link::ParseKeyRequest(unit)) {
        check(request->type == "KR" || request->type == "KD");
        check(request->text == text && request->readBytes == unit.size());
        check(request->kc == Link::FieldValue(items, "KC") && request->gn == Link::FieldValue(items, "G#"));
    } else {
        const QByteArray type = Link::RecordTypeOf(items).value_or(QByteArray());
        check(text.isEmpty() || (type != "KR" && type != "KD"));
    }
    judge(text);
    const QByteArray handedOn = Link::Terminated(unit);
    check(handedOn.size() >= 2 && handedOn.at(handedOn.size() - 2) == Link::ETX);
    if (!text.isEmpty())
        check(Link::Frame(text).size() == text.size() + 3);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // First byte: the mode and how reads are cut; the rest is the stream.
    const uint8_t control = data[0];
    const RecordSplitter::Start start =
        (control & 1) ? RecordSplitter::Start::Anywhere : RecordSplitter::Start::AtStx;
    // Reads of 1 to 16384 bytes: byte by byte now and then, mostly larger.
    const size_t piece = size_t(1) << ((control >> 1) & 0x0f) % 15;
    const bool quietBetweenReads = control & 0x80;
    RecordSplitter splitter(start);
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    for (qsizetype at = 0; at < stream.size(); at += qsizetype(piece)) {
        for (const QByteArray &unit : splitter.feed(stream.mid(at, qsizetype(piece))))
            parse(unit, start);
        check(splitter.held() <= RecordSplitter::MaxRecord + qsizetype(piece));
        if (quietBetweenReads && splitter.pending()) {
            for (const QByteArray &unit : splitter.flush())
                parse(unit, start);
        }
    }
    for (const QByteArray &unit : splitter.flush())
        parse(unit, start);
    splitter.takeDropped();
    return 0;
}
