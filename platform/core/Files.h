#pragma once
// File helpers over POSIX.
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/core/Result.h"

namespace platform::files {

// Writes to a temporary file in the same folder, flushes it, then renames it
// over `path`: readers see the old file or the new one, never a part.
Status atomicWrite(const std::string& path, const std::string& bytes, mode_t mode = 0644);

// Creates one folder level with mode 0700; an existing entry is an error.
Status createPrivateFolder(const std::string& path);

// Creates `path` (and missing parents, 0700) unless it exists; then checks it
// is a real folder (not a link) owned by this user with no group/other access.
Status ensurePrivateFolder(const std::string& path);

// mkdir -p with default permissions.
Status createFolders(const std::string& path);

Result<std::string> readFile(const std::string& path);

// Reads a file only if it is a regular file (links not followed) owned by
// this user and at most `maxBytes` long.
Result<std::string> readOwnedRegularFile(const std::string& path, std::uint64_t maxBytes);

bool exists(const std::string& path);
bool isDirectory(const std::string& path);
bool isExecutable(const std::string& path);
Status removeAll(const std::string& path);
std::vector<std::string> listFolder(const std::string& path);  // names, sorted

// Path text helpers.
std::string join(const std::string& folder, const std::string& name);
std::string parent(const std::string& path);
std::string lastComponent(const std::string& path);

// A fresh folder under the system temporary folder, for tests and scratch work.
Result<std::string> makeTemporaryFolder(const std::string& prefix);

}  // namespace platform::files
