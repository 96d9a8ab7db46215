#include "platform/core/LaunchedProcess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <system_error>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

extern char** environ;

namespace platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;

void ignoreSigpipeOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
    });
}

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);  // never retried on EINTR: the descriptor is gone either way on Linux
        fd = -1;
    }
}

// Moves a descriptor above 2 so that the child's dup2 onto 0 or 1 always
// clears close-on-exec (dup2 of a descriptor onto itself would not).
int aboveStandardDescriptors(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

bool setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

Error posixError(int err, const std::string& what) {
    return Error(what + ": " + std::strerror(err), err, "posix");
}

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        closeFd(read);
        closeFd(write);
    }
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = aboveStandardDescriptors(fds[0]);
        write = aboveStandardDescriptors(fds[1]);
        return read >= 0 && write >= 0;
    }
};

struct Spawned {
    pid_t pid = -1;
    int pidfd = -1;  // -1 when the kernel has no pidfd
    int input = -1;  // our end of the child's standard input
    int output = -1; // our end of the child's standard output
};

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

Result<Spawned> spawnChild(const LaunchOptions& options) {
    const std::string& path = options.executable;
    if (path.empty() || path.front() != '/')
        return Error("cannot launch \"" + path + "\": the program path is not absolute", EINVAL, "posix");
    if (hasNul(path)) return Error("cannot launch: the program path holds a zero byte", EINVAL, "posix");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return posixError(errno, "cannot launch " + path);
    if (!S_ISREG(st.st_mode)) return posixError(EACCES, "cannot launch " + path);
    if (::access(path.c_str(), X_OK) != 0) return posixError(errno, "cannot launch " + path);
    if (options.workingDirectory) {
        if (hasNul(*options.workingDirectory))
            return Error("cannot launch " + path + ": the working folder holds a zero byte", EINVAL, "posix");
        struct stat wd {};
        if (::stat(options.workingDirectory->c_str(), &wd) != 0)
            return posixError(errno, "cannot launch " + path + " in " + *options.workingDirectory);
        if (!S_ISDIR(wd.st_mode)) return posixError(ENOTDIR, "cannot launch " + path + " in " + *options.workingDirectory);
    }

    // Everything the child needs is built before the spawn.
    std::vector<std::string> argStore;
    argStore.reserve(options.arguments.size() + 1);
    argStore.push_back(path);
    for (const auto& a : options.arguments) {
        if (hasNul(a)) return Error("cannot launch " + path + ": an argument holds a zero byte", EINVAL, "posix");
        argStore.push_back(a);
    }
    std::vector<std::string> envStore;
    for (const auto& [key, value] : options.extraEnvironment) {
        if (key.empty() || key.find('=') != std::string::npos || hasNul(key) || hasNul(value))
            return Error("cannot launch " + path + ": invalid environment variable \"" + key + "\"", EINVAL, "posix");
    }
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        std::string key = eq == std::string::npos ? entry : entry.substr(0, eq);
        if (options.extraEnvironment.count(key)) continue;
        envStore.push_back(std::move(entry));
    }
    for (const auto& [key, value] : options.extraEnvironment) envStore.push_back(key + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    Pipe in, out;
    if (options.pipeStandardInput && !in.open()) return posixError(errno, "cannot create a pipe for " + path);
    if (options.captureStandardOutput && !out.open()) return posixError(errno, "cannot create a pipe for " + path);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&actions)) return posixError(rc, "cannot launch " + path);
    if (int rc = posix_spawnattr_init(&attr)) {
        posix_spawn_file_actions_destroy(&actions);
        return posixError(rc, "cannot launch " + path);
    }
    int rc = 0;
    auto step = [&rc](int r) {
        if (rc == 0) rc = r;
    };
    if (options.workingDirectory)
        step(posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str()));
    if (options.pipeStandardInput) step(posix_spawn_file_actions_adddup2(&actions, in.read, 0));
    if (options.captureStandardOutput)
        step(posix_spawn_file_actions_adddup2(&actions, out.write, 1));
    else
        step(posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0));
    if (!options.inheritStandardError) step(posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0));
    // Descriptors other code opened without close-on-exec stay out of the child.
    step(posix_spawn_file_actions_addclosefrom_np(&actions, 3));

    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    step(posix_spawnattr_setsigmask(&attr, &none));
    step(posix_spawnattr_setsigdefault(&attr, &all));  // SIGPIPE ignored here is not ignored there
    step(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    pid_t pid = -1;
    if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return posixError(rc, "cannot launch " + path);

    Spawned s;
    s.pid = pid;
    closeFd(in.read);
    closeFd(out.write);
    s.input = in.write;
    in.write = -1;
    s.output = out.read;
    out.read = -1;
    if (s.input >= 0) setNonBlocking(s.input);
    if (s.output >= 0) setNonBlocking(s.output);
    // Our unreaped child cannot lose its pid yet, so this handle is exact.
    s.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return s;
}

