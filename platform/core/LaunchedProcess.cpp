/*
 * Launches child programs with posix_spawn and, for those it watches, runs an I/O thread that
 * feeds their input, reads their output and reaps them. Public calls and that thread meet in a
 * mutex-guarded State: a call changes flags or queued bytes there and writes to an eventfd, which
 * makes the thread's poll return and look again. With a run loop, the thread posts lines and then
 * the termination to the loop, where the callbacks run; a synchronous run collects the text in the
 * State while the caller sits in wait(). Until a launch has succeeded, writing and signalling are
 * refused and waiting returns an empty Termination. Separate helpers run a function in a forked
 * copy of this process, start a detached program, and search PATH.
 */
#include "platform/core/LaunchedProcess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string_view>
#include <system_error>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/core/Duration.h"
#include "platform/core/LineSplitter.h"
#include "platform/core/Posix.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

extern char** environ;

namespace platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Sets how much one call of readAvailable may take: 16 reads in a normal round make at most 1 MiB
// per stream, the 64 reads of the final drain at most 4 MiB.
constexpr std::size_t kReadChunk = 64 * 1024;

// Changes the signal for the whole process. Once it is ignored, writing to a pipe whose reader has
// gone fails with EPIPE instead of ending this process, and write() and runIo turn that failure
// into inputBroken.
void ignoreSigpipeOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
    });
}

// Moves a descriptor above 2 so that the child's dup2 onto 0 or 1 always
// clears close-on-exec (dup2 of a descriptor onto itself would not).
int aboveStandardDescriptors(int fd) {
    if (fd < 0 || fd > 2) return fd;
    // F_DUPFD_CLOEXEC picks the lowest free number from 3 up. If our standard output was closed, a
    // new pipe end may come back as 1 and is moved to, say, 5.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // close() may overwrite errno, and the caller reports the errno left by fcntl.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

// Adds to the flags already set. The flag belongs to one end of a pipe, so making our end
// non-blocking leaves the child's end blocking, as ordinary programs expect.
bool setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Owns both ends until spawnChild takes one out and puts -1 in its place. The destructor closes
// what is left, so the early returns in spawnChild need no clean-up of their own for pipes.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        closeFd(read);
        closeFd(write);
    }
    // Both ends are close-on-exec, so a child started by another thread at the same moment does
    // not inherit them. If one end cannot be moved, the destructor still closes the other.
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = aboveStandardDescriptors(fds[0]);
        write = aboveStandardDescriptors(fds[1]);
        return read >= 0 && write >= 0;
    }
};

// Plain numbers without a destructor: whoever receives them must close the descriptors and reap
// the pid, as the abandon step in start() and the thread in launchDetached do.
struct Spawned {
    pid_t pid = -1;
    int pidfd = -1;  // -1 when the kernel has no pidfd
    int input = -1;  // our end of the child's standard input
    int output = -1; // our end of the child's standard output
    int errors = -1; // our end of the child's standard error, when captured
};

