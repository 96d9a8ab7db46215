/*
 * Translates session commands to and from single text lines, and spots the stop word in the raw
 * portrait input. Encoding ends a line with a line feed, while decoding compares the whole line,
 * so the reader must strip the line feed first. Text that fits no command decodes to
 * UnknownCommand instead of an error. Numbers are read leniently: leading digits count and the
 * rest is ignored.
 */
#include "resolution-worker/protocol/Commands.h"

#include <limits>
#include <type_traits>
#include <vector>

#include "platform/core/Utf8.h"

namespace brannock::protocol {

namespace {

// Detects at compile time whether a command type has a word, so commandLine can handle types
// without one.
template <class T, class = void>
struct HasWord : std::false_type {};
template <class T>
struct HasWord<T, std::void_t<decltype(T::word)>> : std::true_type {};

// Splits at every single space, so two spaces in a row yield an empty word that still counts, and
// an empty line yields one empty word.
std::vector<std::string_view> singleSpaceWords(std::string_view line) {
    std::vector<std::string_view> words;
    for (std::size_t start = 0;;) {
        const std::size_t space = line.find(' ', start);
        if (space == std::string_view::npos) {
            words.push_back(line.substr(start));
            return words;
        }
        words.push_back(line.substr(start, space - start));
        start = space + 1;
    }
}

Resize decodeResize(std::string_view line) {
    const auto words = singleSpaceWords(line);
    Resize resize;
    // The command word counts too: three words carry width and height, a fourth the low-resolution
    // flag. With any other count the sizes are left unread.
    resize.complete = words.size() == 3 || words.size() == 4;
    if (!resize.complete) return resize;
    resize.width = leadingInteger(words[1]);
    resize.height = leadingInteger(words[2]);
    if (words.size() == 4) resize.lowResolution = leadingTruth(words[3]);
    return resize;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string commandLine(const SessionCommand& command) {
    return std::visit(
        [](const auto& c) -> std::string {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, Resize>) {
                std::string line(Resize::word);
                line += ' ';
                // An incomplete resize is written as its word and one space, which decodes as two
                // words and so as incomplete again.
                if (c.complete) {
                    line += std::to_string(c.width) + ' ' + std::to_string(c.height);
                    if (c.lowResolution) line += *c.lowResolution ? " 1" : " 0";
                }
                return line + '\n';
            } else if constexpr (HasWord<C>::value) {
                return std::string(C::word) + '\n';
            } else {
                return "\n";
            }
        },
        command);
}

SessionCommand decodeCommand(std::string_view line) {
    // Invalid UTF-8 is turned away before any comparison, even if the line starts with a known
    // word.
    if (!platform::utf8::isValid(line)) return UnknownCommand{};
    if (line == Ping::word) return Ping{};
    if (line == Keep::word) return Keep{};
    if (line == Recover::word) return Recover{};
    if (line == Stop::word) return Stop{};
    // The length test comes first because it makes the index after the word valid. The space is
    // required, so a longer word with the same beginning is not taken for a resize.
    if (line.size() > Resize::word.size() && line.substr(0, Resize::word.size()) == Resize::word &&
        line[Resize::word.size()] == ' ')
        return decodeResize(line);
    return UnknownCommand{};
}

bool PortraitInput::append(std::string_view bytes) {
    const std::string seen = tail_ + std::string(bytes);
    if (seen.find(Stop::word) != std::string::npos) return true;
    // One byte less than the stop word is kept: enough to find a word split between two reads, too
    // little to hold a whole one.
    const std::size_t keep = Stop::word.size() - 1;
    tail_ = seen.size() > keep ? seen.substr(seen.size() - keep) : seen;
    return false;
}

// Reads blanks, an optional sign, then digits up to the first other character: "12px" gives 12,
// "-5" gives -5, and "px" or an empty word gives 0.
std::int64_t leadingInteger(std::string_view word) {
    std::size_t i = 0;
    while (i < word.size() && isSpace(word[i])) ++i;
    bool negative = false;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
    std::int64_t value = 0;
    // Below this limit, multiplying by ten and adding a digit cannot overflow. From it upwards, a
    // further digit sets the maximum, which later digits keep.
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 10 - 9;
    while (i < word.size() && word[i] >= '0' && word[i] <= '9') {
        if (value < limit) value = value * 10 + (word[i] - '0');
        else value = std::numeric_limits<std::int64_t>::max();  // saturates
        ++i;
    }
    return negative ? -value : value;
}

// Skips blanks, one sign and zeros, then judges a single character: "007" and "yes" are true,
// while "0", "no" and "0.5" are false.
bool leadingTruth(std::string_view word) {
    std::size_t i = 0;
    while (i < word.size() && isSpace(word[i])) ++i;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
    while (i < word.size() && word[i] == '0') ++i;
    if (i >= word.size()) return false;
    char c = word[i];
    return (c >= '1' && c <= '9') || c == 'Y' || c == 'y' || c == 'T' || c == 't';
}

}  // namespace brannock::protocol
