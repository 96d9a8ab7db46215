#pragma once
// Process identity read from /proc: pid, real user id, start time and
// executable path. A process that has exited (zombies included) has none, and
// a pid reused by a new process has another start time.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

#include "platform/core/Duration.h"
#include "platform/core/Result.h"

namespace platform {

class RunLoop;
class Timer;

struct ProcessInfo {
    pid_t pid = 0;
    uid_t uid = 0;
    std::uint64_t startSeconds = 0;       // start time since boot, whole seconds
    std::uint64_t startMicroseconds = 0;  // and the microseconds part
    std::string path;                     // executable path (invalid UTF-8 repaired)
    pid_t parentPid = 0;

    bool sameProcess(const ProcessInfo& other) const {
        return pid == other.pid && uid == other.uid && startSeconds == other.startSeconds &&
               startMicroseconds == other.startMicroseconds && path == other.path;
    }
};

// The identity of a live process, or nullopt when it is gone or a zombie.
std::optional<ProcessInfo> processInfo(pid_t pid);

// Absolute path of this process's executable (/proc/self/exe), or nullopt.
std::optional<std::string> currentExecutablePath();

// This process's command line, the program name first (/proc/self/cmdline).
std::vector<std::string> processArguments();

// The value of `name` in the environment a process of this user started
// with (/proc/<pid>/environ), or nullopt when it is unset, the process is
// gone or its environment is not readable.
std::optional<std::string> processEnvironmentValue(pid_t pid, const std::string& name);

// Calls `visit` with each live process in /proc until it returns true.
void visitProcesses(const std::function<bool(const ProcessInfo&)>& visit);

// Kills (SIGKILL) every other process of this user that started with
// `name`=`value` in its environment, then those that one of them started
// meanwhile, until a look finds none or `deadline` has passed; each is
// waited for before the next look. For a world whose programs must not
// outlive it. How many it killed.
std::size_t killProcessesWithEnvironment(const std::string& name, const std::string& value, Seconds deadline);

// A handle that signals exactly the process it was opened on (a pidfd), so a
// reused pid is never signalled.
class ProcessHandle {
public:
    // Opens the process only if it still matches `expected`.
    static Result<ProcessHandle> open(const ProcessInfo& expected);
    ProcessHandle(ProcessHandle&&) noexcept;
    ProcessHandle& operator=(ProcessHandle&&) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ~ProcessHandle();

    Status signal(int signo) const;
    // True when the process has exited (or become a zombie).
    bool hasExited() const;
    // Blocks until it has exited or `length` has passed; hasExited() then.
    bool waitForExit(Seconds length) const;
    // Main thread: runs `onExit` once on `loop` as soon as the process has
    // exited (at once if it has), never for another process that reuses the
    // pid. The handle must outlive the watch, or the watch be cancelled
    // first. Null when the loop cannot watch descriptors.
    std::shared_ptr<Timer> watchExit(RunLoop& loop, std::function<void()> onExit) const;
    pid_t pid() const { return pid_; }

private:
    ProcessHandle(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
    int fd_ = -1;
    pid_t pid_ = 0;
};

}  // namespace platform
