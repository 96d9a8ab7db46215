#pragma once
// Support for integration tests that run real programs against a simulated
// window server.
//
//     auto env = integration::SimEnvironment::start("laptop-4k");   // server up, "ready" seen
//     ASSERT_TRUE(env) << env.error().message;
//     auto run = (*env)->run(integration::helperPath("Brannock"), {"--list"});
//     EXPECT_EQ(run.exitCode, 0);                                   // run.lines: its stdout lines
//     auto sim = (*env)->sim({"displays"});                          // vistrel-sim against the same world
//     auto child = (*env)->spawn(path, {"--tiltwell", "4", "800", "1200"});
//     child->waitForLine([](auto& l) { return l.find("ready") != l.npos; }, 10);
//
// Each environment has its own temporary folder (removed at the end) that
// holds the socket, HOME and the temporary folders of its children. Programs
// come from the build: VISTREL_BUNDLE_DIR (the Vistrel.app folder) and
// VISTREL_BINARY_DIR (the build folder), which ctest sets. Every wait has a
// deadline in seconds of real time, multiplied by platform::kBuildSlowdown
// (the programs waited for are of this build); nothing sleeps for a fixed time.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/core/LaunchedProcess.h"
#include "platform/core/LineSplitter.h"
#include "platform/core/ProcessIdentity.h"
#include "platform/core/Result.h"

namespace integration {

// <bundle>/Contents/Helpers/<name>, <bundle>/Contents/MacOS/<name>, <build>/bin/<name>.
std::string bundleDir();
std::string binaryDir();
std::string helperPath(const std::string& name);
std::string mainProgramPath(const std::string& name = "Vistrel");
std::string toolPath(const std::string& name);

struct RunResult {
    int exitCode = -1;               // -1 when a signal ended it or it was killed at the deadline
    std::optional<int> signal;       // the signal that ended it
    bool timedOut = false;           // killed because the deadline passed
    std::vector<std::string> lines;  // standard output, one entry per line, without line feeds
    std::string standardError;
};

class ChildEvents;

// A program started in the background (through platform::LaunchedProcess),
// with pipes on its standard input and output; its standard error is kept
// for the result.
class ChildProcess {
public:
    ~ChildProcess();  // kills it (SIGKILL) if it still runs
    // For reading its /proc entries; signal it through signal(), never by pid.
    pid_t pid() const;
    // Waits until a line of standard output satisfies `match`; returns it.
    std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& match, double deadline);
    // The next standard-output line not yet read, dropped from lines() once
    // taken (a child that answers one request per line); none at the deadline
    // or when the child ended without one.
    std::optional<std::string> takeLine(double deadline);
    // Every standard-output line seen so far.
    const std::vector<std::string>& lines() const { return lines_; }
    bool write(const std::string& bytes);
    void closeStandardInput();
    // Signals this child only (its pidfd). SIGTERM and SIGKILL ask it to end:
    // its exit then ends its output.
    void signal(int signalNumber);
    // Waits for the exit (reading the rest of its output); the result, or a
    // timed-out result when it still runs at the deadline (it is then killed).
    RunResult wait(double deadline);
    bool running();

private:
    friend std::unique_ptr<ChildProcess> spawnProcess(const std::string&, const std::vector<std::string>&,
                                                      const std::map<std::string, std::string>&, std::size_t);
    ChildProcess();
    std::unique_ptr<ChildEvents> events_;  // outlives process_
    std::shared_ptr<platform::LaunchedProcess> process_;
    int errors_ = -1;  // its standard error: an anonymous in-memory file
    std::vector<std::string> lines_;
    std::size_t consumed_ = 0;
    std::optional<platform::Termination> end_;
};

// Starts `program` with `arguments` and the environment plus `environment`;
// standard-output lines over `maxLineLength` bytes are dropped.
std::unique_ptr<ChildProcess> spawnProcess(const std::string& program, const std::vector<std::string>& arguments,
                                           const std::map<std::string, std::string>& environment,
                                           std::size_t maxLineLength = platform::LineSplitter::kDefaultMaxLineLength);

class SimEnvironment {
public:
    // Starts vistrel-sim-server on a scenario (a built-in name or a file path)
    // in a fresh temporary folder and waits up to `deadline` seconds for its
    // "ready" line.
    static platform::Result<std::unique_ptr<SimEnvironment>> start(const std::string& scenario = "laptop-4k",
                                                                   double deadline = 10);
    ~SimEnvironment();  // stops the server (SIGTERM, then SIGKILL) and removes the folder

    const std::string& folder() const { return folder_; }
    const std::string& socketPath() const { return socket_; }
    // VISTREL_SIM_SOCKET, HOME, TMPDIR, VISTREL_TMPDIR, XDG_CONFIG_HOME and
    // XDG_RUNTIME_DIR, all inside folder(); ASAN_OPTIONS and UBSAN_OPTIONS send
    // sanitizer reports to folder()/sanitizer, and each report found there
    // when the environment ends fails the test.
    std::map<std::string, std::string> environment() const;

    // Runs a program to its end with the environment; standard input gets
    // `input` and is then closed.
    RunResult run(const std::string& program, const std::vector<std::string>& arguments, double deadline = 30,
                  const std::string& input = {}) const;
    // vistrel-sim with `arguments` against this world: the same as a run of
    // its own, served by one `vistrel-sim commands` process kept for the world
    // (a command is then a fork, not a program start). A command still running
    // at the deadline ends that process; the next command starts another.
    // The test's thread only.
    RunResult sim(const std::vector<std::string>& arguments, double deadline = 10) const;
    // Starts a program in the background with the environment.
    std::unique_ptr<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& arguments) const;

    // What the sanitizer runtimes of this world's processes wrote so far,
    // notes without a fault included (a leak check that could not run ends
    // its process with status 1 and no summary).
    std::string sanitizerNotes() const;
    // Stops the server now (SIGTERM; waits up to `deadline`); the exit code.
    int stopServer(double deadline = 10);
    ChildProcess& server() { return *server_; }

private:
    SimEnvironment() = default;
    void endStrayProcesses() const;
    void failOnSanitizerReports() const;
    std::string folder_;
    std::string socket_;
    std::unique_ptr<ChildProcess> server_;
    mutable std::unique_ptr<ChildProcess> commands_;  // vistrel-sim commands, started at the first sim()
};

// The running child of `parent` started from `executable`, as a handle that
// signals only that process (never a reused pid); waits up to `deadline`
// seconds for it to appear. For a process a test did not start itself (the
// guard that a stand-in main program launched): look it up while its parent lives.
std::optional<platform::ProcessHandle> findChildProcess(pid_t parent, const std::string& executable, double deadline);

// How often a wait looks: every few milliseconds, or after as long as the
// last look took when that was longer (a look that asks the world, a command
// or a screenshot, then keeps at most half a processor busy instead of all of
// one); or as often as it can, for a wait that is also a watch (each look
// checks that something never shows, or counts as a sample, so a sparser
// watch would see less or take longer).
enum class Looks { pacedByTheirCost, backToBack };

// Looks at `done` until it holds or `deadline` seconds of real time pass;
// for state that announces itself nowhere else (a file, a log line, another
// process's display). True when it held.
bool waitUntil(const std::function<bool()>& done, double deadline, Looks looks = Looks::pacedByTheirCost);

// Lets the programs run for `seconds` of real time, not scaled by the build's
// slowdown: for checking that nothing more follows an event when what could
// follow comes from a program's own timers, which run in real time in every
// build. Waits for nothing; a wait for something is waitUntil's.
void observeFor(double seconds);

}  // namespace integration
