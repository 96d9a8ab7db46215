/*
 * Takes and probes a flock lock on a file whose descriptor is opened on the first attempt and
 * reused afterwards. lock() waits and tryLock() does not; both record success in `held_`, which
 * unlock() and heldElsewhere() consult. The destructor's close also drops the lock.
 */
#include "platform/core/FileLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

Status FileLock::open() {
    if (fd_ >= 0) return {};
    // O_NONBLOCK: a FIFO planted under the name must not block the open.
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return Error::fromErrno(errno, "Could not open the lock file " + path_);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return Error("The lock file " + path_ + " is not a regular file of this user.", EPERM, "posix");
    }
    fd_ = fd;
    return {};
}

Status FileLock::lock() {
    if (held_) return {};
    if (auto opened = open(); !opened) return opened;
    int result;
    // A signal can interrupt the wait with EINTR; only then is it retried.
    do {
        result = ::flock(fd_, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return Error::fromErrno(errno, "Could not lock " + path_);
    held_ = true;
    return {};
}

bool FileLock::tryLock() {
    if (held_) return true;
    if (!open()) return false;
    held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    return held_;
}

void FileLock::unlock() {
    if (!held_) return;
    ::flock(fd_, LOCK_UN);
    held_ = false;
}

bool FileLock::heldElsewhere() const {
    // The probe takes a free lock for a moment and drops it again, so it must not run while this
    // object holds the lock.
    if (held_ || fd_ < 0) return false;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
    ::flock(fd_, LOCK_UN);
    return false;
}

}  // namespace platform
