#pragma once
// The controller's commands on a worker's standard input: one line of UTF-8
// each, ended by a line feed (0x0A). The app writes them with `commandLine`;
// a scaling session splits its input with `CommandLines` and reads each line
// with `decodeCommand`; the portrait companion watches its input with
// `PortraitInput`.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core/LineSplitter.h"

namespace brannock::protocol {

// The controller's heartbeat: a session that hears none for 5 s restores its display.
struct Ping {
    static constexpr std::string_view word = "ping";
    bool operator==(const Ping&) const = default;
};
// The controller keeps the size of the last "ready"; answered by "kept".
struct Keep {
    static constexpr std::string_view word = "keep";
    bool operator==(const Keep&) const = default;
};
// A physical connection event the controller saw: the session re-establishes its mirror.
struct Recover {
    static constexpr std::string_view word = "recover";
    bool operator==(const Recover&) const = default;
};
// End the run and restore the display.
struct Stop {
    static constexpr std::string_view word = "stop";
    bool operator==(const Stop&) const = default;
};
// Another size for a running session: "resize <width> <height>" and an
// optional low-resolution word, separated by single spaces.
struct Resize {
    static constexpr std::string_view word = "resize";
    std::int64_t width = 0;
    std::int64_t height = 0;
    // The fourth word: render at 1x. Absent: the session keeps its own flag.
    std::optional<bool> lowResolution = std::nullopt;
    // False for a line of other than three or four words; such a resize fails.
    bool complete = true;
    bool operator==(const Resize&) const = default;
};
// A line no command matches: ignored.
struct UnknownCommand {
    bool operator==(const UnknownCommand&) const = default;
};

using SessionCommand = std::variant<Ping, Keep, Recover, Stop, Resize, UnknownCommand>;

// The command's line with its line feed. A resize writes its numbers in
// decimal and the low-resolution word as 1 or 0; an incomplete one, or an
// unknown command, writes a line the worker reads back as the same.
std::string commandLine(const SessionCommand& command);

// One line (without its line feed). The words are compared exactly, so
// surrounding spaces or a carriage return make a line unknown, and so does a
// line that is not valid UTF-8. A resize's numbers are read by
// `leadingInteger`, its fourth word by `leadingTruth`; words are split at
// single spaces, so a double space makes an empty word.
SessionCommand decodeCommand(std::string_view line);

// A session's command lines. A line longer than kMaxLineBytes is garbled
// input, as an unknown command is: its bytes are dropped as they arrive, so
// memory stays bounded, and it is never handed out; the line after it is
// read as usual.
class CommandLines : public platform::LineSplitter {
public:
    static constexpr std::size_t kMaxLineBytes = 4096;

    CommandLines() : platform::LineSplitter(kMaxLineBytes) {}
};

// The portrait companion's input: any bytes are a sign of life, and "stop"
// anywhere in them, also split across reads, ends the run.
class PortraitInput {
public:
    // True once the bytes so far hold "stop".
    bool append(std::string_view bytes);

private:
    std::string tail_;  // the last bytes of the previous read
};

// Text to integer the way the platform reads a number from text: leading
// white space, an optional sign and digits; anything else ends it (0 when no
// digit); saturates far past any size.
std::int64_t leadingInteger(std::string_view word);
// Text to truth value: after leading white space, an optional sign and zeros,
// a digit 1-9 or Y/y/T/t is true.
bool leadingTruth(std::string_view word);

}  // namespace brannock::protocol