// A std::string can hold zero bytes, but the C calls stop at the first one: "/bin/ls" followed by
// a zero byte and "x" would quietly run /bin/ls.
bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Checks the options first, so that a bad path or folder gives a precise message before any
// descriptor is opened; posix_spawn still reports what changes after the checks. On success the
// caller gets our pipe ends, non-blocking, with -1 for a stream that has no pipe.
Result<Spawned> spawnChild(const LaunchOptions& options) {
    const std::string& path = options.executable;
    // The child changes folder before it runs the program, so a relative path would be checked
    // here against our folder and then looked up against the child's.
    if (path.empty() || path.front() != '/')
        return Error("cannot launch \"" + path + "\": the program path is not absolute", EINVAL, "posix");
    if (hasNul(path)) return Error("cannot launch: the program path holds a zero byte", EINVAL, "posix");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return posixError(errno, "cannot launch " + path);
    // A folder one may search passes the X_OK test below, so anything but a regular file is turned
    // away here.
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
    // A '=' in a key would move the border between name and value: key "A=B" with value "C"
    // becomes "A=B=C", which the child reads as A set to "B=C".
    for (const auto& [key, value] : options.extraEnvironment) {
        if (key.empty() || key.find('=') != std::string::npos || hasNul(key) || hasNul(value))
            return Error("cannot launch " + path + ": invalid environment variable \"" + key + "\"", EINVAL, "posix");
    }
    // Inherited entries come first, without those the options replace, so a replaced name has one
    // value in the child. With PATH=/bin inherited and PATH=/opt given, the child sees PATH=/opt
    // alone.
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        std::string key = eq == std::string::npos ? entry : entry.substr(0, eq);
        if (options.extraEnvironment.count(key)) continue;
        envStore.push_back(std::move(entry));
    }
    for (const auto& [key, value] : options.extraEnvironment) envStore.push_back(key + "=" + value);
    std::vector<char*> argv, envp;
    // Pointers are taken only now that both stores have stopped growing. A later push_back could
    // move the strings, and short ones keep their characters inside the string object, so pointers
    // taken earlier would dangle. Both arrays end with the null pointer exec looks for.
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    Pipe in, out, err;
    if (options.pipeStandardInput && !in.open()) return posixError(errno, "cannot create a pipe for " + path);
    if (options.captureStandardOutput && !out.open()) return posixError(errno, "cannot create a pipe for " + path);
    if (options.captureStandardError && !err.open()) return posixError(errno, "cannot create a pipe for " + path);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&actions)) return posixError(rc, "cannot launch " + path);
    if (int rc = posix_spawnattr_init(&attr)) {
        posix_spawn_file_actions_destroy(&actions);
        return posixError(rc, "cannot launch " + path);
    }
    int rc = 0;
    // The posix_spawn helpers return an error number and do not set errno. The first failure is
    // kept, later results cannot replace it, and the launch is given up once all settings are
    // made.
    auto step = [&rc](int r) {
        if (rc == 0) rc = r;
    };
    // The child carries out these actions in the order they are added. Closing everything from 3
    // up therefore has to stay last: the descriptors copied onto 0, 1 and 2 are themselves at 3 or
    // above.
    if (options.workingDirectory)
        step(posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str()));
    // Without a pipe nothing is done to descriptor 0 and the child shares our standard input,
    // unlike an uncaptured standard output, which goes to /dev/null.
    if (options.pipeStandardInput) step(posix_spawn_file_actions_adddup2(&actions, in.read, 0));
    if (options.captureStandardOutput)
        step(posix_spawn_file_actions_adddup2(&actions, out.write, 1));
    else
        step(posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0));
    // The first match wins: a captured pipe, then a given descriptor above 2, then our own
    // standard error when it is inherited or named as 2, and /dev/null otherwise.
    if (options.captureStandardError)
        step(posix_spawn_file_actions_adddup2(&actions, err.write, 2));
    else if (options.standardErrorDescriptor > 2)
        step(posix_spawn_file_actions_adddup2(&actions, options.standardErrorDescriptor, 2));
    else if (!options.inheritStandardError && options.standardErrorDescriptor != 2)
        step(posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0));
    // Descriptors other code opened without close-on-exec stay out of the child.
    step(posix_spawn_file_actions_addclosefrom_np(&actions, 3));

    // Blocked and ignored signals survive an exec. Without the empty mask, a SIGTERM blocked in
    // the launching thread would stay blocked in the child, and terminate() would have no effect
    // on it.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    step(posix_spawnattr_setsigmask(&attr, &none));
    step(posix_spawnattr_setsigdefault(&attr, &all));  // SIGPIPE ignored here is not ignored there
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // In a session of its own the child has no controlling terminal, so a Ctrl-C typed at ours is
    // not sent to it.
    if (options.newSession) flags |= POSIX_SPAWN_SETSID;
    step(posix_spawnattr_setflags(&attr, flags));

    pid_t pid = -1;
    if (rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        return posixError(rc, "cannot prepare the launch of " + path);
    }
    rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return posixError(rc, "cannot launch " + path);

    Spawned s;
    s.pid = pid;
    // Our copies of the child's ends must go. While we held out.write, reading out.read would
    // never reach end of file; while we held in.read, writing to a child that has gone would not
    // fail. The ends we keep move into the result, and the -1 stops the Pipe destructor from
    // closing them.
    closeFd(in.read);
    closeFd(out.write);
    closeFd(err.write);
    s.input = in.write;
    in.write = -1;
    s.output = out.read;
    out.read = -1;
    s.errors = err.read;
    err.read = -1;
    // The I/O thread serves several descriptors at once, and write() works with the mutex held, so
    // neither may get stuck on one pipe.
    if (s.input >= 0) setNonBlocking(s.input);
    if (s.output >= 0) setNonBlocking(s.output);
    if (s.errors >= 0) setNonBlocking(s.errors);
    // Our unreaped child cannot lose its pid yet, so this handle is exact.
    s.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return s;
}

// Sets one of the two fields: a child that calls exit(3) gives exitCode 3, one ended by SIGKILL
// gives signal 9.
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
        // With WNOHANG, 0 means the child has not exited yet.
        if (r == 0) return false;
        if (errno == EINTR) continue;
        out = Termination{};
        return true;
    }
}

// Returns 0 or an errno value. A pidfd stands for this very process even if its number is given
// out again. Plain kill() is the fallback when there is no pidfd or the kernel lacks the call, and
// it is exact only while the child is unreaped.
int sendTo(pid_t pid, int pidfd, int signo) {
    if (pidfd >= 0) {
        if (::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0) == 0) return 0;
        if (errno != ENOSYS) return errno;
    }
    return ::kill(pid, signo) == 0 ? 0 : errno;
}

