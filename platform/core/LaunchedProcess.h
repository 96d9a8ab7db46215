#pragma once
// A child program started without a shell, with pipes for standard input and
// output and standard error on the null device. Output lines and the
// termination arrive on the main run loop. SIGPIPE is ignored process-wide
// once the first process is launched.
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
    bool pipeStandardInput = true;
    bool captureStandardOutput = true;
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
    // Main-thread callbacks. onLine gets each standard-output line without its
    // line feed (a last line without one is delivered at end of file). Lines are
    // raw bytes: callers decode them. onTermination runs exactly once, after the
    // last line.
    std::function<void(const std::string& line)> onLine;
    std::function<void(const Termination&)> onTermination;

    static std::shared_ptr<LaunchedProcess> create(System& system, LaunchOptions options);
    ~LaunchedProcess();

    // Starts the process. Fails when it cannot be started (the callbacks then never run).
    Status launch();

    // Writes to standard input; false when the pipe is closed or broken.
    bool write(const std::string& bytes);
    void closeStandardInput();

    void terminate();  // SIGTERM
    void kill();       // SIGKILL
    bool isRunning() const;
    pid_t pid() const;

    // Blocks until the process ends, without running callbacks; for programs
    // that have no run loop. Returns the termination.
    Termination waitUntilExit();

private:
    LaunchedProcess(System& system, LaunchOptions options);
    struct State;
    std::shared_ptr<State> state_;
};

// Runs a program to completion without a run loop: standard output collected,
// standard input given; the time limit applies (SIGTERM, then SIGKILL).
struct CompletedProcess {
    Termination termination;
    std::string standardOutput;
};
Result<CompletedProcess> runProcess(const LaunchOptions& options, const std::string& standardInput = {});

}  // namespace platform
