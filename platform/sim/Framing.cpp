/*
 * Turns payloads into length-prefixed frames, writes them to a stream socket, and cuts whole
 * frames back out of whatever pieces arrive. On the reading side, readFrom appends bytes to
 * buffer_ and notes received descriptors in pending_, parse moves complete frames to frames_, and
 * next hands them out in arrival order. Positions are counted from the start of the stream, so
 * they stay valid when the front of the buffer is erased. The reader has no lock, so calls on one
 * object must not overlap.
 */
#include "platform/sim/Framing.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::sim {

namespace {
constexpr std::size_t kMaxFdsPerMessage = kMaxDescriptorsPerFrame;
}

std::string encodeFrame(std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 4);
    std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    // Most significant byte first: a payload of 300 bytes (0x012C) gets the prefix 0, 0, 1, 44.
    out.push_back(static_cast<char>((n >> 24) & 0xFF));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
    out.append(payload);
    return out;
}

long sendSome(int fd, std::string_view bytes, const std::vector<int>& fds) {
    if (fds.size() > kMaxFdsPerMessage || bytes.empty()) return bytes.empty() ? 0 : -1;
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
    if (!fds.empty()) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        // The buffer length counts the padding after the data, cmsg_len does not: on 64-bit Linux
        // three descriptors give 32 here and 28 there.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        // Nothing was sent, descriptors included, so the caller must pass them again with the next
        // try.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

bool sendAll(int fd, std::string_view bytes, const std::vector<int>& fds) {
    if (fds.size() > kMaxFdsPerMessage) return false;
    bool first = true;
    while (!bytes.empty()) {
        // The descriptors go with each try until one sends bytes; passing them after that would
        // give the peer duplicates.
        long n = sendSome(fd, bytes, first ? fds : std::vector<int>{});
        if (n < 0) return false;
        if (n == 0) continue;  // a blocking socket only says 0 for EAGAIN under a send time-out
        first = false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

FrameReader::~FrameReader() = default;

FrameReader::Status FrameReader::readFrom(int fd) {
    char data[65536];
    iovec iov{data, sizeof data};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? Status::ok : Status::closed;
    // Descriptors are taken into ownership before the end-of-stream check, so an early return
    // closes them.
    Descriptors received;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int one;
            std::memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            received.emplace_back(one);
        }
    }
    if (n == 0) return Status::closed;
    // Must be computed before the append: with consumed_ 100 and 6 bytes buffered, this read
    // starts at stream position 106.
    std::uint64_t readStart = consumed_ + buffer_.size();
    buffer_.append(data, static_cast<std::size_t>(n));
    if (!received.empty()) {
        // None when the read holds no frame start: the descriptors are dropped (closed).
        if (auto start = lastFrameStartFrom(readStart)) pending_.push_back({*start, std::move(received)});
    }
    return parse();
}

FrameReader::Status FrameReader::feed(std::string_view bytes) {
    buffer_.append(bytes);
    return parse();
}

// Walks from length prefix to length prefix. This works because parse erases only whole frames, so
// buffer_[0] is always a frame start.
std::optional<std::uint64_t> FrameReader::lastFrameStartFrom(std::uint64_t from) const {
    std::optional<std::uint64_t> last;
    std::size_t offset = 0;
    while (offset < buffer_.size()) {
        // Tested before the prefix is known to be complete, so a frame of which only one byte has
        // arrived can still claim its descriptors.
        if (consumed_ + offset >= from) last = consumed_ + offset;
        if (buffer_.size() - offset < 4) break;
        auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[offset + i])); };
        std::uint32_t n = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
        if (n > kMaxFrameBytes) break;
        offset += 4 + static_cast<std::size_t>(n);
    }
    return last;
}

FrameReader::Status FrameReader::parse() {
    while (buffer_.size() >= 4) {
        auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[i])); };
        std::uint32_t n = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
        // The bad prefix stays in the buffer, so later calls report malformed again; frames parsed
        // before it can still be fetched.
        if (n > kMaxFrameBytes) return Status::malformed;
        if (buffer_.size() < 4 + static_cast<std::size_t>(n)) break;
        Frame f;
        f.payload = buffer_.substr(4, n);
        // Descriptors anchored before this frame belonged to nothing parsed: drop them.
        while (!pending_.empty() && pending_.front().frameStart < consumed_) pending_.pop_front();
        // consumed_ is still this frame's first byte here. Entries are in ascending order, since
        // each read anchors at or after its own first byte.
        if (!pending_.empty() && pending_.front().frameStart == consumed_) {
            f.fds = std::move(pending_.front().fds);
            pending_.pop_front();
        }
        buffer_.erase(0, 4 + static_cast<std::size_t>(n));
        // Grows by exactly what was erased, which keeps consumed_ the stream position of
        // buffer_[0].
        consumed_ += 4 + static_cast<std::uint64_t>(n);
        frames_.push_back(std::move(f));
    }
    return Status::ok;
}

std::optional<Frame> FrameReader::next() {
    if (frames_.empty()) return std::nullopt;
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
}

}  // namespace platform::sim
