// Our card encoder library: an encoder simulator over the files of encoder.h.
#include "crelox.h"

#include "encoder.h"

#include <cstring>

namespace {

// Copies at most CRELOX_BUFFER_SIZE - 1 bytes and always writes the terminating zero, so a longer
// text is cut. For example, with a size of 201, a 250-byte text becomes 200 bytes plus '\0'. A
// null buffer is left untouched.
void copyToBuffer(const std::string &text, char *buffer)
{
    if (!buffer)
        return;
    const size_t n = text.size() < CRELOX_BUFFER_SIZE - 1 ? text.size() : CRELOX_BUFFER_SIZE - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

std::string str(const char *s) { return s ? std::string(s) : std::string(); }

} // namespace

extern "C" {

int OpenPort(void)
{
    Encoder::Journal("OpenPort");
    return 0;
}

int ClosePort(void)
{
    Encoder::Journal("ClosePort");
    return 0;
}

unsigned char ReadCard(char *buffer)
{
    // The buffer is emptied first, so when there is no card it holds an empty string rather than
    // what an earlier call left there.
    copyToBuffer(std::string(), buffer);
    const auto card = Encoder::ReadCardFile();
    if (card)
        copyToBuffer(card->text(), buffer);
    // A forced status wins over the card's own status, yet the buffer still carries the card text
    // when a card lies there.
    if (const auto forced = Encoder::ForcedStatus())
        return static_cast<unsigned char>(*forced);
    if (!card)
        return 1; // no card
    // A card whose room field is empty reports 7; any room at all reports 0.
    return card->room.empty() ? 7 : 0; // a blank card is a new card
}

int IssueCard(const char *room, int flags, const char *begin, const char *end, char *buffer)
{
    auto card = Encoder::ReadCardFile();
    Encoder::Journal("IssueCard room=" + str(room) + " flags=" + std::to_string(flags) +
                     " begin=" + str(begin) + " end=" + str(end) +
                     (card ? " card=" + card->number : std::string(" (no card)")));
    // Without a card the buffer is emptied and 1 is returned; the journal line above is written in
    // either case.
    if (!card) {
        copyToBuffer(std::string(), buffer);
        return 1;
    }
    card->room = str(room);
    card->checkIn = str(begin);
    card->checkOut = str(end);
    Encoder::WriteCardFile(*card);
    copyToBuffer(card->number, buffer);
    return 0;
}

int CancelCard(void)
{
    auto card = Encoder::ReadCardFile();
    Encoder::Journal("CancelCard" + (card ? " card=" + card->number : std::string(" (no card)")));
    if (!card)
        return 1;
    // Only the card number survives. Room and dates become empty, so the next ReadCard reports a
    // new card (7).
    Encoder::WriteCardFile(Encoder::Card{{}, {}, {}, card->number});
    return 0;
}

int _beep(void)
{
    Encoder::Journal("beep");
    return 0;
}

} // extern "C"
