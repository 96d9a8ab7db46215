#include "platform/core/Posix.h"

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
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

Error posixError(int err, const std::string& what) { return Error(what + ": " + std::strerror(err), err, "posix"); }

}  // namespace platform
