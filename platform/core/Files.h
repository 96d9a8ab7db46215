#pragma once
// File helpers over POSIX.
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/core/Result.h"

namespace platform::files {

// Mode of every file written under the private folders.
inline constexpr mode_t kPrivateFileMode = 0600;

// Replaces `path` atomically: the bytes go to "<path>.<pid>.<UUID>", created
// exclusively with `mode` (never through a link), then renamed over `path`, so
// readers see the old file or the new one, never a part. `flush` forces the
// bytes to disk before the rename. The temporary file never remains.
Status atomicWrite(const std::string& path, const std::string& bytes, mode_t mode = kPrivateFileMode,
                   bool flush = true);

// Creates `path` as a new private file (0600, or `mode` within 0700) holding
// `bytes`, flushed to disk. Any existing entry, a link included, is an error
// (EEXIST) and is left alone.
Status createPrivateFile(const std::string& path, const std::string& bytes, mode_t mode = kPrivateFileMode);
// Opens `path` as a new file for writing in pieces (writeAll), created as
// createPrivateFile does with exactly `mode`; the caller closes the descriptor.
Result<int> openNewFile(const std::string& path, mode_t mode = kPrivateFileMode);

// Private folders: a real folder (not a link) owned by this user with mode
// 0700. Nothing repairs one that is not: another user may already have put
// something into it.
//
// Creates one folder level with mode 0700; an existing entry is an error (EEXIST).
Status createPrivateFolder(const std::string& path);
// A fresh private folder named `pathPrefix` followed by "-" and six random characters.
Result<std::string> createUniquePrivateFolder(const std::string& pathPrefix);
// Whether `path` (trailing slashes ignored, so a link is never followed) is private.
Status checkPrivateFolder(const std::string& path);
// Creates `path` (and missing parents, 0700) unless it exists; then checks it.
Status ensurePrivateFolder(const std::string& path);

// mkdir -p with default permissions.
Status createFolders(const std::string& path);

// Reads a file this process itself controls (bundle resources, scenarios).
Result<std::string> readFile(const std::string& path);

// The one read of a file another process or the user can write: only a
// regular file (a link, FIFO, device or folder is refused without blocking)
// owned by this user and at most `maxBytes` long. A missing file is the error
// ENOENT (see isMissing); every refusal is another error.
Result<std::string> readOwnedRegularFile(const std::string& path, std::uint64_t maxBytes);
bool isMissing(const Error& error);
// The same checks, for reading such a file in pieces: a blocking descriptor
// the caller reads (at most `maxBytes` were there when it was opened) and closes.
Result<int> openOwnedRegularFile(const std::string& path, std::uint64_t maxBytes);
// A bounded read of a file of the system (owned by root, such as
// /etc/machine-id or a /sys attribute): only a regular file, at most
// `maxBytes`; links are followed, the owner is not checked.
Result<std::string> readSystemFile(const std::string& path, std::uint64_t maxBytes);

bool exists(const std::string& path);
bool isDirectory(const std::string& path);
bool isExecutable(const std::string& path);
// Removes `path` and everything in it; links are removed, never followed
// (also when `path` itself is a link, with or without a trailing slash).
Status removeAll(const std::string& path);
std::vector<std::string> listFolder(const std::string& path);  // names, sorted

// Path text helpers.
std::string join(const std::string& folder, const std::string& name);
std::string parent(const std::string& path);
std::string lastComponent(const std::string& path);

// A fresh private folder under the system temporary folder, for tests and scratch work.
Result<std::string> makeTemporaryFolder(const std::string& prefix);

}  // namespace platform::files
