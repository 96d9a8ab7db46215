/*
 * Reads, writes, creates and removes files and folders, reporting failures as errors that carry
 * the errno value. New files go through an exclusive create, and their mode is then set on the
 * descriptor. Bounded reads check the opened descriptor, not the path, then count the bytes again
 * as they arrive. Private folders are created level by level and accepted only after a check of
 * type, owner and mode. Path helpers at the end work on text alone, and the other functions build
 * on them.
 */
#include "platform/core/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/Posix.h"
#include "platform/core/SharedMemory.h"
#include "platform/core/Uuid.h"

namespace platform::files {

namespace {



// Reads at most `limit` bytes (or everything when limit is 0).
Result<std::string> readAll(int fd, std::uint64_t limit) {
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::fromErrno(errno);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        // Stops only once the limit is passed, so the caller can tell a file of exactly `limit`
        // bytes from a longer one. The result may therefore exceed the limit by up to one buffer.
        if (limit && out.size() > limit) break;
    }
    return out;
}

// Keeps a lone slash, so the root stays the root: "/a//" gives "/a" and "///" gives "/". An empty
// path stays empty.
std::string stripTrailingSlashes(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Uses lstat, so a link is refused even when its target would pass. The mode must be exactly 0700:
// a folder with 0500 fails just as one with 0755 does.
Status privateFolderCheck(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Error::fromErrno(errno, "Could not inspect folder " + path);
    if (S_ISLNK(st.st_mode)) return Error("The folder " + path + " is a symbolic link.", ELOOP, "posix");
    if (!S_ISDIR(st.st_mode)) return Error("The path " + path + " is not a folder.", ENOTDIR, "posix");
    if (st.st_uid != ::geteuid()) return Error("The folder " + path + " belongs to another user.", EPERM, "posix");
    if ((st.st_mode & 0777) != 0700)
        return Error("The folder " + path + " is not private (mode 0700).", EPERM, "posix");
    return {};
}

// Recurses to the nearest existing ancestor, then creates the levels on the way back. With only
// "/a" present, "/a/b/c" first makes "/a/b", then "c". A link to a folder counts as a folder here,
// because stat follows it.
Status makeFolders(const std::string& path, mode_t mode) {
    std::string p = stripTrailingSlashes(path);
    if (p.empty()) return Error("An empty path is not a folder.", EINVAL, "posix");
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Error("The path " + p + " is not a folder.", ENOTDIR, "posix");
    }
    std::string up = parent(p);
    if (up != p && up != "." && up != "/") {
        if (auto s = makeFolders(up, mode); !s) return s;
    }
    // Another process may create the same folder after the stat above, so EEXIST is no failure
    // yet; the second stat decides whether the entry is a folder.
    if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST)
        return Error::fromErrno(errno, "Could not create folder " + p);
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Error("The path " + p + " is not a folder.", ENOTDIR, "posix");
    return {};
}

// Writes `bytes` to a descriptor just created exclusively, then closes it;
// the file is removed again on any failure.
Status fillNewFile(UniqueFd& fd, const std::string& path, const std::string& bytes, mode_t mode, bool flush,
                   const std::string& context) {
    // The errno value comes in as an argument, because closing and unlinking may overwrite errno
    // before the error is built.
    auto fail = [&](int err) {
        fd.reset();
        ::unlink(path.c_str());
        return Error::fromErrno(err, context);
    };
    // The umask may have removed bits; set exactly the mode asked for.
    if (::fchmod(fd.get(), mode) != 0) return fail(errno);
    if (!platform::writeAll(fd.get(), bytes)) return fail(errno);
    if (flush && ::fsync(fd.get()) != 0) return fail(errno);
    // Closing can report a write error that came late, so its result counts. release() gives up
    // ownership first, so the descriptor is not closed a second time.
    if (::close(fd.release()) != 0) return fail(errno);
    return {};
}

// O_EXCL makes any existing entry fail with EEXIST, even a dangling link. Returns -1 with errno
// set on failure, which callers must read before another call changes it.
int openExclusive(const std::string& path, mode_t mode) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
}

}  // namespace

