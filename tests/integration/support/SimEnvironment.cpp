/*
 * Runs real programs as child processes against a simulated window server and gathers their
 * output, exit and sanitizer reports. A child's lines and its end are queued in its ChildEvents
 * and take effect only while a thread waits on that child, so lines_ and end_ need no lock of
 * their own. SimEnvironment::start prepares a private folder, launches the server and holds back
 * until it prints "ready"; run, spawn and sim then launch programs whose environment names the
 * server's socket. The destructor takes the world down in the reverse direction: command process,
 * server, strays, reports, folder.
 */
#include "tests/integration/support/SimEnvironment.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <climits>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/core/BuildSlowdown.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/core/LaunchedProcess.h"
#include "platform/core/LineSplitter.h"
#include "platform/core/Posix.h"
#include "platform/core/RunLoop.h"

namespace integration {

using Json = platform::json::Json;

namespace files = platform::files;

namespace {

// An unset variable reads like an empty one; building a std::string from a null pointer would be
// undefined.
std::string fromEnvironment(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

std::string bundleDir() { return fromEnvironment("VISTREL_BUNDLE_DIR"); }
std::string binaryDir() { return fromEnvironment("VISTREL_BINARY_DIR"); }
std::string helperPath(const std::string& name) { return bundleDir() + "/Contents/Helpers/" + name; }
std::string mainProgramPath(const std::string& name) { return bundleDir() + "/Contents/MacOS/" + name; }
// With VISTREL_BINARY_DIR unset this gives an absolute path such as "/bin/vistrel-sim-server",
// which is why start() checks for the file and mentions the variable in its error.
std::string toolPath(const std::string& name) { return binaryDir() + "/bin/" + name; }

// ---- ChildProcess ---------------------------------------------------------------

// The run loop a child's lines and end arrive on: work posted from the
// process's reader thread, run by whoever waits on the child. These children
// have no time limit (their waits have deadlines), so no timer is ever asked for.
class ChildEvents final : public platform::RunLoop {
public:
    // Called in this destructor, not left to the base class, because mutex_ and posted_ still
    // exist here.
    ~ChildEvents() override { retirePoster(); }
    // Only queues the block, also when called on the waiting thread; waitFor runs it later. The
    // lock is released before the notification so that the woken waiter does not run straight into
    // it.
    void post(Block block) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            posted_.push_back(std::move(block));
        }
        arrived_.notify_all();
    }
    // The block is dropped and never runs. The caller still gets an object rather than null, so it
    // can cancel it or ask whether it is valid.
    std::shared_ptr<platform::Timer> scheduleOnce(platform::Seconds, Block, platform::Seconds) override {
        return std::make_shared<NoTimer>();
    }
    std::shared_ptr<platform::Timer> scheduleRepeating(platform::Seconds, Block, platform::Seconds) override {
        return std::make_shared<NoTimer>();
    }
    // The main thread here is the one that constructed this object, that is, the caller of
    // spawnProcess.
    bool isMainThread() const override { return std::this_thread::get_id() == thread_; }
    // The condition never holds, so this runs posted work for the whole length.
    void runFor(platform::Seconds length) override {
        waitFor([] { return false; }, length.count());
    }
    int run() override { return 0; }
    void stop(int) override {}

