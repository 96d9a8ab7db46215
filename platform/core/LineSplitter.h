#pragma once
// Splits a byte stream into lines at line feeds (0x0A), holding at most one
// unfinished line of at most `maxLineLength` bytes. A longer line is garbled
// input: it is never buffered whole but dropped up to its line feed and
// counted, so a peer that never ends its line cannot grow our memory.
// Not thread-safe: one reader owns it.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace platform {

class LineSplitter {
public:
    // Enough for any record our programs exchange on a pipe.
    static constexpr std::size_t kDefaultMaxLineLength = 1024 * 1024;

    explicit LineSplitter(std::size_t maxLineLength = kDefaultMaxLineLength) : maxLineLength_(maxLineLength) {}

    void append(std::string_view bytes);
    // The next complete line (without its line feed; raw bytes), or false
    // when none is complete yet.
    bool next(std::string& line);
    // At end of input: like next(), then the unfinished last line when there
    // is one and it is not over-long; call until false (the splitter is then empty).
    bool finish(std::string& line);

    // Bytes of the unfinished line held now.
    std::size_t pending() const { return partial_.size(); }
    // Lines dropped for being longer than the cap (the unfinished one included).
    std::size_t overlongLines() const { return overlong_; }
    std::size_t maxLineLength() const { return maxLineLength_; }

private:
    std::size_t maxLineLength_;
    std::deque<std::string> complete_;
    std::string partial_;
    bool discarding_ = false;  // inside an over-long line, until its line feed
    std::size_t overlong_ = 0;
};

}  // namespace platform
