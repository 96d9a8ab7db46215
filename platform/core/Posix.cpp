/*
 * Thin wrappers that reduce the edge cases of descriptor calls to one plain outcome: a reset
 * descriptor, a bool with errno, a possibly empty string or an Error.
 */
#include "platform/core/Posix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool writeAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno, so one is supplied for the caller.
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

Error posixError(int err, const std::string& what) { return Error(what + ": " + std::strerror(err), err, "posix"); }

std::string readFromStart(int fd, std::size_t maxBytes, bool* truncated) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) return {};
    const auto size = static_cast<std::size_t>(st.st_size);
    // Never set to false here; the caller initialises it.
    if (truncated && size > maxBytes) *truncated = true;
    std::string bytes(size < maxBytes ? size : maxBytes, '\0');
    // pread leaves the descriptor's offset where it was.
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

}  // namespace platform