Termination terminationFromStatus(int status) {
    Termination t;
    if (WIFEXITED(status)) {
        t.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        t.signal = WTERMSIG(status);
    }
    return t;
}

// Reaps the child if it has exited. Returns true when it is gone (also when
// someone else already reaped it; the status is then unknown).
bool tryReap(pid_t pid, Termination& out) {
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            out = terminationFromStatus(status);
            return true;
        }
        if (r == 0) return false;
        if (errno == EINTR) continue;
        out = Termination{};
        return true;
    }
}

int sendTo(pid_t pid, int pidfd, int signo) {
    if (pidfd >= 0) {
        if (::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0) == 0) return 0;
        if (errno != ENOSYS) return errno;
    }
    return ::kill(pid, signo) == 0 ? 0 : errno;
}

// Reads what is available without blocking; false at end of file or error.
bool readAvailable(int fd, std::string& into, int maxReads) {
    char buffer[kReadChunk];
    for (int i = 0; i < maxReads; ++i) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) {
            --i;
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

}  // namespace

struct LaunchedProcess::State {
    RunLoop* loop = nullptr;
    LaunchOptions options;

    mutable std::mutex mutex;
    std::condition_variable finished;  // ioFinished became true

    // The owner's callbacks are used while it lives; its destructor moves them here.
    LaunchedProcess* owner = nullptr;
    std::function<void(const std::string&)> onLine;
    std::function<void(const Termination&)> onTermination;

    bool launched = false;
    pid_t pid = 0;
    int pidfd = -1;
    int input = -1;
    int output = -1;
    int wake = -1;
    SteadyClock::time_point launchedAt;

    std::string pending;  // standard-input bytes the pipe has not taken yet
    bool closeInput = false;
    bool inputBroken = false;

    bool reaped = false;
    bool stopRequested = false;  // terminate(), kill() or the time limit
    bool timedOut = false;
    bool ioFinished = false;     // reaped and output read; descriptors closed
    bool delivered = false;      // onTermination ran (or is running)
    Termination termination;

    std::shared_ptr<Timer> limitTimer;
    std::shared_ptr<Timer> killTimer;

    // With the mutex held.
    void wakeLocked() const {
        if (wake < 0) return;
        std::uint64_t one = 1;
        ssize_t ignored = ::write(wake, &one, sizeof one);
        (void)ignored;
    }
    bool signalLocked(int signo) const {
        if (!launched || reaped) return false;
        return sendTo(pid, pidfd, signo) == 0;
    }

    static void runIo(std::shared_ptr<State> state);
    static void deliverLines(const std::shared_ptr<State>& state, const std::vector<std::string>& lines);
    static void deliverTermination(const std::shared_ptr<State>& state);
    static void timeLimitReached(const std::weak_ptr<State>& weak);
};