// The temporary file sits in the target's own folder because rename cannot cross file systems. Its
// name fits in 255 bytes: 200 of the name, two dots, a seven-digit pid and a 36-character UUID
// make 245. The mode is masked to permission bits, and a target that is already there stays
// untouched until the rename.
Status atomicWrite(const std::string& path, const std::string& bytes, mode_t mode, bool flush) {
    const std::string folder = parent(path);
    const std::string name = lastComponent(path);
    if (name.empty() || name == "/" || name == "." || name == ".." || path.back() == '/')
        return Error("Could not write " + path + ": not a file path.", EINVAL, "posix");
    const std::string context = "Could not write " + path;
    // The name is shortened so that the temporary name stays within NAME_MAX.
    const std::string temp = join(folder, name.substr(0, 200) + "." + std::to_string(::getpid()) + "." +
                                              Uuid::generate().toString());
    UniqueFd fd(openExclusive(temp, mode & 07777));
    if (!fd) return Error::fromErrno(errno, context);
    if (auto filled = fillNewFile(fd, temp, bytes, mode & 07777, flush, context); !filled) return filled;
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return Error::fromErrno(err, context);
    }
    // Make the rename itself durable; a failure here does not undo the write.
    if (flush) {
        UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir) ::fsync(dir.get());
    }
    return {};
}

// Group and other bits are masked off, so a request for 0644 creates the file as 0600.
Status createPrivateFile(const std::string& path, const std::string& bytes, mode_t mode) {
    const std::string context = "Could not create " + path;
    UniqueFd fd(openExclusive(path, mode & 0700));
    if (!fd) return Error::fromErrno(errno, context);
    return fillNewFile(fd, path, bytes, mode & 0700, true, context);
}

Status createPrivateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return Error::fromErrno(errno, "Could not create folder " + path);
    // The umask may have removed owner bits; set exactly 0700 on the folder just made.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fchmod(fd.get(), 0700) != 0) return Error::fromErrno(errno, "Could not create folder " + path);
    return {};
}

// Trailing slashes go first, so "/tmp/x/" yields a sibling such as "/tmp/x-Ab12Cd" and not an
// entry inside "/tmp/x". mkdtemp overwrites the six X characters in place, so `templ` holds the
// real name afterwards.
Result<std::string> createUniquePrivateFolder(const std::string& pathPrefix) {
    std::string templ = stripTrailingSlashes(pathPrefix) + "-XXXXXX";
    // mkdtemp creates the folder exclusively with mode 0700.
    if (!::mkdtemp(templ.data())) return Error::fromErrno(errno, "Could not create a folder at " + pathPrefix);
    return templ;
}

Status checkPrivateFolder(const std::string& path) { return privateFolderCheck(stripTrailingSlashes(path)); }

// Because lstat does not follow links, a dangling link counts as existing and is then refused by
// the final check instead of being created through.
Status ensurePrivateFolder(const std::string& path) {
    std::string p = stripTrailingSlashes(path);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno != ENOENT) return Error::fromErrno(errno, "Could not inspect folder " + p);
        std::string up = parent(p);
        if (up != p && up != "." && up != "/") {
            if (auto s = makeFolders(up, 0700); !s) return s;
        }
        // EEXIST means someone else made the entry after the lstat. It is accepted here only
        // because the check below still judges what is there.
        if (auto s = createPrivateFolder(p); !s && !(s.error().code && *s.error().code == EEXIST)) return s;
    }
    return privateFolderCheck(p);
}

Status createFolders(const std::string& path) { return makeFolders(path, 0777); }

Result<std::string> readFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Error::fromErrno(errno, "Could not read " + path);
    auto bytes = readAll(fd.get(), 0);
    // The error from readAll names no path, so its code is reused in a new message, with EIO when
    // it has none.
    if (!bytes) return Error::fromErrno(static_cast<int>(bytes.error().code.value_or(EIO)), "Could not read " + path);
    return bytes;
}

namespace {

// The bounded read behind both public ones: a regular file of at most
// `maxBytes`; `ownedOnly` also refuses links and other users' files.
// The checks of every bounded read, on an open descriptor in blocking mode.
Result<int> openBoundedRegularFile(const std::string& path, std::uint64_t maxBytes, bool ownedOnly) {
    // O_NONBLOCK keeps a FIFO from blocking the open; the type check refuses it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | (ownedOnly ? O_NOFOLLOW : 0) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == ELOOP) return Error("Refused to read " + path + ": it is a symbolic link.", ELOOP, "posix");
        return Error::fromErrno(errno, "Could not read " + path);
    }
    // fstat describes the file that was opened, so replacing the name after the open cannot change
    // what these checks apply to.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::fromErrno(errno, "Could not read " + path);
    if (!S_ISREG(st.st_mode)) return Error("Refused to read " + path + ": it is not a regular file.", EINVAL, "posix");
    if (ownedOnly && st.st_uid != ::geteuid())
        return Error("Refused to read " + path + ": it belongs to another user.", EPERM, "posix");
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes)
        return Error("Refused to read " + path + ": it is too large.", EFBIG, "posix");
    // Clears only O_NONBLOCK and keeps the other status flags.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd.release();
}