// Reads what is available without blocking into the splitter; false at end
// of file or error.
bool readAvailable(int fd, LineSplitter& into, int maxReads) {
    char buffer[kReadChunk];
    // The limit gives the other descriptors their turn when a child writes without pause. Using up
    // all reads returns true, because more may be waiting.
    for (int i = 0; i < maxReads; ++i) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(std::string_view(buffer, static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) {
            // An interrupted read brought nothing, so it does not count against the limit.
            --i;
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

SteadyClock::duration secondsDuration(Seconds length) {
    // Written as a negation so that NaN, which fails every comparison, also becomes zero. The cap
    // of 1e9 seconds, about 31 years, keeps the cast in range: 64 bits of nanoseconds end near
    // 9.2e9 seconds.
    if (!(length > Seconds::zero())) return SteadyClock::duration::zero();
    return std::chrono::duration_cast<SteadyClock::duration>(std::min(length, Seconds(1e9)));
}

// How long a synchronous run lets the caller's pump turn between looks at the child.
constexpr Seconds kPumpSlice{0.01};

}  // namespace

// One child and its pipes. The I/O thread (runIo) is the only reader of the
// output and the only reaper; the other members are shared under the mutex.
struct LaunchedProcess::State {
    // Null for a synchronous run: output is collected here and nothing is posted.
    RunLoop* loop = nullptr;
    // The I/O thread posts through this: the process can outlive the loop
    // at exit, and its last lines are then dropped.
    std::shared_ptr<RunLoopPoster> poster;
    // Filled in before start() and left alone afterwards, which is why runIo may read it without
    // the mutex.
    LaunchOptions options;

    mutable std::mutex mutex;
    std::condition_variable finished;  // ioFinished became true

    // The owner's callbacks are used while it lives; its destructor moves them here.
    LaunchedProcess* owner = nullptr;
    std::function<void(const std::string&)> onLine;
    std::function<void(const std::string&)> onErrorLine;
    std::function<void(const Termination&)> onTermination;

    // Set once the I/O thread exists. A failed start leaves it false, so launching may be tried
    // again.
    bool launched = false;
    pid_t pid = 0;
    int pidfd = -1;
    int input = -1;
    int output = -1;
    int errors = -1;
    // An eventfd that runIo includes in every poll. A change made here by another thread goes
    // unnoticed until something is written to it.
    int wake = -1;
    // The time limit in wait() counts from this moment, not from the call to wait().
    SteadyClock::time_point launchedAt;

    std::string pending;  // standard-input bytes the pipe has not taken yet
    bool closeInput = false;
    // The child's end is gone or a write failed. write() then refuses further bytes, and runIo
    // closes our end.
    bool inputBroken = false;

    // Once this is true the system may give the pid to an unrelated process, so signalLocked stops
    // sending.
    bool reaped = false;
    bool stopRequested = false;  // terminate(), kill() or the time limit
    bool timedOut = false;
    bool garbled = false;        // an over-long line, or collected output past its cap
    bool ioFinished = false;     // reaped and output read; descriptors closed
    bool delivered = false;      // onTermination ran (or is running)
    Termination termination;
    std::string collected;       // synchronous run: standard output
    std::string collectedErrors; // synchronous run: standard error, when captured

    // Used with a run loop only: the first sends the limit's signal, the second the SIGKILL after
    // the grace period. They are kept so that deliverTermination can cancel them.
    std::shared_ptr<Timer> limitTimer;
    std::shared_ptr<Timer> killTimer;

    // The I/O thread, joined before the termination is delivered (it has
    // nothing left to do but return) or when the state goes, so no thread of
    // a finished child is still ending while its owner moves on or the
    // program exits (a leak check at exit trips over a thread that is ending).
    std::thread io;
    ~State() {
        if (!io.joinable()) return;
        if (io.get_id() == std::this_thread::get_id()) io.detach();  // its last reference was its own
        else io.join();
    }
    void joinIo() {
        if (io.joinable() && io.get_id() != std::this_thread::get_id()) io.join();
    }

    // With the mutex held.
    void wakeLocked() const {
        if (wake < 0) return;
        // Writes add to the eventfd's counter, so several wake-ups before the thread looks merge
        // into one. The result can be ignored: if the counter is full the descriptor is readable
        // already.
        std::uint64_t one = 1;
        ssize_t ignored = ::write(wake, &one, sizeof one);
        (void)ignored;
    }
    // False before the launch, after the child was reaped, or when the system refused the signal.
    bool signalLocked(int signo) const {
        if (!launched || reaped) return false;
        return sendTo(pid, pidfd, signo) == 0;
    }
    // A child can catch SIGTERM and end in its own way, so a grace period follows it; SIGKILL
    // cannot be caught and needs none.
    int limitSignal() const { return options.terminateFirst ? SIGTERM : SIGKILL; }

    // Spawns the child and starts the I/O thread.
    static Status start(const std::shared_ptr<State>& state);
    // Blocks until the output is read and the child reaped, applying the time
    // limit in real time; `pump` (may be empty) turns the caller's loop meanwhile.
    Termination wait(const std::function<void(Seconds)>& pump);

    static void runIo(std::shared_ptr<State> state);
    static void emitLines(const std::shared_ptr<State>& state, std::vector<std::string> lines, bool lastUnterminated,
                          bool errors);
    static void deliverLines(const std::shared_ptr<State>& state, const std::vector<std::string>& lines, bool errors);
    static void deliverTermination(const std::shared_ptr<State>& state);
    static void timeLimitReached(const std::weak_ptr<State>& weak);
};

// With a loop the lines travel in a task that also keeps the State alive until it has run.
// Otherwise they are joined again, each with its newline except an unfinished last one: "a",
// newline, "b" comes in as two lines with lastUnterminated set and is stored without a newline
// after b.
void LaunchedProcess::State::emitLines(const std::shared_ptr<State>& st, std::vector<std::string> lines,
                                       bool lastUnterminated, bool errors) {
    if (lines.empty()) return;
    if (st->loop) {
        st->poster->post([st, lines = std::move(lines), errors] { deliverLines(st, lines, errors); });
        return;
    }
    std::lock_guard<std::mutex> lock(st->mutex);
    std::string& into = errors ? st->collectedErrors : st->collected;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool terminated = !(lastUnterminated && i + 1 == lines.size());
        const std::size_t size = lines[i].size() + (terminated ? 1 : 0);
        // A line is taken whole or not at all, newline included. With a cap of 10 and 8 bytes
        // stored, "a" needs 2 and just fits, while "ab" needs 3 and is left out.
        if (into.size() + size > st->options.maxOutputLength) {
            if (!errors) st->garbled = true;  // diagnostics past the cap are only cut short
            continue;
        }
        into += lines[i];
        if (terminated) into += '\n';
    }
}

// Runs on the I/O thread until the child is reaped and both streams are closed. An exit alone does
// not end it, since a descendant may hold a pipe open and still write. Each round closes the input
// if it is due, builds the poll set, waits, and then handles output, input and exit in that order.
void LaunchedProcess::State::runIo(std::shared_ptr<State> st) {
    // Standard output, and standard error when it is captured: each read into
    // its own splitter, over-long lines counted as garbled output only on the first.
    struct Stream {
        int fd = -1;
        bool open = false;
        bool errors = false;
        LineSplitter splitter;
        explicit Stream(std::size_t maxLine) : splitter(maxLine) {}
    };
    Stream streams[2] = {Stream(st->options.maxLineLength), Stream(st->options.maxLineLength)};
    bool exited = false;
    int pidfd = -1, wake = -1;
    {
        // Copies are enough: from here on this thread alone closes these four descriptors, after
        // its loop, so they stay valid outside the lock.
        std::lock_guard<std::mutex> lock(st->mutex);
        streams[0].fd = st->output;
        streams[1].fd = st->errors;
        streams[1].errors = true;
        pidfd = st->pidfd;
        wake = st->wake;
    }
    for (Stream& stream : streams) stream.open = stream.fd >= 0;
    const bool endsAtExit = st->options.outputEndsAtExit;

    // Hands on every complete line; at the end also the unfinished last one.
    auto flush = [&](Stream& stream, bool atEnd) {
        std::vector<std::string> lines;
        for (std::string line; stream.splitter.next(line);) lines.push_back(std::move(line));
        bool unterminated = false;
        if (atEnd) {
            std::string last;
            if (stream.splitter.finish(last)) {
                lines.push_back(std::move(last));
                unterminated = true;
            }
        }
        if (!stream.errors && stream.splitter.overlongLines() > 0) {
            std::lock_guard<std::mutex> lock(st->mutex);
            st->garbled = true;
        }
        // emitLines may lock the mutex itself, so flush must be called without holding it.
        emitLines(st, std::move(lines), unterminated, stream.errors);
    };
    auto readStream = [&](Stream& stream, int maxReads) {
        // End of file or a read error closes the stream, and the flush that follows then also
        // hands on text after the last newline.
        if (!readAvailable(stream.fd, stream.splitter, maxReads)) stream.open = false;
        flush(stream, !stream.open);
    };
    auto anyOpen = [&] { return streams[0].open || streams[1].open; };

    for (;;) {
        // Room for the wake descriptor, two outputs, the input and the pidfd. Wake takes slot 0 in
        // every round; the others are optional and remember their slot, with -1 for absent.
        pollfd fds[5];
        int count = 0;
        int inputIndex = -1, pidIndex = -1;
        int streamIndex[2] = {-1, -1};
        bool stopAtExit = false;
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            // A requested close waits until the queue is empty, so the child reads all bytes
            // accepted before it sees end of file. After a broken pipe or the child's exit nobody
            // will read them, and they are dropped.
            if (st->input >= 0 && (st->inputBroken || exited || (st->closeInput && st->pending.empty()))) {
                closeFd(st->input);
                st->pending.clear();
            }
            // Read under the lock but acted on after it, because draining the streams calls flush,
            // which may lock again.
            stopAtExit = st->stopRequested || endsAtExit;
            fds[count++] = pollfd{wake, POLLIN, 0};
            for (int i = 0; i < 2; ++i)
                if (streams[i].open) {
                    streamIndex[i] = count;
                    fds[count++] = pollfd{streams[i].fd, POLLIN, 0};
                }
            // A pipe with room is writable at any time, so asking for POLLOUT with nothing to send
            // would make poll return at once, over and over.
            if (st->input >= 0 && !st->pending.empty()) {
                inputIndex = count;
                fds[count++] = pollfd{st->input, POLLOUT, 0};
            }
        }
        if (exited && anyOpen() && stopAtExit) {
            // The child was asked to end (or its exit ends the output): whatever
            // it left in the pipes is its last output, even if a descendant
            // still holds them open.
            for (Stream& stream : streams)
                if (stream.open) {
                    // The fixed number of reads keeps a descendant that goes on writing from
                    // holding the thread here for ever.
                    readAvailable(stream.fd, stream.splitter, 64);
                    stream.open = false;
                    flush(stream, true);
                }
        }
        // If the child has exited but a stream is open and no stop was asked for, polling goes on
        // until end of file, or until terminate(), kill() or the time limit sets stopRequested and
        // wakes the thread.
        if (exited && !anyOpen()) break;
        // The pidfd of an exited child stays readable, so keeping it in the set after the exit
        // would turn the loop into a busy one.
        if (!exited && pidfd >= 0) {
            pidIndex = count;
            fds[count++] = pollfd{pidfd, POLLIN, 0};
        }
        // Without a pidfd (kernels before 5.3) the exit is noticed by polling waitpid.
        int timeout = (!exited && pidfd < 0) ? 20 : -1;
        int rc = ::poll(fds, static_cast<nfds_t>(count), timeout);
        if (rc < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // Cannot wait on the descriptors any more: give up the output and
            // wait for the exit alone, so the termination still arrives.
            for (Stream& stream : streams)
                if (stream.open) {
                    stream.open = false;
                    flush(stream, true);
                }
            if (!exited) {
                int status = 0;
                pid_t r;
                // This wait can last as long as the child does, so the mutex is not held;
                // otherwise isRunning() or write() on another thread would block until the exit.
                do r = ::waitpid(st->pid, &status, 0);
                while (r < 0 && errno == EINTR);
                std::lock_guard<std::mutex> lock(st->mutex);
                st->termination = r == st->pid ? terminationFromStatus(status) : Termination{};
                st->reaped = true;
                exited = true;
            }
            // The next round finds the child gone and both streams closed, and leaves the loop.
            continue;
        }
        // Reading sets the counter back to zero; without it the descriptor would stay readable and
        // poll would not sleep again.
        if (fds[0].revents) {
            std::uint64_t value;
            ssize_t ignored = ::read(wake, &value, sizeof value);
            (void)ignored;
        }
        // Any event leads to a read, not just POLLIN: when the last writer has gone poll may
        // report POLLHUP alone, and it is the read returning 0 that closes the stream.
        for (int i = 0; i < 2; ++i)
            if (streamIndex[i] >= 0 && fds[streamIndex[i]].revents) readStream(streams[i], 16);
        if (inputIndex >= 0 && fds[inputIndex].revents) {
            std::lock_guard<std::mutex> lock(st->mutex);
            // On the writing end of a pipe POLLERR means that no reader is left. The next round
            // closes our end.
            if (fds[inputIndex].revents & (POLLERR | POLLNVAL)) {
                st->inputBroken = true;
            } else {
                while (st->input >= 0 && !st->pending.empty()) {
                    ssize_t n = ::write(st->input, st->pending.data(), st->pending.size());
                    if (n > 0) {
                        // A pipe may take part of the data: of 100,000 bytes it might accept
                        // 65,536, and the other 34,464 stay in front for the next write.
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
            // Reaping and setting reaped happen under one lock, so signalLocked cannot find the
            // flag still unset after this step has released the pid.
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
        // Other threads use the input and wake descriptors with the mutex held, so closing them
        // under it cannot pull one away in the middle of a write.
        std::lock_guard<std::mutex> lock(st->mutex);
        closeFd(st->input);
        closeFd(st->output);
        closeFd(st->errors);
        closeFd(st->pidfd);
        closeFd(st->wake);
        st->pending.clear();
        // Added at the very end because reaping replaced the whole Termination, and output read
        // after the exit can still set garbled.
        st->termination.timedOut = st->timedOut;
        st->termination.garbledOutput = st->garbled;
    }
    // Posted before wait() returns, so a run loop turned after it always
    // delivers the termination.
    if (st->loop) st->poster->post([st] { deliverTermination(st); });
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        // wait() may return from here on. The collected text is complete by now, since this same
        // thread added it before leaving the loop.
        st->ioFinished = true;
    }
    st->finished.notify_all();
}

// Each callback is copied under the lock and called without it, so it may itself call write() or
// kill(), which lock the same mutex. The lookup is repeated for every line: if a callback destroys
// the LaunchedProcess, the next line uses the callback its destructor moved into the State.
void LaunchedProcess::State::deliverLines(const std::shared_ptr<State>& st, const std::vector<std::string>& lines,
                                          bool errors) {
    for (const auto& line : lines) {
        std::function<void(const std::string&)> callback;
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            // No line is handed on once the termination has been delivered.
            if (st->delivered) return;
            if (st->owner)
                callback = errors ? st->owner->onErrorLine : st->owner->onLine;
            else
                callback = errors ? st->onErrorLine : st->onLine;
        }
        if (callback) callback(line);
    }
}

// Ends the exchange with the caller: it stops the timers, reports the termination and lets go of
// the callbacks. Setting delivered before anything else makes a second or nested call return at
// once, so the callback runs at most once.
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
    // Must happen without the mutex: after posting this call the I/O thread still locks it to set
    // ioFinished, so joining with it held could deadlock.
    st->joinIo();
    if (limit) limit->cancel();
    if (kill) kill->cancel();
    if (callback) callback(termination);
    // Release the callbacks so that ones holding this process free it. They
    // are destroyed outside the lock: their captures may own the process.
    std::function<void(const std::string&)> a, c, e, f;
    std::function<void(const Termination&)> b, d;
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        a = std::move(st->onLine);
        b = std::move(st->onTermination);
        e = std::move(st->onErrorLine);
        // Tested again because the callback may have destroyed the owner, whose destructor clears
        // this pointer.
        if (st->owner) {
            c = std::move(st->owner->onLine);
            d = std::move(st->owner->onTermination);
            f = std::move(st->owner->onErrorLine);
            // Moving from a std::function leaves it in an unspecified state, so each one is
            // emptied explicitly.
            st->owner->onLine = nullptr;
            st->owner->onTermination = nullptr;
            st->owner->onErrorLine = nullptr;
        }
        st->onLine = nullptr;
        st->onTermination = nullptr;
        st->onErrorLine = nullptr;
    }
}