void LaunchedProcess::State::runIo(std::shared_ptr<State> st) {
    std::string partial;
    bool outputOpen = false;
    bool exited = false;
    int pidfd = -1, output = -1, wake = -1;
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        outputOpen = st->output >= 0;
        pidfd = st->pidfd;
        output = st->output;
        wake = st->wake;
    }

    auto postLines = [&st](std::vector<std::string> lines) {
        if (lines.empty()) return;
        st->loop->post([st, lines = std::move(lines)] { deliverLines(st, lines); });
    };
    auto splitLines = [&partial]() {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (;;) {
            auto nl = partial.find('\n', start);
            if (nl == std::string::npos) break;
            lines.emplace_back(partial, start, nl - start);
            start = nl + 1;
        }
        partial.erase(0, start);
        return lines;
    };
    auto readOutput = [&](int maxReads) {
        bool open = readAvailable(output, partial, maxReads);
        auto lines = splitLines();
        if (!open) {
            if (!partial.empty()) lines.push_back(std::move(partial));
            partial.clear();
            outputOpen = false;
        }
        postLines(std::move(lines));
    };

    for (;;) {
        pollfd fds[4];
        int count = 0;
        int inputIndex = -1, outputIndex = -1, pidIndex = -1;
        bool stopAtExit = false;
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            if (st->input >= 0 && (st->inputBroken || exited || (st->closeInput && st->pending.empty()))) {
                closeFd(st->input);
                st->pending.clear();
            }
            stopAtExit = st->stopRequested;
            fds[count++] = pollfd{wake, POLLIN, 0};
            if (outputOpen) {
                outputIndex = count;
                fds[count++] = pollfd{output, POLLIN, 0};
            }
            if (st->input >= 0 && !st->pending.empty()) {
                inputIndex = count;
                fds[count++] = pollfd{st->input, POLLOUT, 0};
            }
        }
        if (exited && outputOpen && stopAtExit) {
            // The child was asked to end: whatever it left in the pipe is its
            // last output, even if a descendant still holds the pipe open.
            readOutput(64);
            if (!partial.empty()) postLines({std::move(partial)});
            partial.clear();
            outputOpen = false;
        }
        if (exited && !outputOpen) break;
        if (!exited && pidfd >= 0) {
            pidIndex = count;
            fds[count++] = pollfd{pidfd, POLLIN, 0};
        }
        // Without a pidfd the exit is noticed by polling waitpid.
        int timeout = (!exited && pidfd < 0) ? 20 : -1;
        int rc = ::poll(fds, static_cast<nfds_t>(count), timeout);
        if (rc < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // Cannot wait on the descriptors any more: give up the output and
            // wait for the exit alone, so the termination still arrives.
            outputOpen = false;
            if (!exited) {
                int status = 0;
                pid_t r;
                do r = ::waitpid(st->pid, &status, 0);
                while (r < 0 && errno == EINTR);
                std::lock_guard<std::mutex> lock(st->mutex);
                st->termination = r == st->pid ? terminationFromStatus(status) : Termination{};
                st->reaped = true;
                exited = true;
            }
            continue;
        }
        if (fds[0].revents) {
            std::uint64_t value;
            ssize_t ignored = ::read(wake, &value, sizeof value);
            (void)ignored;
        }
        if (outputIndex >= 0 && fds[outputIndex].revents) readOutput(16);
        if (inputIndex >= 0 && fds[inputIndex].revents) {
            std::lock_guard<std::mutex> lock(st->mutex);
            if (fds[inputIndex].revents & (POLLERR | POLLNVAL)) {
                st->inputBroken = true;
            } else {
                while (st->input >= 0 && !st->pending.empty()) {
                    ssize_t n = ::write(st->input, st->pending.data(), st->pending.size());
                    if (n > 0) {
                        st->pending.erase(0, static_cast<std::size_t>(n));
                        continue;
                    }
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    st->inputBroken = true;
                    break;
                }
            }
        }
        if (!exited && (pidfd < 0 || (pidIndex >= 0 && fds[pidIndex].revents))) {
            std::lock_guard<std::mutex> lock(st->mutex);
            Termination t;
            if (tryReap(st->pid, t)) {
                st->termination = t;
                st->reaped = true;
                exited = true;
            }
        }
    }

    {
        std::lock_guard<std::mutex> lock(st->mutex);
        closeFd(st->input);
        closeFd(st->output);
        closeFd(st->pidfd);
        closeFd(st->wake);
        st->pending.clear();
        st->termination.timedOut = st->timedOut;
    }
    // Posted before waitUntilExit() returns, so a run loop turned after it
    // always delivers the termination.
    st->loop->post([st] { deliverTermination(st); });
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        st->ioFinished = true;
    }
    st->finished.notify_all();
}