Result<std::string> readBoundedRegularFile(const std::string& path, std::uint64_t maxBytes, bool ownedOnly) {
    auto opened = openBoundedRegularFile(path, maxBytes, ownedOnly);
    if (!opened) return opened.error();
    // Takes ownership of the raw descriptor, so every return below closes it.
    UniqueFd fd(*opened);
    auto bytes = readAll(fd.get(), maxBytes);
    if (!bytes) return Error::fromErrno(static_cast<int>(bytes.error().code.value_or(EIO)), "Could not read " + path);
    // The file may have grown after the size check.
    if (bytes->size() > maxBytes) return Error("Refused to read " + path + ": it is too large.", EFBIG, "posix");
    return bytes;
}

}  // namespace

Result<std::string> readOwnedRegularFile(const std::string& path, std::uint64_t maxBytes) {
    return readBoundedRegularFile(path, maxBytes, true);
}

Result<int> openOwnedRegularFile(const std::string& path, std::uint64_t maxBytes) {
    return openBoundedRegularFile(path, maxBytes, true);
}

// When the mode cannot be set, the file just created is removed, so a failed call leaves no entry
// that would make a retry end in EEXIST.
Result<int> openNewFile(const std::string& path, mode_t mode) {
    UniqueFd fd(openExclusive(path, mode & 07777));
    if (!fd) return Error::fromErrno(errno, "Could not create " + path);
    // The umask may have removed bits; set exactly the mode asked for.
    if (::fchmod(fd.get(), mode & 07777) != 0) {
        int err = errno;
        fd.reset();
        ::unlink(path.c_str());
        return Error::fromErrno(err, "Could not create " + path);
    }
    return fd.release();
}

Result<std::string> readSystemFile(const std::string& path, std::uint64_t maxBytes) {
    return readBoundedRegularFile(path, maxBytes, false);
}

// ENOENT also arises when a parent folder is missing. An error without a code does not count as
// missing.
bool isMissing(const Error& error) { return error.code && *error.code == ENOENT; }

// Follows links, so a dangling link does not exist here; neither does a path that stat cannot
// reach for lack of permission.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The regular-file test matters because folders usually carry execute bits too. access() judges by
// the real user ID, not the effective one.
bool isExecutable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Status removeAll(const std::string& path) {
    // Without the trailing slash a link names itself, not its target.
    const std::string p = stripTrailingSlashes(path);
    std::error_code ec;
    // A path that does not exist sets no error code, so removing it counts as success.
    std::filesystem::remove_all(p, ec);
    if (ec) return Error::fromErrno(ec.value(), "Could not remove " + p);
    return {};
}

// A folder that cannot be opened gives the same empty list as an empty one. readdir has no defined
// order, hence the sort.
std::vector<std::string> listFolder(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Puts one slash at the seam: "/a/" and "/b" give "/a/b". An absolute name is still placed under
// the folder, and an empty side returns the other unchanged.
std::string join(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (name.empty()) return folder;
    bool folderSlash = folder.back() == '/';
    bool nameSlash = name.front() == '/';
    if (folderSlash && nameSlash) return folder + name.substr(1);
    if (folderSlash || nameSlash) return folder + name;
    return folder + "/" + name;
}

// "/a/b/" gives "/a", "/a" gives "/", and "b" gives ".". The root is its own parent, which is why
// the folder-creating callers stop when `up` equals the path.
std::string parent(const std::string& path) {
    std::string p = stripTrailingSlashes(path);
    auto slash = p.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    std::string up = p.substr(0, slash);
    return stripTrailingSlashes(up);
}

std::string lastComponent(const std::string& path) {
    std::string p = stripTrailingSlashes(path);
    if (p == "/") return p;
    auto slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// An empty TMPDIR counts as unset. Slashes in the prefix become underscores so that it names a
// single entry: "a/b" gives "a_b-" plus six characters, not a path into a folder "a".
Result<std::string> makeTemporaryFolder(const std::string& prefix) {
    const char* env = std::getenv("TMPDIR");
    std::string base = env && *env ? env : "/tmp";
    std::string safe = prefix.empty() ? std::string("tmp") : prefix;
    std::replace(safe.begin(), safe.end(), '/', '_');
    return createUniquePrivateFolder(join(base, safe));
}

}  // namespace platform::files
