/*
 * Keeps the simulated encoder's state in files inside the folder that Folder() names. The card
 * file holds one line of four '|'-separated fields, the status file holds an integer that
 * overrides ReadCard's status, and journal.log gets one time-stamped line per call. Every call
 * looks up the folder anew, so a change of CRELOX_DIR takes effect at once. Writes go to a ".new"
 * file that is then renamed over the old one, and reads give nullopt when the file cannot be
 * opened.
 */
#include "encoder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace Encoder {

std::string Folder()
{
    const char *dir = std::getenv("CRELOX_DIR");
    // An unset or empty variable falls back to the relative "encoder", which then depends on the
    // working directory.
    return (dir && *dir) ? std::string(dir) : std::string("encoder");
}

static fs::path file(const char *name)
{
    return fs::path(Folder()) / name;
}

static std::optional<std::string> readFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

static bool writeFile(const fs::path &path, const std::string &content)
{
    std::error_code ec;
    // A failure to create the folder is not reported here: opening the temporary file then fails,
    // and false is returned.
    fs::create_directories(path.parent_path(), ec);
    const fs::path temp = path.string() + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << content;
        if (!out.flush())
            return false;
    }
    fs::rename(temp, path, ec); // readers see the old card or the new one
    return !ec;
}

std::optional<Card> ReadCardFile()
{
    auto text = readFile(file("card"));
    if (!text)
        return std::nullopt;
    // Only trailing line ends are stripped; a '\r' or '\n' inside the text stays in its field.
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r'))
        text->pop_back();
    Card card;
    std::string *parts[] = {&card.room, &card.checkIn, &card.checkOut, &card.number};
    size_t start = 0;
    // Fields are filled in order, and the fourth takes the rest of the text, including any further
    // '|'. Missing fields stay empty, so "101|a" gives room "101", checkIn "a" and empty checkOut
    // and number.
    for (int i = 0; i < 4; ++i) {
        const size_t bar = i < 3 ? text->find('|', start) : std::string::npos;
        *parts[i] = text->substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    return card;
}

bool WriteCardFile(const Card &card) { return writeFile(file("card"), card.text() + '\n'); }

void RemoveCardFile()
{
    std::error_code ec;
    fs::remove(file("card"), ec);
}

std::optional<int> ForcedStatus()
{
    const auto text = readFile(file("status"));
    if (!text)
        return std::nullopt;
    try {
        // std::stoi reads a leading integer and ignores what follows, so "3\n" gives 3. Text
        // without a leading number throws and gives nullopt.
        return std::stoi(*text);
    } catch (...) {
        return std::nullopt;
    }
}

void SetForcedStatus(std::optional<int> status)
{
    if (status) {
        writeFile(file("status"), std::to_string(*status) + '\n');
    } else {
        std::error_code ec;
        fs::remove(file("status"), ec);
    }
}

void Journal(const std::string &line)
{
    std::error_code ec;
    fs::create_directories(Folder(), ec);
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::ofstream out(file("journal.log"), std::ios::app);
    out << stamp << ' ' << line << '\n';
}

std::string JournalText() { return readFile(file("journal.log")).value_or(std::string()); }

} // namespace Encoder
