#pragma once
// Small helpers over POSIX calls shared by the platform's sources.
#include <string>

#include "platform/core/Result.h"

namespace platform {

// Closes `fd` when open and sets it to -1. Never retried on EINTR: on Linux
// the descriptor is gone either way.
void closeFd(int& fd);

// An Error of the "posix" domain: "<what>: <strerror(err)>", code `err`.
Error posixError(int err, const std::string& what);

}  // namespace platform
