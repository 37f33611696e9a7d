// The encoder simulator at the command line: lay a card, take it off, force
// a status and read the journal, for training, commissioning and tests.
#include "encoder.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: crelox-tool [--dir FOLDER] COMMAND\n"
                 "  lay [CARDNO]            lay a blank card (a new number unless given)\n"
                 "  lay-guest ROOM IN OUT CARDNO   lay a card that holds a guest key\n"
                 "  take                    take the card off the encoder\n"
                 "  status N | status clear force ReadCard's status, or stop forcing it\n"
                 "  show                    print the card on the encoder and the status\n"
                 "  journal                 print every call the library received\n"
                 "The folder is --dir, else $CRELOX_DIR, else ./encoder.\n");
    return 2;
}

// Draws an eight-digit number: rng() % 90000000 lies in 0..89999999, and adding 10000000 gives
// 10000000..99999999.
std::string newCardNumber()
{
    std::random_device seed;
    std::mt19937 rng(seed());
    return std::to_string(10000000 + rng() % 90000000);
}

} // namespace

int main(int argc, char *argv[])
{
    // The --dir option is recognised only as the very first argument. A trailing "--dir" with no
    // folder is not consumed, so it becomes the command and ends in usage.
    int arg = 1;
    if (arg + 1 < argc && std::strcmp(argv[arg], "--dir") == 0) {
        // Overwrites any inherited CRELOX_DIR. This is how --dir takes precedence over the
        // environment, as the usage text says.
        setenv("CRELOX_DIR", argv[arg + 1], 1);
        arg += 2;
    }
    if (arg >= argc)
        return usage();
    const std::string command = argv[arg++];
    // Each branch below matches both the command name and an exact count of remaining arguments. A
    // known command with too many or too few arguments falls through to usage() at the end, which
    // returns 2.
    const int rest = argc - arg;

    if (command == "lay" && rest <= 1) {
        const std::string number = rest == 1 ? argv[arg] : newCardNumber();
        // The blank card's room, check-in and check-out are empty and only the number is set. The
        // Card fields run room, check-in, check-out, number, as show prints them.
        if (!Encoder::WriteCardFile(Encoder::Card{{}, {}, {}, number})) {
            std::fprintf(stderr, "cannot write the card in %s\n", Encoder::Folder().c_str());
            return 1;
        }
        std::printf("blank card %s laid on the encoder\n", number.c_str());
        return 0;
    }
    if (command == "lay-guest" && rest == 4) {
        // The four arguments map in order to ROOM, IN, OUT and CARDNO. Unlike lay, a failed write
        // exits 1 without a message.
        if (!Encoder::WriteCardFile(Encoder::Card{argv[arg], argv[arg + 1], argv[arg + 2], argv[arg + 3]}))
            return 1;
        std::printf("guest card %s laid on the encoder\n", argv[arg + 3]);
        return 0;
    }
    if (command == "take" && rest == 0) {
        Encoder::RemoveCardFile();
        std::printf("card taken off the encoder\n");
        return 0;
    }
    // std::atoi gives 0 for text that is not a number. So "status abc" forces status 0 rather than
    // being rejected; only the exact word "clear" stops forcing.
    if (command == "status" && rest == 1) {
        if (std::strcmp(argv[arg], "clear") == 0)
            Encoder::SetForcedStatus(std::nullopt);
        else
            Encoder::SetForcedStatus(std::atoi(argv[arg]));
        return 0;
    }
    if (command == "show" && rest == 0) {
        const auto card = Encoder::ReadCardFile();
        if (!card)
            std::printf("no card on the encoder\n");
        else
            std::printf("card %s: room \"%s\", check-in \"%s\", check-out \"%s\"\n", card->number.c_str(),
                        card->room.c_str(), card->checkIn.c_str(), card->checkOut.c_str());
        // The forced status is reported whether or not a card is laid.
        if (const auto forced = Encoder::ForcedStatus())
            std::printf("status forced to %d\n", *forced);
        return 0;
    }
    if (command == "journal" && rest == 0) {
        std::fputs(Encoder::JournalText().c_str(), stdout);
        return 0;
    }
    return usage();
}
