#pragma once
// An advisory whole-file lock (flock) shared by the processes of this user.
// The lock file is created 0600 when missing and must be a regular file of
// this user (never a link); it stays open for the life of the object, and
// closing it releases the lock. Not thread-safe: one owner thread at a time.
#include <string>

#include "platform/core/Result.h"

namespace platform {

class FileLock {
public:
    explicit FileLock(std::string path) : path_(std::move(path)) {}
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Waits while another process holds the lock; success when held afterwards.
    Status lock();
    // Takes the lock only when nobody holds it.
    bool tryLock();
    // Releases a held lock; the file stays open.
    void unlock();
    bool held() const { return held_; }
    // The file is open and another process holds the lock (probed without waiting).
    bool heldElsewhere() const;
    const std::string& path() const { return path_; }

private:
    Status open();
    std::string path_;
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace platform