// Does for a run loop what wait() does for a blocked caller. The weak pointer means a waiting
// timer does not keep a finished State alive.
void LaunchedProcess::State::timeLimitReached(const std::weak_ptr<State>& weak) {
    auto st = weak.lock();
    if (!st) return;
    Seconds grace{};
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (st->ioFinished || st->delivered) return;
        // After the child's own exit the limit still ends the wait for a
        // descendant that holds the output open.
        st->stopRequested = true;
        st->wakeLocked();
        // A child that ended by itself before the limit is not reported as timed out, even if its
        // output had to be cut off.
        if (st->reaped) return;
        st->timedOut = true;
        st->signalLocked(st->limitSignal());
        if (!st->options.terminateFirst) return;
        grace = st->options.killGrace;
    }
    // The negated test turns a NaN grace into zero along with negative ones.
    if (!(grace >= Seconds::zero())) grace = Seconds::zero();
    // If the child obeyed SIGTERM and was reaped in the meantime, signalLocked refuses and this
    // does nothing.
    auto timer = st->loop->scheduleOnce(grace, [weak] {
        auto s = weak.lock();
        if (!s) return;
        std::lock_guard<std::mutex> lock(s->mutex);
        s->signalLocked(SIGKILL);
    });
    std::lock_guard<std::mutex> lock(st->mutex);
    // The mutex was free while the timer was being made. If the termination was delivered in that
    // gap, nothing later would cancel the timer, so it is done here.
    if (st->delivered)
        timer->cancel();
    else
        st->killTimer = std::move(timer);
}

