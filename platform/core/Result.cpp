#include "platform/core/Result.h"

#include <cstring>

namespace platform {

Error Error::fromErrno(int err, const std::string& context) {
    // strerror_r in its GNU form returns the text (possibly a static one).
    char buffer[256];
    const char* text = strerror_r(err, buffer, sizeof buffer);
    std::string message = context.empty() ? std::string(text) : context + ": " + text;
    return Error(std::move(message), err, "posix");
}

}  // namespace platform
