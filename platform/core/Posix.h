#pragma once
// Small helpers over POSIX calls shared by the platform's sources.
#include <string>
#include <string_view>

#include "platform/core/Result.h"

namespace platform {

// Closes `fd` when open and sets it to -1. Never retried on EINTR: on Linux
// the descriptor is gone either way.
void closeFd(int& fd);

// Writes every byte (retrying on EINTR and short writes); false when the
// descriptor stopped taking them (a closed pipe, a full disk), with errno
// telling why.
bool writeAll(int fd, std::string_view bytes);

// What `fd` (a regular or in-memory file) holds from its start, at most
// `maxBytes`; `truncated` is set when it holds more. Empty when it cannot be read.
std::string readFromStart(int fd, std::size_t maxBytes, bool* truncated = nullptr);

// An Error of the "posix" domain: "<what>: <strerror(err)>", code `err`.
Error posixError(int err, const std::string& what);

}  // namespace platform
