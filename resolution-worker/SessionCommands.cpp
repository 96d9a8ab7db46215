/*
 * Turns one line of controller input into a command, then the words of a resize into numbers.
 * Parsing checks only the command's form, and resizeArguments judges the word count later, so a
 * Resize command can still carry unusable arguments. The functions keep no state and report bad
 * input through default values.
 */
#include "resolution-worker/SessionCommands.h"

#include "platform/core/Utf8.h"

#include <limits>

namespace brannock {

SessionCommand parseCommand(std::string_view line) {
    SessionCommand command;
    if (!platform::utf8::isValid(line)) return command;
    if (line == "ping") command.kind = CommandKind::Ping;
    else if (line == "keep") command.kind = CommandKind::Keep;
    else if (line == "recover") command.kind = CommandKind::Recover;
    else if (line == "stop") command.kind = CommandKind::Stop;
    else if (line.substr(0, 7) == "resize ") {
        // A bare "resize" stays Unknown, while "resize " gives two words, the second empty, which
        // resizeArguments rejects.
        command.kind = CommandKind::Resize;
        std::size_t start = 0;
        for (;;) {
            std::size_t space = line.find(' ', start);
            if (space == std::string_view::npos) {
                command.words.emplace_back(line.substr(start));
                break;
            }
            command.words.emplace_back(line.substr(start, space - start));
            start = space + 1;
        }
    }
    return command;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::int64_t leadingInteger(std::string_view word) {
    std::size_t i = 0;
    while (i < word.size() && isSpace(word[i])) ++i;
    bool negative = false;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
    std::int64_t value = 0;
    // Below this limit, value * 10 + 9 still fits. Once saturated, value stays above it, so
    // further digits change nothing and negating cannot overflow.
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 10 - 9;
    while (i < word.size() && word[i] >= '0' && word[i] <= '9') {
        if (value < limit) value = value * 10 + (word[i] - '0');
        else value = std::numeric_limits<std::int64_t>::max();  // saturates
        ++i;
    }
    return negative ? -value : value;
}

bool leadingTruth(std::string_view word) {
    std::size_t i = 0;
    while (i < word.size() && isSpace(word[i])) ++i;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
    while (i < word.size() && word[i] == '0') ++i;
    // Only zeros, or nothing at all, is false: "-007" stops at 7 and is true, "0.5" stops at the
    // point and is false.
    if (i >= word.size()) return false;
    char c = word[i];
    return (c >= '1' && c <= '9') || c == 'Y' || c == 'y' || c == 'T' || c == 't';
}

ResizeArguments resizeArguments(const std::vector<std::string>& words) {
    ResizeArguments args;
    if (words.size() != 3 && words.size() != 4) return args;
    // Valid vouches for the word count alone: "resize a b" passes as 0 by 0.
    args.valid = true;
    args.width = leadingInteger(words[1]);
    args.height = leadingInteger(words[2]);
    if (words.size() == 4) {
        args.hasLowResolution = true;
        args.lowResolution = leadingTruth(words[3]);
    }
    return args;
}

}  // namespace brannock