// After the spawn any failure must end the child again, so that neither a process nor a descriptor
// is left behind. A successful return means the I/O thread is running and owns the descriptors.
Status LaunchedProcess::State::start(const std::shared_ptr<State>& self) {
    ignoreSigpipeOnce();
    State& st = *self;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (st.launched) return Error("the process was already launched", EALREADY, "posix");
    }
    auto spawned = spawnChild(st.options);
    if (!spawned) return spawned.error();
    Spawned s = spawned.value();

    // SIGKILL cannot be caught, so the blocking waitpid after it has an exit to collect.
    auto abandon = [&s] {
        sendTo(s.pid, s.pidfd, SIGKILL);
        int status;
        while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
        }
        closeFd(s.input);
        closeFd(s.output);
        closeFd(s.errors);
        closeFd(s.pidfd);
    };
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        // Saved first, because the system calls in abandon may change errno.
        int err = errno;
        abandon();
        return posixError(err, "cannot watch " + st.options.executable);
    }
    {
        // Filled in before the thread is created, since runIo starts by copying these descriptors.
        std::lock_guard<std::mutex> lock(st.mutex);
        st.pid = s.pid;
        st.pidfd = s.pidfd;
        st.input = s.input;
        st.output = s.output;
        st.errors = s.errors;
        st.wake = wake;
        st.launchedAt = SteadyClock::now();
    }
    try {
        // The captured reference keeps the State alive while the thread runs, even if the
        // LaunchedProcess is destroyed first.
        st.io = std::thread([self] {
            pthread_setname_np(pthread_self(), "launched-proc");
            State::runIo(self);
        });
    } catch (const std::system_error& e) {
        std::lock_guard<std::mutex> lock(st.mutex);
        abandon();
        // abandon closed these descriptors through its own copies of the numbers. The State must
        // forget them, or they could later be used after the system has given them to something
        // else.
        st.input = st.output = st.errors = st.pidfd = -1;
        closeFd(st.wake);
        return Error(std::string("cannot start the output reader: ") + e.what(), e.code().value(), "posix");
    }
    std::lock_guard<std::mutex> lock(st.mutex);
    st.launched = true;
    return Status::success();
}

