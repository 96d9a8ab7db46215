#pragma once
// The user-wide scaling lock ("vistrel-scaling.lock", an advisory whole-file
// lock shared by every worker process of the user) and the healthy-layout
// record ("vistrel-healthy.json"), both in the per-user temporary folder.
#include <functional>
#include <optional>
#include <string>

#include "platform/core/FileLock.h"
#include "resolution-worker/WorkerEnvironment.h"
#include "resolution-worker/WorkerJson.h"

namespace brannock {

class ScalingLock {
public:
    explicit ScalingLock(std::string path) : lock_(std::move(path)) {}
    ScalingLock(const ScalingLock&) = delete;
    ScalingLock& operator=(const ScalingLock&) = delete;

    // Blocks while another process holds the lock. True when held afterwards.
    // A lock file of another user, or one that is not a regular file, fails.
    bool take();
    // Releases a held lock (the file stays open); always calls onRelease, so a
    // session's heartbeat clock never counts time spent holding the lock.
    void release();
    // True only when this process does not hold the lock, has the file open,
    // and another process holds it.
    bool busy() const;
    // Non-blocking attempt (the portrait companion refuses at once when busy).
    bool tryTake();
    bool held() const { return lock_.held(); }

    std::function<void()> onRelease;

private:
    platform::FileLock lock_;
};

// The healthy-layout record of `path`.
class HealthFile {
public:
    HealthFile(std::string path, const DisplayQueries& queries) : path_(std::move(path)), queries_(queries) {}
    // Does nothing for an empty layout or one that fails mirrorsOwned.
    void write(const Json& layout) const;
    std::optional<Json> read() const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    const DisplayQueries& queries_;
};

}  // namespace brannock