    // Runs posted work as it arrives until `done` holds or `seconds` of real time pass.
    bool waitFor(const std::function<bool()>& done, double seconds) {
        // A negative time counts as zero, which still runs the work already queued and asks `done`
        // once.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                 std::chrono::duration<double>(std::max(0.0, seconds)));
        for (;;) {
            // Empties the queue before asking `done`, so an event that has already arrived counts
            // even when the time is up.
            for (;;) {
                Block block;
                {
                    // The lock covers only the removal. The block runs without it, because a block
                    // that posts again would otherwise deadlock on this mutex, and the reader
                    // thread would be held up.
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (posted_.empty()) break;
                    block = std::move(posted_.front());
                    posted_.pop_front();
                }
                block();
            }
            if (done()) return true;
            std::unique_lock<std::mutex> lock(mutex_);
            // The queue is checked again under the lock, so a block posted since the drain above
            // is not slept through. Queued work goes before the deadline: the wait gives up only
            // when the queue is empty.
            if (!arrived_.wait_until(lock, end, [this] { return !posted_.empty(); })) return done();
        }
    }

private:
    struct NoTimer final : platform::Timer {
        void cancel() override {}
        bool isValid() const override { return false; }
    };
    std::thread::id thread_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Block> posted_;
};

// Returns null after printing the reason when the child cannot be started. The order matters:
// events_ and errors_ must exist before the process that is given them, and both handlers must be
// set before launch so that no early line or end is lost.
std::unique_ptr<ChildProcess> spawnProcess(const std::string& program, const std::vector<std::string>& arguments,
                                           const std::map<std::string, std::string>& environment, std::size_t maxLineLength) {
    // The constructor is private and this function is a friend, so std::make_unique could not call
    // it.
    auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
    child->events_ = std::make_unique<ChildEvents>();
    // A file in memory, unlike a pipe, does not fill up and block a child whose errors are read
    // only at the end. Close-on-exec keeps this descriptor from leaking into other programs the
    // test starts.
    child->errors_ = ::memfd_create("child-stderr", MFD_CLOEXEC);
    if (child->errors_ < 0) {
        std::fprintf(stderr, "cannot start %s: no standard error file: %s\n", program.c_str(), std::strerror(errno));
        return nullptr;
    }
    platform::LaunchOptions options;
    options.executable = program;
    options.arguments = arguments;
    options.extraEnvironment = environment;
    options.standardErrorDescriptor = child->errors_;
    options.maxLineLength = maxLineLength;
    child->process_ = platform::LaunchedProcess::create(*child->events_, std::move(options));
    // The handlers hold a plain pointer. That works because the object stays at one address on the
    // heap and its destructor ends the process before the members go.
    ChildProcess* self = child.get();
    child->process_->onLine = [self](const std::string& line) { self->lines_.push_back(line); };
    child->process_->onTermination = [self](const platform::Termination& end) { self->end_ = end; };
    if (auto launched = child->process_->launch(); !launched) {
        std::fprintf(stderr, "%s\n", launched.error().message.c_str());
        return nullptr;
    }
    return child;
}

ChildProcess::ChildProcess() = default;

// Also runs for a child that spawnProcess gave up on, so process_ may be null and errors_ may be
// -1. The exit is awaited because the process reports to events_, which is about to be destroyed.
ChildProcess::~ChildProcess() {
    if (process_) {
        process_->kill();
        (void)process_->waitUntilExit();  // nothing reaches events_ any more
        process_.reset();
    }
    if (errors_ >= 0) ::close(errors_);
}

pid_t ChildProcess::pid() const { return process_->pid(); }

std::optional<std::string> ChildProcess::takeLine(double deadline) {
    // The child's end also stops the wait, since no further line can come; the check below still
    // hands out a line that was left unread.
    events_->waitFor([&] { return consumed_ < lines_.size() || end_.has_value(); }, deadline * platform::kBuildSlowdown);
    if (consumed_ >= lines_.size()) return std::nullopt;
    std::string line = std::move(lines_[consumed_]);
    // Drops the taken line and those waitForLine had passed over, so a long-lived child does not
    // pile up output. With three lines and consumed_ at 2, the third is returned, all three are
    // erased and counting restarts at 0.
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(consumed_ + 1));
    consumed_ = 0;
    return line;
}

// Each line is offered to `match` once across all calls: lines passed over here are not looked at
// again by a later wait, though lines() still shows them. An empty result means the deadline
// passed or the child ended first.
std::optional<std::string> ChildProcess::waitForLine(const std::function<bool(const std::string&)>& match, double deadline) {
    std::optional<std::string> found;
    events_->waitFor(
        [&] {
            while (consumed_ < lines_.size()) {
                // The position moves on before the match is tried, so the matching line counts as
                // read too.
                const std::string& line = lines_[consumed_++];
                if (match(line)) {
                    found = line;
                    return true;
                }
            }
            return end_.has_value();
        },
        deadline * platform::kBuildSlowdown);
    return found;
}