// Applies the limit by the steady clock, because a loop timer cannot fire while the caller blocks
// the loop. Each turn sends the signals that are due and then sleeps or pumps until the next
// deadline; testing ioFinished again also copes with spurious wake-ups.
Termination LaunchedProcess::State::wait(const std::function<void(Seconds)>& pump) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!launched) return Termination{};
    std::optional<SteadyClock::time_point> termAt, killAt;
    if (options.timeLimit) {
        const Seconds limit = std::isfinite(options.timeLimit->count()) ? std::max(Seconds::zero(), *options.timeLimit)
                                                                        : Seconds::zero();
        const Seconds grace =
            options.terminateFirst && options.killGrace >= Seconds::zero() ? options.killGrace : Seconds::zero();
        // With a limit of 10 s and a grace of 2 s, SIGTERM is due 10 s after the launch and
        // SIGKILL at 12 s. Without terminateFirst, SIGKILL goes out at 10 s.
        termAt = launchedAt + secondsDuration(limit);
        killAt = *termAt + secondsDuration(grace);
    }
    bool stopSent = false, killSent = false;
    while (!ioFinished) {
        const auto now = SteadyClock::now();
        if (termAt && !stopSent && now >= *termAt) {
            stopSent = true;
            stopRequested = true;
            // Needed even if the child is gone: the I/O thread may be waiting for a descendant's
            // output and must see stopRequested to give it up.
            wakeLocked();
            if (!reaped) {
                timedOut = true;
                signalLocked(limitSignal());
                killSent = !options.terminateFirst;
            }
        }
        if (stopSent && !killSent && now >= *killAt) {
            killSent = true;
            signalLocked(SIGKILL);  // the exit follows
        }
        // Stays empty without a limit or once the last signal is sent; then only the I/O thread
        // can end the wait.
        std::optional<SteadyClock::time_point> next;
        if (termAt && !stopSent)
            next = *termAt;
        else if (stopSent && !killSent)
            next = *killAt;
        if (pump) {
            Seconds slice = kPumpSlice;
            // Shortened near a deadline: with 4 ms to go the pump gets 0.004 s instead of 0.01 s.
            if (next) slice = std::min(slice, Seconds(*next - now));
            // The pump runs the caller's code, which may call into this process, and the I/O
            // thread needs the mutex to make progress.
            lock.unlock();
            pump(std::max(Seconds::zero(), slice));
            lock.lock();
        } else if (next) {
            finished.wait_until(lock, *next);
        } else {
            finished.wait(lock);
        }
    }
    return termination;
}

