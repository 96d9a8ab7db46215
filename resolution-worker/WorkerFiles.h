#pragma once
// Files of the worker, through the platform's one atomic write and one
// bounded read: writes replace the target atomically through an exclusive
// temporary "<path>.<pid>.<UUID>" (0600), then a rename; reads accept only a
// regular file of this user of at most 1,048,576 bytes, opened without
// following a link or blocking on a FIFO.
#include <cstdint>
#include <optional>
#include <string>

#include "resolution-worker/WorkerJson.h"

namespace brannock {

inline constexpr std::uint64_t kMaxOwnedFileBytes = 1048576;

// False on any failure; the temporary file never remains. `flush` also
// forces the bytes to disk before the rename.
bool writeFileAtomically(const std::string& path, const std::string& bytes, bool flush);

std::optional<std::string> readOwnedFile(const std::string& path);

enum class JsonKind { Object, Array };
// The whole file parsed, when it is of the expected kind.
std::optional<Json> readJSONFile(const std::string& path, JsonKind kind);

}  // namespace brannock