bool ChildProcess::write(const std::string& bytes) { return process_->write(bytes); }

void ChildProcess::closeStandardInput() { process_->closeStandardInput(); }

void ChildProcess::signal(int signalNumber) {
    if (signalNumber == SIGKILL)
        process_->kill();
    else if (signalNumber == SIGTERM)
        process_->terminate();
    else
        (void)process_->signal(signalNumber);
}

bool ChildProcess::running() { return process_->isRunning(); }

RunResult ChildProcess::wait(double deadline) {
    auto ended = [this] { return end_.has_value(); };
    RunResult result;
    // Waiting for the end also runs the handler for lines, so output that arrives meanwhile is
    // collected on the way.
    if (!events_->waitFor(ended, deadline * platform::kBuildSlowdown)) {
        process_->kill();
        events_->waitFor(ended, 60);  // a killed child's end arrives at once
        result.timedOut = true;
    }
    // Without an end, even after the kill, the result keeps its defaults: exit code -1 and no
    // signal.
    if (end_) {
        // A child ended by SIGKILL gives exit code -1 and signal 9; one that returned 3 gives 3
        // and no signal.
        result.exitCode = end_->signal ? -1 : end_->exitCode;
        result.signal = end_->signal;
    }
    // A copy, so lines() stays usable afterwards. Lines already removed by takeLine are not in it.
    result.lines = lines_;
    result.standardError = platform::readFromStart(errors_, std::size_t(64) << 20);
    return result;
}

// ---- SimEnvironment ------------------------------------------------------------------

platform::Result<std::unique_ptr<SimEnvironment>> SimEnvironment::start(const std::string& scenario, double deadline) {
    auto folder = files::makeTemporaryFolder("vistrel-sim");
    if (!folder) return folder.error();
    std::unique_ptr<SimEnvironment> env(new SimEnvironment());
    // From here on an early return destroys env, whose destructor removes the folder again.
    env->folder_ = *folder;
    // "/home" must come before "/home/.config", because mkdir does not create parents. Mode 0700
    // is what the XDG rules ask of a runtime folder.
    for (const char* sub : {"/run", "/home", "/tmp", "/runtime", "/home/.config", "/sanitizer"})
        if (::mkdir((env->folder_ + sub).c_str(), 0700) != 0)
            return platform::Error("cannot prepare " + env->folder_ + sub + ": " + std::strerror(errno));
    env->socket_ = env->folder_ + "/run/sim.sock";
    std::string server = toolPath("vistrel-sim-server");
    if (!files::isExecutable(server))
        return platform::Error("no vistrel-sim-server at " + server + " (is VISTREL_BINARY_DIR set?)");
    // Its standard input is ours: it ends, and ends the programs on it, when this process does, killed or not.
    env->server_ = spawnProcess(server, {"--scenario", scenario, "--socket", env->socket_, "--quiet", "--until-input-ends"},
                                env->environment());
    if (!env->server_) return platform::Error("cannot start " + server);
    if (!env->server_->waitForLine([](const std::string& l) { return l == "ready"; }, deadline)) {
        // Gives the server a moment to end by itself, kills it otherwise, and in both cases yields
        // its standard error for the message.
        auto result = env->server_->wait(1);
        return platform::Error("vistrel-sim-server did not get ready: " + result.standardError);
    }
    return env;
}

SimEnvironment::~SimEnvironment() {
    if (commands_) {
        // The end of its input is the request to finish; wait kills the process if it has not
        // ended in time.
        commands_->closeStandardInput();
        (void)commands_->wait(5);
        commands_.reset();
    }
    if (server_) stopServer(5);
    // Comes before the reports are read and the folder is removed, since a process still running
    // could write to either.
    endStrayProcesses();
    // With an empty folder_ the path would become "/sanitizer" at the root of the file system.
    if (!folder_.empty()) failOnSanitizerReports();
    if (!folder_.empty()) (void)files::removeAll(folder_);
}

