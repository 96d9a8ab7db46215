#include "platform/core/ProcessIdentity.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "platform/core/RunLoop.h"
#include "platform/core/Utf8.h"

namespace platform {

namespace {

// Reads a whole small /proc file relative to `dir`; nullopt on any failure.
std::optional<std::string> readProcFile(int dir, const char* name) {
    int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > (1u << 20)) break;  // /proc records are small; never loop forever
    }
    ::close(fd);
    return text;
}

// readlink into a growing buffer; nullopt on failure or an empty link.
std::optional<std::string> readLink(int dir, const char* name) {
    std::string buffer(4096, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dir, name, buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            break;
        }
        if (buffer.size() >= (1u << 16)) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
    if (buffer.empty()) return std::nullopt;
    return buffer;
}

// The kernel marks an unlinked executable with this suffix. The identity
// names the file the process was started from, so replacing the program on
// disk must not change who the running process is.
std::string withoutDeletedMarker(std::string path) {
    static constexpr std::string_view marker = " (deleted)";
    if (path.size() > marker.size() && std::string_view(path).substr(path.size() - marker.size()) == marker)
        path.resize(path.size() - marker.size());
    return path;
}

template <typename T>
bool parseNumber(std::string_view text, T& out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// Splits the whitespace-separated fields after the command name of /proc/<pid>/stat.
std::vector<std::string_view> statFieldsAfterName(std::string_view stat) {
    std::vector<std::string_view> fields;
    auto close = stat.rfind(')');  // the command name may itself hold ')' and spaces
    if (close == std::string_view::npos) return fields;
    std::string_view rest = stat.substr(close + 1);
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
        std::size_t start = i;
        while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
        if (i > start) fields.push_back(rest.substr(start, i - start));
    }
    return fields;
}

// The value of a "Key:\t..." line of /proc/<pid>/status.
std::optional<std::string_view> statusValue(std::string_view status, std::string_view key) {
    std::size_t pos = 0;
    while (pos < status.size()) {
        std::size_t end = status.find('\n', pos);
        if (end == std::string_view::npos) end = status.size();
        std::string_view line = status.substr(pos, end - pos);
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
            std::string_view value = line.substr(key.size() + 1);
            while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) value.remove_prefix(1);
            return value;
        }
        pos = end + 1;
    }
    return std::nullopt;
}

long clockTicksPerSecond() {
    static const long ticks = [] {
        long t = ::sysconf(_SC_CLK_TCK);
        return t > 0 ? t : 100;
    }();
    return ticks;
}

int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

std::optional<ProcessInfo> processInfo(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    // Every read goes through one directory handle: once the process is gone,
    // reads through it fail, so the fields can never come from two processes
    // that held the pid one after the other.
    std::string dirPath = "/proc/" + std::to_string(pid);
    int dir = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::nullopt;

    auto stat = readProcFile(dir, "stat");
    auto status = stat ? readProcFile(dir, "status") : std::nullopt;
    auto exe = status ? readLink(dir, "exe") : std::nullopt;
    // Read stat again after the others: a process that exited meanwhile is a
    // zombie now or unreadable, and counts as gone.
    auto statAfter = exe ? readProcFile(dir, "stat") : std::nullopt;
    ::close(dir);
    if (!statAfter) return std::nullopt;

    auto fields = statFieldsAfterName(*statAfter);
    // fields[0] is the state (field 3), fields[1] the parent (4), fields[19] the start time (22).
    if (fields.size() < 20) return std::nullopt;
    if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return std::nullopt;

    ProcessInfo info;
    info.pid = pid;
    std::uint64_t startTicks = 0;
    long long parent = 0;
    if (!parseNumber(fields[1], parent) || !parseNumber(fields[19], startTicks)) return std::nullopt;
    info.parentPid = static_cast<pid_t>(parent);
    auto firstFields = statFieldsAfterName(*stat);
    if (firstFields.size() < 20 || firstFields[19] != fields[19]) return std::nullopt;

    // A thread id also has a /proc entry; only the thread group leader is a process.
    auto tgid = statusValue(*status, "Tgid");
    long long tgidValue = 0;
    if (!tgid || !parseNumber(*tgid, tgidValue) || tgidValue != pid) return std::nullopt;

    auto uidLine = statusValue(*status, "Uid");
    if (!uidLine) return std::nullopt;
    std::string_view realUid = uidLine->substr(0, uidLine->find_first_of("\t "));
    unsigned long long uidValue = 0;
    if (!parseNumber(realUid, uidValue)) return std::nullopt;
    info.uid = static_cast<uid_t>(uidValue);

    // Start time in clock ticks since boot: stable for the life of the
    // process, unlike a wall-clock start that moves with the boot time.
    const auto hz = static_cast<std::uint64_t>(clockTicksPerSecond());
    info.startSeconds = startTicks / hz;
    info.startMicroseconds = (startTicks % hz) * 1'000'000u / hz;
    info.path = utf8::repaired(withoutDeletedMarker(std::move(*exe)));
    return info;
}