void LaunchedProcess::State::deliverLines(const std::shared_ptr<State>& st, const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        std::function<void(const std::string&)> callback;
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            if (st->delivered) return;
            callback = st->owner ? st->owner->onLine : st->onLine;
        }
        if (callback) callback(line);
    }
}

void LaunchedProcess::State::deliverTermination(const std::shared_ptr<State>& st) {
    std::function<void(const Termination&)> callback;
    std::shared_ptr<Timer> limit, kill;
    Termination termination;
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (st->delivered) return;
        st->delivered = true;
        callback = st->owner ? st->owner->onTermination : st->onTermination;
        limit = std::move(st->limitTimer);
        kill = std::move(st->killTimer);
        termination = st->termination;
    }
    if (limit) limit->cancel();
    if (kill) kill->cancel();
    if (callback) callback(termination);
    // Release the callbacks so that ones holding this process free it. They
    // are destroyed outside the lock: their captures may own the process.
    std::function<void(const std::string&)> a, c;
    std::function<void(const Termination&)> b, d;
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        a = std::move(st->onLine);
        b = std::move(st->onTermination);
        if (st->owner) {
            c = std::move(st->owner->onLine);
            d = std::move(st->owner->onTermination);
            st->owner->onLine = nullptr;
            st->owner->onTermination = nullptr;
        }
        st->onLine = nullptr;
        st->onTermination = nullptr;
    }
}

void LaunchedProcess::State::timeLimitReached(const std::weak_ptr<State>& weak) {
    auto st = weak.lock();
    if (!st) return;
    double grace = 0;
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (st->ioFinished || st->delivered) return;
        // After the child's own exit the limit still ends the wait for a
        // descendant that holds the output open.
        st->stopRequested = true;
        st->wakeLocked();
        if (st->reaped) return;
        st->timedOut = true;
        st->signalLocked(SIGTERM);
        grace = st->options.killGrace;
    }
    if (!(grace >= 0)) grace = 0;
    auto timer = st->loop->scheduleOnce(grace, [weak] {
        auto s = weak.lock();
        if (!s) return;
        std::lock_guard<std::mutex> lock(s->mutex);
        s->signalLocked(SIGKILL);
    });
    std::lock_guard<std::mutex> lock(st->mutex);
    if (st->delivered)
        timer->cancel();
    else
        st->killTimer = std::move(timer);
}

std::shared_ptr<LaunchedProcess> LaunchedProcess::create(System& system, LaunchOptions options) {
    return std::shared_ptr<LaunchedProcess>(new LaunchedProcess(system, std::move(options)));
}

LaunchedProcess::LaunchedProcess(System& system, LaunchOptions options) : state_(std::make_shared<State>()) {
    state_->loop = &system.mainRunLoop();
    state_->options = std::move(options);
    state_->owner = this;
}

LaunchedProcess::~LaunchedProcess() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->delivered) {
        state_->onLine = std::move(onLine);
        state_->onTermination = std::move(onTermination);
    }
    state_->owner = nullptr;
    // Nobody can write any more: let the child see the end of its input.
    state_->closeInput = true;
    state_->wakeLocked();
}

