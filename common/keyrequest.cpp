/*
 * Parses one read of the link into a KeyRequest. Control bytes are trimmed, the type must be KR or
 * KD in either case, and fields are taken by their two-byte ids.
 */
#include "common/keyrequest.h"

#include "common/linkrecord.h"

std::optional<KeyRequest> Link::ParseKeyRequest(const QByteArray &read)
{
    const QByteArray text = TrimControls(read);
    if (text.isEmpty())
        return std::nullopt;
    const QByteArrayList items = SplitItems(text);
    const std::optional<QByteArray> type = RecordTypeOf(items);
    if (!type || (*type != "KR" && *type != "KD"))
        return std::nullopt;
    KeyRequest request;
    request.type = *type;
    request.ws = FieldValue(items, "WS");
    request.kc = FieldValue(items, "KC");
    request.gn = FieldValue(items, "G#");
    request.rn = FieldValue(items, "RN");
    request.text = text;
    // This is the size before trimming, control bytes included.
    request.readBytes = read.size();
    return request;
}
