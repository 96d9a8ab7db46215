#pragma once
// A child program started without a shell, with pipes for standard input and
// output and standard error on the null device. Output lines and the
// termination arrive on the main run loop. SIGPIPE is ignored process-wide
// once the first process is launched; the child starts with default signal
// dispositions, an empty signal mask and no descriptors but 0, 1 and 2.
//
// The System (its main run loop) must outlive every process launched on it.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/core/Result.h"

namespace platform {

class System;
class Timer;

struct LaunchOptions {
    std::string executable;                 // absolute path; not searched in PATH
    std::vector<std::string> arguments;     // without the program name
    std::optional<std::string> workingDirectory;
    std::map<std::string, std::string> extraEnvironment;  // added to the inherited one
    bool pipeStandardInput = true;       // else standard input is inherited
    bool captureStandardOutput = true;   // else standard output goes to the null device
    bool inheritStandardError = false;   // else standard error goes to the null device
    // Seconds after which the process gets SIGTERM, then SIGKILL after `killGrace`.
    std::optional<double> timeLimit;
    double killGrace = 1.0;
};

struct Termination {
    int exitCode = -1;            // when it exited
    std::optional<int> signal;    // when a signal ended it
    bool timedOut = false;        // the time limit ended it
    bool exitedNormally() const { return !signal.has_value(); }
};

class LaunchedProcess : public std::enable_shared_from_this<LaunchedProcess> {
public:
    // Main-thread callbacks; set them on the main thread (before or after
    // launch). onLine gets each standard-output line without its line feed (a
    // last line without one is delivered at end of file). Lines are raw bytes:
    // callers decode them. onTermination runs exactly once, after the last line,
    // also when the owner has dropped this object while the child ran; both
    // callbacks are released after it, so they may hold this object.
    //
    // Output is read until the child and everything it started close it, unless
    // the child was asked to end (terminate(), kill(), the time limit): then its
    // exit ends the output.
    std::function<void(const std::string& line)> onLine;
    std::function<void(const Termination&)> onTermination;

    static std::shared_ptr<LaunchedProcess> create(System& system, LaunchOptions options);
    ~LaunchedProcess();

    // Starts the process. Fails when it cannot be started (the callbacks then never run).
    Status launch();

    // Writes to standard input without blocking; what the pipe cannot take now
    // is queued and written in order as the child reads. False when the pipe is
    // closed or broken. Any thread.
    bool write(const std::string& bytes);
    // Closes standard input once the queued bytes are written. Dropping the
    // object does the same, since nobody can write afterwards.
    void closeStandardInput();

    // Signals only this child, never a process that reused its pid. Any thread.
    void terminate();  // SIGTERM
    void kill();       // SIGKILL
    // Launched and not yet reaped.
    bool isRunning() const;
    pid_t pid() const;

    // Blocks until the process has ended and its output is read, without
    // running callbacks (they still arrive on the run loop later); for programs
    // that have no run loop. The time limit applies here too, in real time.
    // Returns the termination (exitCode -1 when never launched).
    Termination waitUntilExit();

private:
    LaunchedProcess(System& system, LaunchOptions options);
    struct State;
    std::shared_ptr<State> state_;
};

// Runs a program to completion without a run loop on the calling thread:
// standard output collected, standard input given (when it is piped) and then
// closed; the time limit applies in real time (SIGTERM, then SIGKILL).
struct CompletedProcess {
    Termination termination;
    std::string standardOutput;
};
Result<CompletedProcess> runProcess(const LaunchOptions& options, const std::string& standardInput = {});

}  // namespace platform
