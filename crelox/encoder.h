#pragma once

// The encoder simulator behind our card encoder library: the card that lies
// on the encoder, the status ReadCard reports and a journal of every call live
// in plain files in one folder, so that a person or a test can lay a card,
// take it off, force a status and read what the client did.
//
// Folder: $CRELOX_DIR, or "encoder" in the working directory.
//   card         the card on the encoder: "room|check-in|check-out|card number"
//   status       when present, the status ReadCard reports instead of its own
//   journal.log  one line per library call

#include <optional>
#include <string>

namespace Encoder {

struct Card
{
    std::string room, checkIn, checkOut, number;
    std::string text() const { return room + '|' + checkIn + '|' + checkOut + '|' + number; }
};

std::string Folder();
std::optional<Card> ReadCardFile();
bool WriteCardFile(const Card &card); // replaces the file in one step
void RemoveCardFile();
std::optional<int> ForcedStatus();
void SetForcedStatus(std::optional<int> status);
void Journal(const std::string &line);
std::string JournalText();

} // namespace Encoder
