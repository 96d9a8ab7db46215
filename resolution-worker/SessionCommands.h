#pragma once
// The controller's one-line commands on a session's standard input. Input is
// split into lines on raw bytes (line feed, 0x0A) and each line is decoded on
// its own, so a bad byte spoils only its own line.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/LineSplitter.h"

namespace brannock {

enum class CommandKind { Ping, Keep, Recover, Stop, Resize, Unknown };

struct SessionCommand {
    CommandKind kind = CommandKind::Unknown;
    // For Resize: the line split at single spaces (empty words kept), the
    // first word being "resize".
    std::vector<std::string> words;
};

// Exact comparison: surrounding spaces or a carriage return make a line
// unknown, and so does a line that is not valid UTF-8.
SessionCommand parseCommand(std::string_view line);

// The controller's command lines (without their line feed). A line longer
// than kMaxLineBytes is garbled input, as an unknown command is: its bytes
// are dropped as they arrive, so memory stays bounded, and it is never
// handed out; the line after it is read as usual.
class LineSplitter : public platform::LineSplitter {
public:
    static constexpr std::size_t kMaxLineBytes = 4096;

    LineSplitter() : platform::LineSplitter(kMaxLineBytes) {}
    // Over-long lines dropped so far.
    std::size_t droppedLines() const { return overlongLines(); }
};

// Text to integer the way the platform reads a number from text: leading
// white space, an optional sign and digits; anything else ends it (0 when no digit).
std::int64_t leadingInteger(std::string_view word);
// Text to truth value: after leading white space, an optional sign and zeros,
// a digit 1-9 or Y/y/T/t is true.
bool leadingTruth(std::string_view word);

struct ResizeArguments {
    bool valid = false;  // three or four words
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool hasLowResolution = false;
    bool lowResolution = false;
};
ResizeArguments resizeArguments(const std::vector<std::string>& words);

}  // namespace brannock