std::optional<std::string> currentExecutablePath() {
    auto path = readLink(AT_FDCWD, "/proc/self/exe");
    if (!path) return std::nullopt;
    return withoutDeletedMarker(std::move(*path));
}

std::vector<std::string> processArguments() {
    std::vector<std::string> arguments;
    auto text = readProcFile(AT_FDCWD, "/proc/self/cmdline");
    if (!text) return arguments;
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\0', start);
        if (end == std::string::npos) end = text->size();
        arguments.push_back(text->substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

std::optional<std::string> processEnvironmentValue(pid_t pid, const std::string& name) {
    if (pid <= 0 || name.empty()) return std::nullopt;
    auto text = readProcFile(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/environ").c_str());
    if (!text) return std::nullopt;
    const std::string prefix = name + "=";
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\0', start);
        if (end == std::string::npos) end = text->size();
        if (text->compare(start, prefix.size(), prefix) == 0)
            return text->substr(start + prefix.size(), end - start - prefix.size());
        start = end + 1;
    }
    return std::nullopt;
}

Result<ProcessHandle> ProcessHandle::open(const ProcessInfo& expected) {
    if (expected.pid <= 0) return Error("No such process.", ESRCH, "posix");
    int fd = pidfdOpen(expected.pid);
    if (fd < 0) {
        int err = errno;
        return Error(err == ESRCH ? "No such process." : std::string(std::strerror(err)), err, "posix");
    }
    // The handle was opened first, so a match now proves it refers to the
    // expected process and not to a later one with the same pid.
    auto now = processInfo(expected.pid);
    if (!now || !now->sameProcess(expected)) {
        ::close(fd);
        return Error("The process is no longer running.", ESRCH, "posix");
    }
    return ProcessHandle(fd, expected.pid);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : fd_(other.fd_), pid_(other.pid_) {
    other.fd_ = -1;
    other.pid_ = 0;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        pid_ = other.pid_;
        other.fd_ = -1;
        other.pid_ = 0;
    }
    return *this;
}

ProcessHandle::~ProcessHandle() {
    if (fd_ >= 0) ::close(fd_);
}

Status ProcessHandle::signal(int signo) const {
    if (fd_ < 0) return Error("No such process.", ESRCH, "posix");
    if (hasExited()) return Error("No such process.", ESRCH, "posix");
    if (::syscall(SYS_pidfd_send_signal, fd_, signo, nullptr, 0) != 0) {
        int err = errno;
        return Error(err == ESRCH ? "No such process." : std::string(std::strerror(err)), err, "posix");
    }
    return Status::success();
}

bool ProcessHandle::hasExited() const { return waitForExit(Seconds::zero()); }

bool ProcessHandle::waitForExit(Seconds length) const {
    if (fd_ < 0) return true;
    // A pidfd turns readable once the process has exited, zombie or not.
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::max(length, Seconds::zero()));
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(end - Clock::now(), Clock::duration::zero()));
        int rc = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return true;
        return rc > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
}

void visitProcesses(const std::function<bool(const ProcessInfo&)>& visit) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        auto info = processInfo(static_cast<pid_t>(pid));
        if (info && visit(*info)) break;
    }
    ::closedir(proc);
}

std::size_t killProcessesWithEnvironment(const std::string& name, const std::string& value, Seconds deadline) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(deadline);
    const uid_t user = ::getuid();
    const pid_t self = ::getpid();
    std::size_t killed = 0;
    for (;;) {
        std::vector<ProcessHandle> found;
        visitProcesses([&](const ProcessInfo& info) {
            if (info.uid != user || info.pid == self || processEnvironmentValue(info.pid, name) != value) return false;
            if (auto handle = ProcessHandle::open(info); handle && handle->signal(SIGKILL)) found.push_back(std::move(*handle));
            return false;
        });
        killed += found.size();
        // Each is gone before the next look, so no process counts twice.
        for (const auto& handle : found)
            (void)handle.waitForExit(Seconds(std::max(0.0, std::chrono::duration<double>(end - Clock::now()).count())));
        if (found.empty() || Clock::now() >= end) return killed;
    }
}

std::shared_ptr<Timer> ProcessHandle::watchExit(RunLoop& loop, std::function<void()> onExit) const {
    if (fd_ < 0) return nullptr;
    // A pidfd turns readable when its process exits.
    return loop.watchReadableOnce(fd_, std::move(onExit));
}

}  // namespace platform