std::map<std::string, std::string> SimEnvironment::environment() const {
    // Sanitizer runtimes write a report to <folder>/sanitizer/report.<pid>
    // instead of standard error, which tests compare; the inherited options stay.
    auto withReports = [this](const char* name) {
        std::string options = fromEnvironment(name);
        // Options are separated by colons and ours goes last: an inherited "detect_leaks=0"
        // becomes "detect_leaks=0:log_path=<folder>/sanitizer/report".
        return (options.empty() ? "" : options + ":") + "log_path=" + folder_ + "/sanitizer/report";
    };
    return {{"VISTREL_SIM_SOCKET", socket_},
            {"HOME", folder_ + "/home"},
            {"TMPDIR", folder_ + "/tmp"},
            {"VISTREL_TMPDIR", folder_ + "/tmp"},
            {"XDG_CONFIG_HOME", folder_ + "/home/.config"},
            {"XDG_RUNTIME_DIR", folder_ + "/runtime"},
            {"ASAN_OPTIONS", withReports("ASAN_OPTIONS")},
            {"UBSAN_OPTIONS", withReports("UBSAN_OPTIONS")}};
}

std::string SimEnvironment::sanitizerNotes() const {
    std::string notes;
    const std::string reports = folder_ + "/sanitizer";
    for (const std::string& name : files::listFolder(reports)) {
        // A file that cannot be read contributes its error message, so it still shows up in the
        // notes.
        auto text = files::readOwnedRegularFile(reports + "/" + name, 1 << 20);
        notes += name + ":\n" + (text ? *text : text.error().message) + "\n";
    }
    return notes;
}

void SimEnvironment::failOnSanitizerReports() const {
    const std::string reports = folder_ + "/sanitizer";
    DIR* dir = ::opendir(reports.c_str());
    // The folder is absent when start() failed before creating it, and then there is nothing to
    // report.
    if (!dir) return;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        auto text = files::readOwnedRegularFile(reports + "/" + entry->d_name, 8 << 20);
        // A report ends in its summary line; other lines there are the
        // runtimes' notes (a leak check that could not stop a dying thread).
        if (text && text->find("SUMMARY: ") == std::string::npos) continue;
        // A report that cannot be read counts as a fault as well. ADD_FAILURE does not return, so
        // the remaining reports are listed too and the folder is closed.
        ADD_FAILURE() << "a process of this test's world reported a fault (" << entry->d_name << "):\n"
                      << (text ? *text : text.error().message);
    }
    ::closedir(dir);
}

RunResult SimEnvironment::run(const std::string& program, const std::vector<std::string>& arguments, double deadline,
                              const std::string& input) const {
    auto child = spawn(program, arguments);
    // The default result: exit code -1, no signal and timedOut false, which tells a failed start
    // from a passed deadline.
    if (!child) return RunResult{};
    if (!input.empty()) child->write(input);
    // Closed even when there is no input, so a program that reads to the end of its input does not
    // hang.
    child->closeStandardInput();
    return child->wait(deadline);
}

