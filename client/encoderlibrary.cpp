#include "client/encoderlibrary.h"

#include "crelox/crelox.h"

#include <cstring>

namespace {

QByteArray bufferText(const char *buffer)
{
    return QByteArray(buffer, qsizetype(strnlen(buffer, CRELOX_BUFFER_SIZE)));
}

// The six exports of libcrelox.so. The values handed over never hold a NUL
// (the key message's judgement refuses them), so none is cut short.
class LibraryPort final : public EncoderPort
{
public:
    void open() override { OpenPort(); }
    void close() override { ClosePort(); }
    Read read() override
    {
        char buffer[CRELOX_BUFFER_SIZE] = {};
        const unsigned char status = ReadCard(buffer);
        return {status, bufferText(buffer)};
    }
    QByteArray issue(const QByteArray &room, const QByteArray &begin, const QByteArray &end) override
    {
        char buffer[CRELOX_BUFFER_SIZE] = {};
        IssueCard(room.constData(), 0, begin.constData(), end.constData(), buffer);
        return bufferText(buffer);
    }
    void cancel() override { CancelCard(); }
    void beep() override { _beep(); }
};

} // namespace

std::unique_ptr<EncoderPort> EncoderLibraryPort() { return std::make_unique<LibraryPort>(); }
