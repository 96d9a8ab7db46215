#include "resolution-worker/ScalingLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "resolution-worker/LayoutGeometry.h"
#include "resolution-worker/WorkerFiles.h"

namespace brannock {

ScalingLock::~ScalingLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool ScalingLock::open() {
    if (fd_ >= 0) return true;
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool ScalingLock::take() {
    if (held_) return true;
    if (!open()) return false;
    int result;
    do {
        result = ::flock(fd_, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    held_ = result == 0;
    return held_;
}

bool ScalingLock::tryTake() {
    if (held_) return true;
    if (!open()) return false;
    held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    return held_;
}

void ScalingLock::release() {
    if (held_) {
        ::flock(fd_, LOCK_UN);
        held_ = false;
    }
    if (onRelease) onRelease();
}

bool ScalingLock::busy() const {
    if (held_ || fd_ < 0) return false;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
    ::flock(fd_, LOCK_UN);
    return false;
}

void HealthFile::write(const Json& layout) const {
    if (!layout.is_array() || layout.empty() || !mirrorsOwned(layout, queries_)) return;
    (void)writeFileAtomically(path_, compactText(layout), false);
}

std::optional<Json> HealthFile::read() const { return readJSONFile(path_, JsonKind::Array); }

}  // namespace brannock
