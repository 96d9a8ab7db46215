#pragma once
// Memory shared between processes: an anonymous memory file (memfd) whose
// size is sealed, mapped by its creator for writing and by a receiver for
// reading. The descriptor travels once over a Unix socket (the simulated
// window server's frames); after that both sides only say which buffer.
//
// A receiver never trusts the descriptor it is handed: adopt() maps it only
// when it is a memory file sealed against shrinking and growing (a file the
// sender could truncate would fault the reader with SIGBUS) and at least as
// large as the sender claimed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Result.h"

namespace platform {

// An owned file descriptor, closed when dropped. Move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    // A second descriptor of the same file (close-on-exec); empty on failure.
    UniqueFd duplicate() const { return duplicateOf(fd_); }
    static UniqueFd duplicateOf(int fd);

private:
    int fd_ = -1;
};

using Descriptors = std::vector<UniqueFd>;

class SharedMemory {
public:
    // A new zeroed memory file of `size` bytes (above 0), sealed against
    // shrinking, growing and further sealing, mapped for reading and writing.
    // `name` shows in /proc for debugging only.
    static Result<std::shared_ptr<SharedMemory>> create(std::size_t size, const std::string& name);
    // Maps a received descriptor read-only. Refused (the descriptor is closed)
    // unless it is a memory file sealed against shrinking and growing whose
    // size is at least `requiredSize` and at most `maximumSize`.
    static Result<std::shared_ptr<SharedMemory>> adopt(UniqueFd fd, std::size_t requiredSize, std::size_t maximumSize);

    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool writable() const { return writable_; }
    // The creator's descriptor, to be sent (it stays open here); -1 for an
    // adopted mapping, whose descriptor is closed once mapped.
    int fd() const { return fd_.get(); }

private:
    SharedMemory() = default;
    UniqueFd fd_;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool writable_ = false;
};

}  // namespace platform