std::shared_ptr<LaunchedProcess> LaunchedProcess::create(System& system, LaunchOptions options) {
    return create(system.mainRunLoop(), std::move(options));
}

std::shared_ptr<LaunchedProcess> LaunchedProcess::create(RunLoop& loop, LaunchOptions options) {
    return std::shared_ptr<LaunchedProcess>(new LaunchedProcess(loop, std::move(options)));
}

LaunchedProcess::LaunchedProcess(RunLoop& loop, LaunchOptions options) : state_(std::make_shared<State>()) {
    state_->loop = &loop;
    state_->poster = loop.poster();
    state_->options = std::move(options);
    state_->owner = this;
}

// Neither kills the child nor waits for it. The I/O thread holds its own reference to the State,
// so a running child carries on, and its remaining lines and termination go to the callbacks moved
// there.
LaunchedProcess::~LaunchedProcess() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->delivered) {
        state_->onLine = std::move(onLine);
        state_->onErrorLine = std::move(onErrorLine);
        state_->onTermination = std::move(onTermination);
    }
    state_->owner = nullptr;
    // Nobody can write any more: let the child see the end of its input.
    state_->closeInput = true;
    state_->wakeLocked();
}

Status LaunchedProcess::launch() {
    auto status = State::start(state_);
    if (!status) return status;
    auto& st = *state_;
    if (st.options.timeLimit) {
        std::weak_ptr<State> weak = state_;
        auto timer = st.loop->scheduleOnce(*st.options.timeLimit, [weak] { State::timeLimitReached(weak); });
        std::lock_guard<std::mutex> lock(st.mutex);
        // A short-lived child may be finished and delivered before the timer is stored; the timer
        // would then be left with nobody to cancel it.
        if (st.delivered)
            timer->cancel();
        else
            st.limitTimer = std::move(timer);
    }
    return Status::success();
}

// Writes straight to the pipe on the caller's thread and leaves what does not fit to the I/O
// thread. True means the bytes were accepted, not that the child has read them.
bool LaunchedProcess::write(const std::string& bytes) {
    auto& st = *state_;
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!st.launched || st.input < 0 || st.closeInput || st.inputBroken) return false;
    if (bytes.empty()) return true;
    // A child that has not read what it was last given counts as gone.
    if (!st.options.queueStandardInput && !st.pending.empty()) return false;
    std::size_t done = 0;
    // Bytes already queued must reach the child first, so with a queue the new ones go behind it
    // and no direct write is tried.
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
    if (done == 0 && !st.options.queueStandardInput) return false;  // the pipe is full
    // Once part of the data is in the pipe the rest is queued even without queueStandardInput, so
    // the child does not get half a message. If 65,536 of 100,000 bytes went in, 34,464 wait in
    // pending, and without queueStandardInput the next call is refused until they are gone.
    if (done < bytes.size()) {
        st.pending.append(bytes, done, std::string::npos);
        st.wakeLocked();
    }
    return true;
}

// Sets the flag and leaves the close to the I/O thread, which first sends what is still queued.
void LaunchedProcess::closeStandardInput() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closeInput = true;
    state_->wakeLocked();
}

// Also useful after the child's own exit: no signal is sent then, but stopRequested ends the wait
// for a descendant holding the output open. No SIGKILL follows by itself if the child ignores
// SIGTERM.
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