Status LaunchedProcess::launch() {
    ignoreSigpipeOnce();
    auto& st = *state_;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (st.launched) return Error("the process was already launched", EALREADY, "posix");
    }
    auto spawned = spawnChild(st.options);
    if (!spawned) return spawned.error();
    Spawned s = spawned.value();

    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int err = errno;
        sendTo(s.pid, s.pidfd, SIGKILL);
        int status;
        while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
        }
        closeFd(s.input);
        closeFd(s.output);
        closeFd(s.pidfd);
        return posixError(err, "cannot watch " + st.options.executable);
    }
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.launched = true;
        st.pid = s.pid;
        st.pidfd = s.pidfd;
        st.input = s.input;
        st.output = s.output;
        st.wake = wake;
        st.launchedAt = SteadyClock::now();
    }
    if (st.options.timeLimit) {
        std::weak_ptr<State> weak = state_;
        auto timer = st.loop->scheduleOnce(*st.options.timeLimit, [weak] { State::timeLimitReached(weak); });
        std::lock_guard<std::mutex> lock(st.mutex);
        st.limitTimer = std::move(timer);
    }
    try {
        std::thread([state = state_] {
            pthread_setname_np(pthread_self(), "launched-proc");
            State::runIo(state);
        }).detach();
    } catch (const std::system_error& e) {
        std::shared_ptr<Timer> timer;
        {
            std::lock_guard<std::mutex> lock(st.mutex);
            sendTo(st.pid, st.pidfd, SIGKILL);
            int status;
            while (::waitpid(st.pid, &status, 0) < 0 && errno == EINTR) {
            }
            st.reaped = true;
            st.ioFinished = true;
            st.delivered = true;  // the callbacks never run for a failed launch
            closeFd(st.input);
            closeFd(st.output);
            closeFd(st.pidfd);
            closeFd(st.wake);
            timer = std::move(st.limitTimer);
        }
        if (timer) timer->cancel();
        return Error(std::string("cannot start the output reader: ") + e.what(), e.code().value(), "posix");
    }
    return Status::success();
}

bool LaunchedProcess::write(const std::string& bytes) {
    auto& st = *state_;
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!st.launched || st.input < 0 || st.closeInput || st.inputBroken) return false;
    if (bytes.empty()) return true;
    std::size_t done = 0;
    if (st.pending.empty()) {
        while (done < bytes.size()) {
            ssize_t n = ::write(st.input, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            st.inputBroken = true;  // EPIPE: the child closed its input
            st.wakeLocked();
            return false;
        }
    }
    if (done < bytes.size()) {
        st.pending.append(bytes, done, std::string::npos);
        st.wakeLocked();
    }
    return true;
}

void LaunchedProcess::closeStandardInput() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closeInput = true;
    state_->wakeLocked();
}

void LaunchedProcess::terminate() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->launched || state_->ioFinished) return;
    state_->stopRequested = true;
    state_->signalLocked(SIGTERM);
    state_->wakeLocked();
}

void LaunchedProcess::kill() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->launched || state_->ioFinished) return;
    state_->stopRequested = true;
    state_->signalLocked(SIGKILL);
    state_->wakeLocked();
}

bool LaunchedProcess::isRunning() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->launched && !state_->reaped;
}

pid_t LaunchedProcess::pid() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->pid;
}

Termination LaunchedProcess::waitUntilExit() {
    auto& st = *state_;
    std::unique_lock<std::mutex> lock(st.mutex);
    if (!st.launched) return Termination{};
    std::optional<SteadyClock::time_point> termAt, killAt;
    if (st.options.timeLimit) {
        double limit = std::isfinite(*st.options.timeLimit) ? std::max(0.0, *st.options.timeLimit) : 0.0;
        double grace = st.options.killGrace >= 0 ? st.options.killGrace : 0.0;
        termAt = st.launchedAt + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(limit));
        killAt = *termAt + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(grace));
    }
    bool termSent = false;
    while (!st.ioFinished) {
        if (!termAt) {
            st.finished.wait(lock);
            continue;
        }
        auto now = SteadyClock::now();
        if (!termSent && now >= *termAt) {
            termSent = true;
            st.stopRequested = true;
            st.wakeLocked();
            if (!st.reaped) {
                st.timedOut = true;
                st.signalLocked(SIGTERM);
            }
        }
        if (termSent && now >= *killAt) {
            st.signalLocked(SIGKILL);
            st.finished.wait(lock);  // killed: the exit follows
            continue;
        }
        st.finished.wait_until(lock, termSent ? *killAt : *termAt);
    }
    return st.termination;
}

