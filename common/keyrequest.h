#pragma once

#include <QByteArray>
#include <optional>

// A key request of the HMS as read on the link, parsed once: what it asks
// (KR: make a card, KD: delete one), the fields the server answers with and
// writes down, and the text it stores and hands on to the issue computer.
struct KeyRequest
{
    QByteArray type; // "KR" or "KD"
    QByteArray ws;   // workstation, echoed in the answer
    QByteArray kc;   // the issue computer's id as received
    QByteArray gn;   // G#, the guest's number, echoed in the answer
    QByteArray rn;   // room
    QByteArray text; // the record without its control bytes: what is stored
    qint64 readBytes = 0; // what the read held (the bound on waiting requests counts it)
};

namespace Link {
// The key request that `read` (one unit of the record splitter) holds, or
// none for any other record. Pure: the same bytes give the same request.
std::optional<KeyRequest> ParseKeyRequest(const QByteArray &read);
} // namespace Link
