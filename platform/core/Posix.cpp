#include "platform/core/Posix.h"

#include <unistd.h>

#include <cstring>

namespace platform {

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

Error posixError(int err, const std::string& what) { return Error(what + ": " + std::strerror(err), err, "posix"); }

}  // namespace platform