RunResult SimEnvironment::sim(const std::vector<std::string>& arguments, double deadline) const {
    // Answers are one line each, a whole command's output inside.
    if (!commands_ || !commands_->running())
        commands_ = spawnProcess(toolPath("vistrel-sim"), {"commands"}, environment(), 64 << 20);
    RunResult result;
    if (!commands_) return result;
    // A JSON array keeps each argument whole and the request on one line, whatever spaces or line
    // feeds the arguments contain: ["menu","click","Quit"].
    Json words = Json::array();
    for (const std::string& a : arguments) words.push_back(a);
    std::optional<std::string> reply;
    if (commands_->write(platform::json::compact(words) + "\n"))
        reply = commands_->takeLine(deadline);
    auto answer = reply ? platform::json::parse(*reply) : std::nullopt;
    if (!answer || !answer->is_object()) {
        // Any missing reply counts as timed out, also when the write failed or the process ended.
        // A reply that is no JSON object leaves timedOut false and the exit code at -1.
        result.timedOut = !reply.has_value();
        // Keeping the process would also let a late answer be taken for the reply to the next
        // command.
        commands_.reset();  // killed: a command still running dies with it
        return result;
    }
    result.exitCode = answer->value("exit", -1);
    // Set only when the answer names a signal, so that an ordinary exit leaves the optional empty.
    if (answer->contains("signal")) result.signal = answer->value("signal", 0);
    result.standardError = answer->value("err", std::string());
    // Lines as a run of its own gives them (the same splitter and bound).
    platform::LineSplitter lines;
    lines.append(answer->value("out", std::string()));
    // Whole lines come first, then finish hands over a last line without a line feed: "a\nb" gives
    // "a" and "b".
    for (std::string line; lines.next(line) || lines.finish(line);) result.lines.push_back(std::move(line));
    return result;
}

std::unique_ptr<ChildProcess> SimEnvironment::spawn(const std::string& program, const std::vector<std::string>& arguments) const {
    return spawnProcess(program, arguments, environment());
}

// Returns -1 when the server was already stopped, ended by a signal or had to be killed.
// Afterwards server_ is null, so server() must not be used, and the destructor skips this step.
int SimEnvironment::stopServer(double deadline) {
    if (!server_) return -1;
    server_->signal(SIGTERM);
    RunResult result = server_->wait(deadline);
    server_.reset();
    return result.exitCode;
}

// A process of this world that outlives its test (a detached guard waiting
// in its recovery alert, say) would wait for ever on a server that is gone.
// The server ends them at its end; this is for a server that could not.
void SimEnvironment::endStrayProcesses() const {
    (void)platform::killProcessesWithEnvironment("VISTREL_SIM_SOCKET", socket_, platform::Seconds(10));
}

std::optional<platform::ProcessHandle> findChildProcess(pid_t parent, const std::string& executable,
                                                        double deadline) {
    char resolved[PATH_MAX];
    // Compares resolved paths, so an executable named through a symbolic link still matches. If it
    // cannot be resolved, the path is compared as given.
    const std::string wanted = ::realpath(executable.c_str(), resolved) ? resolved : executable;
    std::optional<platform::ProcessHandle> found;
    waitUntil(
        [&] {
            platform::visitProcesses([&](const platform::ProcessInfo& info) {
                if (info.parentPid != parent || info.path != wanted) return false;
                auto handle = platform::ProcessHandle::open(info);
                // A match whose handle cannot be opened ends this pass with nothing found, and
                // waitUntil looks again.
                if (handle) found.emplace(std::move(*handle));
                return true;
            });
            return found.has_value();
        },
        deadline);
    return found;
}

namespace {

// Looks at `done` for `seconds` of real time (see Looks).
bool pollRealTime(const std::function<bool()>& done, double seconds, Looks looks) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    constexpr Clock::duration kShortest = std::chrono::milliseconds(5);
    for (;;) {
        const auto looked = Clock::now();
        if (done()) return true;
        const auto now = Clock::now();
        // Checked after the look, so `done` is asked at least once even with a deadline of zero.
        if (now > end) return false;
        const Clock::duration took = looks == Looks::pacedByTheirCost ? now - looked : Clock::duration::zero();
        // A look that took 200 ms is followed by a pause of 200 ms, one of 1 ms by the minimum of
        // 5 ms. The pause is cut to the time left, so one more look comes at about the deadline.
        std::this_thread::sleep_for(std::min(std::max(kShortest, took), end - now));
    }
}

}  // namespace

bool waitUntil(const std::function<bool()>& done, double deadline, Looks looks) {
    return pollRealTime(done, deadline * platform::kBuildSlowdown, looks);
}

void observeFor(double seconds) { (void)pollRealTime([] { return false; }, seconds, Looks::pacedByTheirCost); }

}  // namespace integration