// Does not set stopRequested, so even if the signal ends the child, its output is read to end of
// file unless outputEndsAtExit is set.
bool LaunchedProcess::signal(int signo) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->signalLocked(signo);
}

// Turns false when the child is reaped, which can be before its last lines and its termination are
// delivered.
bool LaunchedProcess::isRunning() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->launched && !state_->reaped;
}

// The number stays after the child is reaped, when it may already belong to another process;
// signal() checks for that, a direct kill on this value does not.
pid_t LaunchedProcess::pid() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->pid;
}

// Does not turn the run loop. When called on the loop's thread, the posted lines and termination
// arrive once the loop turns again.
Termination LaunchedProcess::waitUntilExit() { return state_->wait({}); }

// Collects output in memory files instead of pipes: a file does not fill up and block its writer,
// so the parent can wait first and read afterwards. Only the calling thread exists in the child,
// so the body must not depend on other threads or on locks they held at the fork.
Result<CompletedProcess> runForked(const std::function<int()>& body, std::size_t maxOutputLength) {
    int out = ::memfd_create("forked-output", MFD_CLOEXEC);
    int err = ::memfd_create("forked-errors", MFD_CLOEXEC);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto closeAll = [&] {
        closeFd(out);
        closeFd(err);
        closeFd(null);
    };
    if (out < 0 || err < 0 || null < 0) {
        const int e = errno;
        closeAll();
        return posixError(e, "cannot make the files a forked run writes to");
    }
    std::fflush(nullptr);  // the child must not write our buffered output again
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        closeAll();
        return posixError(e, "cannot fork");
    }
    if (pid == 0) {
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal is not sent for a parent that ended before prctl was called. A changed
        // parent pid reveals that case.
        if (::getppid() != parent) ::_exit(127);
        // The parent sees a failed set-up as exit code 127, just as if the body had returned 127.
        if (::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
        const int code = body();
        std::fflush(nullptr);
        // The parent receives the low 8 bits only, so a body returning 256 is reported as 0.
        std::exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        closeAll();
        return posixError(e, "cannot wait for a forked run");
    }
    CompletedProcess done;
    if (WIFSIGNALED(status)) done.termination.signal = WTERMSIG(status);
    else done.termination.exitCode = WEXITSTATUS(status);
    // The child's descriptors share their file offset with ours, so its writes have moved it to
    // the end and reading must begin from the start.
    done.standardOutput = readFromStart(out, maxOutputLength, &done.termination.garbledOutput);
    done.standardError = readFromStart(err, maxOutputLength, &done.termination.garbledOutput);
    closeAll();
    return done;
}

// Uses a State without loop or owner, so emitLines collects the text. The whole input is queued
// and its close requested before the start; the I/O thread sends it and then lets the child see
// end of file. An error means the child could not be started; how it ended is in the termination.
Result<CompletedProcess> runProcess(const LaunchOptions& options, const std::string& standardInput,
                                    const std::function<void(Seconds slice)>& pump) {
    auto state = std::make_shared<LaunchedProcess::State>();
    state->options = options;
    state->pending = options.pipeStandardInput ? standardInput : std::string();
    state->closeInput = true;
    if (auto started = LaunchedProcess::State::start(state); !started) return started.error();
    CompletedProcess result;
    result.termination = state->wait(pump);
    std::lock_guard<std::mutex> lock(state->mutex);
    result.standardOutput = std::move(state->collected);
    result.standardError = std::move(state->collectedErrors);
    return result;
}

// Skips empty and relative folders in PATH, so a result is an absolute path, as spawnChild
// demands. A name with a slash is already a path and is not searched for.
std::optional<std::string> findExecutableInPath(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "";
    while (!folders.empty()) {
        const std::size_t colon = folders.find(':');
        // When no colon is left, substr takes the rest. "/usr/bin::/bin" gives "/usr/bin", an
        // empty folder, which is skipped, and "/bin".
        const std::string_view folder = folders.substr(0, colon);
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
        if (folder.empty() || folder.front() != '/') continue;
        std::string candidate = std::string(folder) + "/" + name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// Returns once the child is spawned and keeps no handle to it. Options that would need someone to
// watch the child are switched off first: captured output and the time limit.
Status launchDetached(LaunchOptions options) {
    ignoreSigpipeOnce();
    options.newSession = true;
    options.pipeStandardInput = true;  // closed at once below: the child reads end of file
    options.captureStandardOutput = false;
    options.captureStandardError = false;
    options.timeLimit.reset();
    auto spawned = spawnChild(options);
    if (!spawned) return spawned.error();
    Spawned s = spawned.value();
    closeFd(s.input);
    try {
        // An exited child stays a zombie until its parent waits for it, so a thread does that. It
        // captures plain numbers because this function returns long before it ends.
        std::thread([pid = s.pid, pidfd = s.pidfd] {
            pthread_setname_np(pthread_self(), "detached-reaper");
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            int fd = pidfd;
            closeFd(fd);
        }).detach();
    } catch (const std::system_error&) {
        closeFd(s.pidfd);  // it runs on; reaped when we exit
    }
    return Status::success();
}

}  // namespace platform
