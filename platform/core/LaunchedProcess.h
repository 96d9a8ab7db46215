#pragma once
// The one way programs here start a child: without a shell, with pipes for
// standard input and output and standard error on the null device (or
// inherited, or a given descriptor). Output lines and the termination arrive
// on the main run loop; runProcess() runs a child to its end on the calling
// thread instead. SIGPIPE is ignored process-wide once the first process is
// launched; the child starts with default signal dispositions, an empty
// signal mask and no descriptors but 0, 1 and 2. Every failure to start
// (path, pipes, file actions, the spawn itself) is returned as an Error whose
// message names the program; callers log it. Signals reach only the child
// itself (a pidfd), never a process that reused its pid.
//
// Output is read in lines of at most `maxLineLength` bytes: a longer line is
// dropped and counts as garbled output (Termination::garbledOutput), so a
// child can never make us buffer without bound.
//
// The run loop (the System's main run loop) must outlive every process launched on it.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/core/Duration.h"
#include "platform/core/LineSplitter.h"
#include "platform/core/Result.h"

namespace platform {

class RunLoop;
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
    // Standard error to a pipe of ours, read in lines as standard output is
    // (onErrorLine; runProcess() collects it); over-long lines are dropped
    // without counting as garbled output. Overrides the two options around it.
    bool captureStandardError = false;
    // When above 2: the child's standard error (the caller keeps and closes its own).
    int standardErrorDescriptor = -1;
    // The child leads a new session: no controlling terminal and outside our
    // process group, so it outlives us (a program reopened for the user).
    bool newSession = false;
    // How long the process may run before it gets SIGTERM, then SIGKILL
    // after `killGrace`; without `terminateFirst`, SIGKILL at once.
    std::optional<Seconds> timeLimit;
    Seconds killGrace{1.0};
    bool terminateFirst = true;
    // The child's exit ends its output: what it left in the pipes is read,
    // a descendant that keeps them open is not waited for.
    bool outputEndsAtExit = false;
    // Else write() fails while the child has not taken the bytes it was last
    // given: a full pipe counts as a failed write, as a closed one does.
    bool queueStandardInput = true;
    // Longest standard-output line kept, in bytes (line feed not counted).
    std::size_t maxLineLength = LineSplitter::kDefaultMaxLineLength;
    // runProcess(): most bytes of standard output collected; beyond, garbled.
    std::size_t maxOutputLength = 16 * 1024 * 1024;
};

struct Termination {
    int exitCode = -1;            // when it exited
    std::optional<int> signal;    // when a signal ended it
    bool timedOut = false;        // the time limit ended it
    bool garbledOutput = false;   // output was dropped: a line over maxLineLength (or past maxOutputLength)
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
    // the child was asked to end (terminate(), kill(), the time limit) or
    // outputEndsAtExit is set: then its exit ends the output.
    std::function<void(const std::string& line)> onLine;
    // Standard-error lines, with captureStandardError; as onLine.
    std::function<void(const std::string& line)> onErrorLine;
    std::function<void(const Termination&)> onTermination;

    static std::shared_ptr<LaunchedProcess> create(System& system, LaunchOptions options);
    // Callbacks on `loop` instead of the System's main run loop.
    static std::shared_ptr<LaunchedProcess> create(RunLoop& loop, LaunchOptions options);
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
    // Any other signal, to this child only; does not count as asking it to end.
    // False when it has ended or cannot be signalled.
    bool signal(int signo);
    // Launched and not yet reaped.
    bool isRunning() const;
    pid_t pid() const;

    // Blocks until the process has ended and its output is read, without
    // running callbacks (they still arrive on the run loop later); for programs
    // that have no run loop. The time limit applies here too, in real time.
    // Returns the termination (exitCode -1 when never launched).
    Termination waitUntilExit();

    struct State;  // opaque: the engine's state, shared with its I/O thread

private:
    LaunchedProcess(RunLoop& loop, LaunchOptions options);
    std::shared_ptr<State> state_;
};

// Runs a program to completion on the calling thread: standard output
// collected (over-long lines dropped, at most maxOutputLength bytes),
// standard input given (when it is piped) and then closed; the time limit
// applies in real time. Without a pump the thread sleeps until the child's
// events; with one, `pump(slice)` is called in slices of at most 0.01 s
// while the child runs, so the caller's run loop keeps turning (its timers
// and notices still run). The pump must not start this run again.
struct CompletedProcess {
    Termination termination;
    std::string standardOutput;
    std::string standardError;  // with captureStandardError
};
Result<CompletedProcess> runProcess(const LaunchOptions& options, const std::string& standardInput = {},
                                    const std::function<void(Seconds slice)>& pump = {});

// Runs `body` in a child forked from this process and waits for its end:
// the child's standard input is the null device, its standard output and
// error are collected (at most `maxOutputLength` bytes each; beyond, garbled),
// and it exits with what `body` returns (through exit(), so its atexit work
// runs). For a program that answers many short requests the way separate runs
// of itself would, without loading itself again for each. The calling process
// must have no other threads (only the forking thread lives on in the child).
// The child dies with its parent.
Result<CompletedProcess> runForked(const std::function<int()>& body, std::size_t maxOutputLength = 16 * 1024 * 1024);

// The first regular, executable file named `name` in the absolute folders
// of PATH (relative entries are skipped); none when there is none. `name`
// holds no "/".
std::optional<std::string> findExecutableInPath(const std::string& name);

// Starts a program that outlives us (a program reopened for the user): in a
// new session, standard input at its end, standard output on the null device,
// standard error as `options` say. Nothing reports its end; a thread of ours
// reaps it, so it leaves no zombie. The error says why it did not start.
Status launchDetached(LaunchOptions options);

}  // namespace platform