Result<CompletedProcess> runProcess(const LaunchOptions& options, const std::string& standardInput) {
    ignoreSigpipeOnce();
    auto spawned = spawnChild(options);
    if (!spawned) return spawned.error();
    Spawned s = spawned.value();

    CompletedProcess result;
    std::size_t written = 0;
    bool exited = false, stopRequested = false, timedOut = false, killSent = false;
    std::optional<SteadyClock::time_point> termAt, killAt;
    if (options.timeLimit) {
        double limit = std::isfinite(*options.timeLimit) ? std::max(0.0, *options.timeLimit) : 0.0;
        double grace = options.killGrace >= 0 ? options.killGrace : 0.0;
        termAt = SteadyClock::now() +
                 std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(limit));
        killAt = *termAt + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(grace));
    }
    if (s.input >= 0 && standardInput.empty()) closeFd(s.input);

    for (;;) {
        if (exited && s.output >= 0 && stopRequested) {
            readAvailable(s.output, result.standardOutput, 64);
            closeFd(s.output);
        }
        if (exited && s.output < 0) break;
        if (exited) closeFd(s.input);

        auto now = SteadyClock::now();
        if (termAt && !stopRequested && now >= *termAt) {
            stopRequested = true;  // also ends the wait for a descendant holding the output
            if (!exited) {
                timedOut = true;
                sendTo(s.pid, s.pidfd, SIGTERM);
            }
            continue;
        }
        if (!exited && killAt && stopRequested && !killSent && now >= *killAt) {
            killSent = true;
            sendTo(s.pid, s.pidfd, SIGKILL);
        }

        pollfd fds[3];
        int count = 0, outIndex = -1, inIndex = -1, pidIndex = -1;
        if (s.output >= 0) {
            outIndex = count;
            fds[count++] = pollfd{s.output, POLLIN, 0};
        }
        if (s.input >= 0) {
            inIndex = count;
            fds[count++] = pollfd{s.input, POLLOUT, 0};
        }
        if (!exited && s.pidfd >= 0) {
            pidIndex = count;
            fds[count++] = pollfd{s.pidfd, POLLIN, 0};
        }
        int timeout = -1;
        if (!exited && s.pidfd < 0) timeout = 20;
        if (termAt && !killSent && !(exited && stopRequested)) {
            auto next = stopRequested ? *killAt : *termAt;
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
            long long bounded = std::max<long long>(0, ms);
            if (timeout < 0 || bounded < timeout) timeout = static_cast<int>(std::min<long long>(bounded, 1 << 30));
        }
        int rc = ::poll(fds, static_cast<nfds_t>(count), timeout);
        if (rc < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            closeFd(s.output);
            closeFd(s.input);
            if (!exited) {
                int status = 0;
                pid_t r;
                do r = ::waitpid(s.pid, &status, 0);
                while (r < 0 && errno == EINTR);
                result.termination = r == s.pid ? terminationFromStatus(status) : Termination{};
                exited = true;
            }
            continue;
        }
        if (outIndex >= 0 && fds[outIndex].revents) {
            if (!readAvailable(s.output, result.standardOutput, 16)) closeFd(s.output);
        }
        if (inIndex >= 0 && fds[inIndex].revents) {
            if (fds[inIndex].revents & (POLLERR | POLLNVAL)) {
                closeFd(s.input);
            } else {
                while (written < standardInput.size()) {
                    ssize_t n = ::write(s.input, standardInput.data() + written, standardInput.size() - written);
                    if (n > 0) {
                        written += static_cast<std::size_t>(n);
                        continue;
                    }
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    written = standardInput.size();  // broken pipe: the child stopped reading
                }
                if (written >= standardInput.size()) closeFd(s.input);
            }
        }
        if (!exited && (s.pidfd < 0 || (pidIndex >= 0 && fds[pidIndex].revents))) {
            if (tryReap(s.pid, result.termination)) exited = true;
        }
    }
    closeFd(s.input);
    closeFd(s.pidfd);
    result.termination.timedOut = timedOut;
    return result;
}

}  // namespace platform
