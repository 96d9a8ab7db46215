#pragma once
// Message frames on a Unix stream socket: a 4-byte big-endian length, then
// that many bytes of JSON text. Frames go out with sendmsg, so file
// descriptors can ride along (SCM_RIGHTS, attached to a frame's first byte)
// when shared-memory pictures need them.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sim {

// A longer frame is a protocol error: the reader stops.
inline constexpr std::size_t kMaxFrameBytes = 32u << 20;

struct Frame {
    std::string payload;
    std::vector<int> fds;  // received descriptors; the receiver owns them
};

// The bytes of one frame (length prefix and payload).
std::string encodeFrame(std::string_view payload);

// Writes all of `bytes` to a blocking socket, with `fds` on the first byte.
// False when the peer is gone.
bool sendAll(int fd, std::string_view bytes, const std::vector<int>& fds = {});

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
    std::string buffer_;
    std::vector<int> pendingFds_;
    std::deque<Frame> frames_;
};

}  // namespace platform::sim
