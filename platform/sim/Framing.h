#pragma once
// Message frames on a Unix stream socket: a 4-byte big-endian length, then
// that many bytes of JSON text. Frames go out with sendmsg, so file
// descriptors can ride along (SCM_RIGHTS, attached to a frame's first byte)
// when shared-memory pictures need them.
//
// A sender attaches descriptors to the first byte of their frame and sends
// that frame alone in its sendmsg. The kernel ends a read after the bytes
// that carried descriptors, so a reader gives a read's descriptors to the
// last frame that starts within that read; descriptors that arrive in the
// middle of a frame belong to none and are closed.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/SharedMemory.h"

namespace platform::sim {

// A longer frame is a protocol error: the reader stops.
inline constexpr std::size_t kMaxFrameBytes = 32u << 20;

struct Frame {
    std::string payload;
    Descriptors fds;  // received with the frame
};

// The bytes of one frame (length prefix and payload).
std::string encodeFrame(std::string_view payload);

// At most this many descriptors ride on one frame; a frame with more is not sent.
inline constexpr std::size_t kMaxDescriptorsPerFrame = 16;

// Writes all of `bytes` to a blocking socket, with `fds` on the first byte.
// False when the peer is gone or there are too many descriptors.
bool sendAll(int fd, std::string_view bytes, const std::vector<int>& fds = {});
// One sendmsg of as much of `bytes` as the socket takes, with `fds` on the
// first byte (a non-blocking writer). The byte count, 0 when the socket is
// full, or -1 when the peer is gone.
long sendSome(int fd, std::string_view bytes, const std::vector<int>& fds = {});

// Collects frames from a socket.
class FrameReader {
public:
    enum class Status { ok, closed, malformed };
    ~FrameReader();
    // One recvmsg (blocking or not, as the socket is). `ok` also when nothing
    // was available; `closed` at end of stream; `malformed` for a frame that
    // is too long.
    Status readFrom(int fd);
    // Adds bytes as if read (tests, fuzzing).
    Status feed(std::string_view bytes);
    std::optional<Frame> next();

private:
    Status parse();
    // Where, counting every byte ever read, the last frame starting at or
    // after `from` begins; none when no frame starts there.
    std::optional<std::uint64_t> lastFrameStartFrom(std::uint64_t from) const;
    std::string buffer_;
    std::uint64_t consumed_ = 0;  // stream bytes before buffer_[0]
    struct Pending {
        std::uint64_t frameStart;
        Descriptors fds;
    };
    std::deque<Pending> pending_;
    std::deque<Frame> frames_;
};

}  // namespace platform::sim
