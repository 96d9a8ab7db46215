/*
 * Starts real child processes, mostly `/bin/sh` scripts, and checks what is reported of their
 * lines, exit status, signals and time limits. In most tests `start()` ties the callbacks to a
 * `Recorder` and launches, then `waitForLines` or `waitForEnd` turns the run loop until the
 * awaited event arrives. Two clocks are at work: a limit watched by the fixture's loop is reached
 * with `system.advance`, while `kDeadline` bounds the real wait for a child. The blocking calls,
 * `waitUntilExit` and `runProcess`, apply their limits in real time instead. Callbacks write into
 * locals of the test, so those must outlive the last delivery.
 */
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/core/LaunchedProcess.h"
#include "platform/core/ProcessIdentity.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

using platform::CompletedProcess;
using platform::LaunchedProcess;
using platform::LaunchOptions;
using platform::Termination;
using platform::testing::TestSystem;

namespace {

// Shorter than the `sleep 30` in the scripts, so a single wait begun at launch runs out before
// such a child would end by itself.
constexpr platform::Seconds kDeadline{20.0};  // real seconds an event may take to arrive

// Runs a file directly, with no shell between, so the exit status or signal in the termination is
// the program's own.
LaunchOptions program(std::string path, std::vector<std::string> arguments = {}) {
    LaunchOptions o;
    o.executable = std::move(path);
    o.arguments = std::move(arguments);
    return o;
}

// The word after the script in `sh -c` becomes `$0`, so "sh" fills that place and `extra` begins
// at `$1`. With `extra` = {"a b"} the script sees `$1` as `a b`, one argument with its space kept.
LaunchOptions shell(const std::string& script, std::vector<std::string> extra = {}) {
    LaunchOptions o;
    o.executable = "/bin/sh";
    o.arguments = {"-c", script, "sh"};
    for (auto& e : extra) o.arguments.push_back(std::move(e));
    return o;
}

// Records everything a process reports, in arrival order.
struct Recorder {
    std::vector<std::string> lines;
    std::vector<Termination> terminations;
    // Lines and ends share this one list because the two vectors above cannot show which came
    // first.
    std::vector<std::string> events;  // "line" / "end"
    // Starts true and is and-ed by each callback, so a single call on another thread leaves it
    // false for good. Without any callback it stays true.
    bool onMainThread = true;
};

class LaunchedProcessTest : public ::testing::Test {
protected:
    // Sets the callbacks before launching, so they are in place for the first line. They hold `r`
    // by reference: it must live until the last delivery. A failed launch is only recorded as a
    // test failure and the process is still returned.
    std::shared_ptr<LaunchedProcess> start(LaunchOptions options, Recorder& r) {
        auto p = LaunchedProcess::create(system, std::move(options));
        auto* loop = &system.loop();
        p->onLine = [&r, loop](const std::string& line) {
            r.onMainThread = r.onMainThread && loop->isMainThread();
            r.lines.push_back(line);
            r.events.push_back("line");
        };
        p->onTermination = [&r, loop](const Termination& t) {
            r.onMainThread = r.onMainThread && loop->isMainThread();
            r.terminations.push_back(t);
            r.events.push_back("end");
        };
        auto status = p->launch();
        EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().message);
        return p;
    }
    // False when the deadline passes first. Tests assert the result before they read
    // `terminations[0]`, which would be out of range on an empty vector.
    bool waitForEnd(const Recorder& r) {
        return system.loop().waitFor([&] { return !r.terminations.empty(); }, kDeadline);
    }
    // Waits for at least `n` lines; more may have arrived by the time it returns.
    bool waitForLines(const Recorder& r, std::size_t n) {
        return system.loop().waitFor([&] { return r.lines.size() >= n; }, kDeadline);
    }
    // A handle on the child of `parent` whose pid is `pidLine`; pinned while
    // its parent still runs, so it cannot reach a reused pid. Taken once the
    // child runs sleep: between its fork and its exec its identity changes.
    std::optional<platform::ProcessHandle> childOf(const LaunchedProcess& parent, const std::string& pidLine) {
        std::optional<platform::ProcessHandle> child;
        // The result of the wait is ignored because `child` carries the outcome: it stays empty if
        // the pid is not a child of `parent` or the deadline passes.
        system.loop().waitFor(
            [&] {
                auto info = platform::processInfo(std::atoi(pidLine.c_str()));
                // Returning true ends the wait with `child` still empty, so the caller fails at
                // once instead of after the whole deadline.
                if (!info || info->parentPid != parent.pid()) return true;  // not (or no longer) its child
                const std::string& path = info->path;
                // The length is tested first because `size() - 6` would wrap around for a shorter
                // path and `compare` would throw. While the child is still the forked shell, say
                // `/bin/sh`, its last six characters are `bin/sh`, so the answer is false and the
                // wait goes on.
                if (path.size() < 6 || path.compare(path.size() - 6, 6, "/sleep") != 0) return false;
                auto handle = platform::ProcessHandle::open(*info);
                // If opening fails the next round looks the process up again, and the parent check
                // above may then end the wait.
                if (handle) child = std::move(handle.value());
                return child.has_value();
            },
            kDeadline);
        return child;
    }

    // A member of the fixture, so it outlives the locals of a test body: a process held there is
    // released while the loop still exists.
    TestSystem system;
};

// ----------------------------------------------------------------- output lines

struct LinesCase {
    // Becomes the suffix of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    std::string script;
    // The lines as delivered, without their line feeds.
    std::vector<std::string> expected;
};

class OutputLines : public LaunchedProcessTest, public ::testing::WithParamInterface<LinesCase> {};

TEST_P(OutputLines, SplitOnLineFeedsAndEndWithOneTermination) {
    Recorder r;
    auto p = start(shell(GetParam().script), r);
    ASSERT_TRUE(waitForEnd(r));
    // Goes on well past the end so that a second termination or a late line would show up before
    // the counts are checked.
    system.advance(60s);
    system.runUntilIdle();
    EXPECT_EQ(r.lines, GetParam().expected);
    ASSERT_EQ(r.terminations.size(), 1u);
    // Together with the single termination this proves that each line came before the end.
    EXPECT_EQ(r.events.back(), "end");
    EXPECT_TRUE(r.terminations[0].exitedNormally());
    EXPECT_EQ(r.terminations[0].exitCode, 0);
    EXPECT_FALSE(r.terminations[0].timedOut);
    EXPECT_TRUE(r.onMainThread);
    EXPECT_FALSE(p->isRunning());
}

// `\\n` in the C++ text reaches the child's printf as `\n`, and `\\377\\376` as octal escapes for
// the bytes 0xFF 0xFE. The line of 300000 bytes is larger than a Linux pipe's default 65536, so it
// has to be joined from several reads.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputLines,
    ::testing::Values(
        LinesCase{"TrailingNewline", "printf 'a\\nb\\n'", {"a", "b"}},
        LinesCase{"LastLineWithoutNewline", "printf 'a\\nlast'", {"a", "last"}},
        LinesCase{"EmptyLinesKept", "printf '\\n\\nx\\n'", {"", "", "x"}},
        LinesCase{"NoOutput", "true", {}},
        LinesCase{"RawBytesAndCarriageReturnKept", "printf 'a\\r\\n\\377\\376\\n'", {"a\r", "\xff\xfe"}},
        LinesCase{"LineLongerThanOneRead", "head -c 300000 /dev/zero | tr '\\000' x",
                  {std::string(300000, 'x')}},
        LinesCase{"ManyLinesInOrder", "i=0; while [ $i -lt 2000 ]; do echo $i; i=$((i+1)); done", [] {
                      // The numbers 0 to 1999 as the script prints them: a lost, doubled or
                      // misplaced line breaks the comparison.
                      std::vector<std::string> v;
                      for (int i = 0; i < 2000; ++i) v.push_back(std::to_string(i));
                      return v;
                  }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LaunchedProcessTest, ReportsExitStatusAndSignal) {
    struct Case {
        std::string script;
        int exitCode;
        std::optional<int> signal;
    };
    // `$$` is the shell's own pid, so it kills itself. An end by signal has the exit code -1 and
    // carries the signal; an ordinary exit has no signal.
    for (const Case& c : {Case{"exit 3", 3, std::nullopt}, Case{"kill -KILL $$", -1, SIGKILL},
                          Case{"kill -TERM $$", -1, SIGTERM}}) {
        Recorder r;
        auto p = start(shell(c.script), r);
        ASSERT_TRUE(waitForEnd(r)) << c.script;
        EXPECT_EQ(r.terminations[0].exitCode, c.exitCode) << c.script;
        EXPECT_EQ(r.terminations[0].signal, c.signal) << c.script;
        // "Normally" means that the child exited by itself, whatever the status: `exit 3` counts,
        // a signal does not.
        EXPECT_EQ(r.terminations[0].exitedNormally(), !c.signal) << c.script;
        EXPECT_FALSE(r.terminations[0].timedOut) << c.script;
    }
}

// ------------------------------------------------------------------ time limit

TEST_F(LaunchedProcessTest, TimeLimitTerminatesTheProcessAndReportsItOnce) {
    // `exec` puts sleep in the shell's place, so the signal reaches sleep itself and no further
    // process is left holding the output pipe.
    auto options = shell("exec sleep 30");
    options.timeLimit = 5s;
    Recorder r;
    auto p = start(options, r);
    // 4.9 s is just below the limit of 5 s and must change nothing. The 200 ms added later make
    // 5.1 s and cross it.
    system.advance(4900ms);
    system.runUntilIdle();
    EXPECT_TRUE(p->isRunning());
    EXPECT_TRUE(r.terminations.empty());

    system.advance(200ms);
    ASSERT_TRUE(waitForEnd(r));
    EXPECT_TRUE(r.terminations[0].timedOut);
    EXPECT_EQ(r.terminations[0].signal, SIGTERM);
    system.advance(30s);  // the kill grace timer is gone and nothing repeats
    system.runUntilIdle();
    EXPECT_EQ(r.terminations.size(), 1u);
    EXPECT_EQ(system.loop().pendingTimers(), 0u);
}

TEST_F(LaunchedProcessTest, ProcessIgnoringTerminationIsKilledAfterTheGrace) {
    // An ignored signal stays ignored across `exec`, so sleep does not react to SIGTERM either and
    // has to be ended by SIGKILL.
    auto options = shell("trap '' TERM; echo ready; exec sleep 30");
    options.timeLimit = 2s;
    options.killGrace = 1s;
    Recorder r;
    auto p = start(options, r);
    ASSERT_TRUE(waitForLines(r, 1));  // the trap is in place
    // The first step reaches the limit of 2 s, which asks the child to terminate and begins the
    // grace; the second lets that 1 s run out.
    system.advance(2s);
    system.advance(1s);
    ASSERT_TRUE(waitForEnd(r));
    EXPECT_TRUE(r.terminations[0].timedOut);
    EXPECT_EQ(r.terminations[0].signal, SIGKILL);
    EXPECT_EQ(r.lines, std::vector<std::string>{"ready"});
    EXPECT_EQ(r.terminations.size(), 1u);
}

// The background sleep inherits the write end of the output pipe, so the pipe does not reach end
// of file when the main child dies. The termination must arrive all the same, and before it the
// text after the last line feed, "partial", as a line of its own.
TEST_F(LaunchedProcessTest, DescendantHoldingTheOutputDoesNotHoldBackATimedOutTermination) {
    // One write holds the pid line and the unfinished last line.
    auto options = shell("sleep 30 & printf '%s\\npartial' $!; exec sleep 30");
    options.timeLimit = 1s;
    Recorder r;
    auto p = start(options, r);
    ASSERT_TRUE(waitForLines(r, 1));
    // Taken before the time limit strikes, because `childOf` recognises the descendant by its
    // running parent.
    auto descendant = childOf(*p, r.lines[0]);
    ASSERT_TRUE(descendant);
    system.advance(1s);
    // The result is kept, not asserted here: a failing ASSERT would leave the test before the
    // descendant is killed and its sleep would go on.
    bool ended = waitForEnd(r);
    EXPECT_TRUE(descendant->signal(SIGKILL).ok());
    ASSERT_TRUE(ended);
    EXPECT_EQ(r.lines.back(), "partial");
    EXPECT_EQ(r.terminations[0].signal, SIGTERM);
}

TEST_F(LaunchedProcessTest, ExitEndsTheOutputWhenAskedThoughADescendantHoldsIt) {
    // `read go` holds the shell until the test has its handle on the background sleep. Then "bye"
    // is written right before the exit, so it must still be read although the sleep keeps the pipe
    // open.
    auto options = shell("sleep 30 & echo $!; read go; echo bye");
    options.outputEndsAtExit = true;
    Recorder r;
    auto p = start(options, r);
    ASSERT_TRUE(waitForLines(r, 1));
    auto descendant = childOf(*p, r.lines[0]);
    ASSERT_TRUE(descendant);
    ASSERT_TRUE(p->write("go\n"));
    bool ended = waitForEnd(r);
    EXPECT_TRUE(descendant->signal(SIGKILL).ok());
    ASSERT_TRUE(ended);
    EXPECT_EQ(r.lines.back(), "bye");
    EXPECT_EQ(r.terminations[0].exitCode, 0);
}

// Built by hand because `start()` sets no `onErrorLine`. The final `err2` has no line feed and
// must still come as a line.
TEST_F(LaunchedProcessTest, StandardErrorArrivesInItsOwnLines) {
    auto options = shell("echo out; echo err1 >&2; printf 'err2' >&2");
    options.captureStandardError = true;
    Recorder r;
    std::vector<std::string> errors;
    auto p = LaunchedProcess::create(system, options);
    p->onLine = [&](const std::string& line) { r.lines.push_back(line); };
    p->onErrorLine = [&](const std::string& line) { errors.push_back(line); };
    p->onTermination = [&](const Termination& t) { r.terminations.push_back(t); };
    ASSERT_TRUE(p->launch().ok());
    ASSERT_TRUE(waitForEnd(r));
    EXPECT_EQ(r.lines, std::vector<std::string>{"out"});
    EXPECT_EQ(errors, (std::vector<std::string>{"err1", "err2"}));

    // The collected form keeps the text as it was written: a line feed inside "err1\nerr2" and
    // none added at its end.
    auto collected = platform::runProcess(options);
    ASSERT_TRUE(collected.ok());
    EXPECT_EQ(collected->standardOutput, "out\n");
    EXPECT_EQ(collected->standardError, "err1\nerr2");
}

TEST_F(LaunchedProcessTest, UnqueuedInputFailsOnceThePipeIsFull) {
    auto options = shell("echo ready; exec sleep 30");
    // Sleep does not read its input, so the pipe can only fill up: `1 << 20` is 1048576 bytes,
    // sixteen times the 65536 a Linux pipe holds by default.
    options.queueStandardInput = false;
    Recorder r;
    auto p = start(options, r);
    ASSERT_TRUE(waitForLines(r, 1));
    // More than a pipe holds: what it takes is written, the rest waits, and
    // the next write fails because the child has not read it.
    EXPECT_TRUE(p->write(std::string(1 << 20, 'x')));
    EXPECT_FALSE(p->write("stop\n"));
    p->kill();
    ASSERT_TRUE(waitForEnd(r));
}

// ------------------------------------------------------- ownership and lifetime

TEST_F(LaunchedProcessTest, OwnerDroppingTheProcessStillGetsEveryLineAndOneTermination) {
    Recorder r;
    // At end of file `read x` leaves `x` empty, so the second line is exactly "two:". It can only
    // be printed after the owner has let go.
    auto p = start(shell("echo one; read x; echo \"two:$x\""), r);
    ASSERT_TRUE(waitForLines(r, 1));
    p.reset();  // closes standard input: the child reads end of file and goes on
    ASSERT_TRUE(waitForEnd(r));
    system.runUntilIdle();
    EXPECT_EQ(r.lines, (std::vector<std::string>{"one", "two:"}));
    EXPECT_EQ(r.terminations.size(), 1u);
    EXPECT_EQ(r.terminations[0].exitCode, 0);
}

TEST_F(LaunchedProcessTest, CallbacksThatHoldTheProcessAreReleasedAfterTermination) {
    auto p = LaunchedProcess::create(system, shell("echo hi"));
    // A weak pointer does not keep the process alive, so it can tell when the last owner is gone.
    std::weak_ptr<LaunchedProcess> watch = p;
    int ends = 0;
    // Both callbacks own the process that owns them. This cycle would keep it alive for ever
    // unless the callbacks are dropped after the termination.
    p->onLine = [p](const std::string&) {};
    p->onTermination = [p, &ends](const Termination&) { ++ends; };
    ASSERT_TRUE(p->launch().ok());
    p.reset();
    ASSERT_TRUE(system.loop().waitFor([&] { return ends == 1; }, kDeadline));
    // Lets the loop finish what follows the termination callback before the process is expected to
    // be gone.
    system.runUntilIdle();
    EXPECT_TRUE(watch.expired());
}

TEST_F(LaunchedProcessTest, CallbacksSetAfterLaunchAreUsed) {
    auto p = LaunchedProcess::create(system, shell("echo late"));
    ASSERT_TRUE(p->launch().ok());
    std::vector<std::string> lines;
    bool ended = false;
    // Not too late even if the child has already finished: deliveries wait for the loop, which
    // first turns in the `waitFor` below.
    p->onLine = [&](const std::string& l) { lines.push_back(l); };
    p->onTermination = [&](const Termination&) { ended = true; };
    ASSERT_TRUE(system.loop().waitFor([&] { return ended; }, kDeadline));
    EXPECT_EQ(lines, std::vector<std::string>{"late"});
}

// ------------------------------------------------------------- standard input

TEST_F(LaunchedProcessTest, LargeInputIsWrittenWholeAndInOrder) {
    std::string payload;
    std::vector<std::string> expected;
    // Numbered lines make any loss or swap visible. In all they come to 648890 bytes, about ten
    // times what a pipe holds by default.
    for (int i = 0; i < 60000; ++i) {
        expected.push_back("line-" + std::to_string(i));
        payload += expected.back() + "\n";
    }
    Recorder r;
    auto p = start(program("/bin/cat"), r);
    // Far more than a pipe holds: most of it is queued and written as cat reads.
    std::size_t chunk = 1;
    // Chunks grow as 1, 4, 13, 40, 121, so the writes cut lines at changing places. `at` moves by
    // the old `chunk` before that grows, and `substr` shortens the last piece to what is left.
    for (std::size_t at = 0; at < payload.size(); at += chunk, chunk = chunk * 3 + 1)
        ASSERT_TRUE(p->write(payload.substr(at, chunk)));
    // Closing must not discard what is still queued: new writes are refused from here on, yet cat
    // has to receive the whole payload before its end of file.
    p->closeStandardInput();
    EXPECT_FALSE(p->write("after close\n"));
    ASSERT_TRUE(waitForEnd(r));
    EXPECT_EQ(r.lines.size(), expected.size());
    // Compared inside EXPECT_TRUE, so a failure does not print 60000 lines twice.
    EXPECT_TRUE(r.lines == expected);
    EXPECT_EQ(r.terminations[0].exitCode, 0);
}

TEST_F(LaunchedProcessTest, WritingToAClosedInputFailsWithoutSignallingUs) {
    Recorder r;
    auto p = start(shell("exec 0<&-; echo ready; exec sleep 30"), r);
    // The wait matters: before `exec 0<&-` has run the pipe still has a reader, and the write
    // could succeed.
    ASSERT_TRUE(waitForLines(r, 1));
    EXPECT_FALSE(p->write("ping\n"));  // EPIPE; SIGPIPE is ignored
    EXPECT_FALSE(p->write("ping\n"));
    p->kill();
    ASSERT_TRUE(waitForEnd(r));
    EXPECT_EQ(r.terminations[0].signal, SIGKILL);
    EXPECT_FALSE(r.terminations[0].timedOut);
    EXPECT_FALSE(p->write("x"));
    p->kill();  // after the end: nothing happens
    p->terminate();
}

// ---------------------------------------------------------------- launch errors

TEST_F(LaunchedProcessTest, LaunchFailuresReturnAnErrorAndNeverCallBack) {
    // The content is a valid script, so the missing execute permission set below is what makes the
    // launch fail.
    std::string plain = system.root() + "/plain-file";
    std::ofstream(plain) << "#!/bin/sh\necho no\n";
    ::chmod(plain.c_str(), 0644);
    struct Case {
        const char* name;
        LaunchOptions options;
    };
    LaunchOptions badFolder = shell("pwd");
    badFolder.workingDirectory = system.root() + "/missing";
    LaunchOptions badEnvironment = shell("true");
    // A name containing `=` cannot be told apart in an environment: `A=B=c` reads as `A` with the
    // value `B=c`.
    badEnvironment.extraEnvironment["A=B"] = "c";
    const Case cases[] = {
        {"missing program", program("/nonexistent/program")},
        {"folder", program("/bin")},
        {"not executable", program(plain)},
        {"relative path", program("bin/sh")},
        {"missing working folder", badFolder},
        {"bad environment name", badEnvironment},
    };
    for (const auto& c : cases) {
        auto p = LaunchedProcess::create(system, c.options);
        int calls = 0;
        p->onLine = [&](const std::string&) { ++calls; };
        p->onTermination = [&](const Termination&) { ++calls; };
        auto status = p->launch();
        EXPECT_FALSE(status.ok()) << c.name;
        if (!status.ok()) {
            EXPECT_FALSE(status.error().message.empty()) << c.name;
        }
        EXPECT_FALSE(p->isRunning()) << c.name;
        EXPECT_FALSE(p->write("x")) << c.name;
        // Gives a delayed callback both the time and the loop turns it would need to be counted.
        system.advance(10s);
        system.runUntilIdle();
        EXPECT_EQ(calls, 0) << c.name;
    }
}

TEST_F(LaunchedProcessTest, SecondLaunchIsRefused) {
    Recorder r;
    auto p = start(shell("true"), r);
    // The refusal must leave the first run alone, which still ends with its one termination.
    EXPECT_FALSE(p->launch().ok());
    ASSERT_TRUE(waitForEnd(r));
    EXPECT_EQ(r.terminations.size(), 1u);
}

// ------------------------------------------------------------ over-long lines

TEST_F(LaunchedProcessTest, OverlongLineIsDroppedAsGarbledOutput) {
    // The middle line has 300000 bytes against a cap of 1000. It is dropped whole, so no piece of
    // it shows up between its neighbours, and the lines after it are read as usual.
    auto options = shell("echo before; head -c 300000 /dev/zero | tr '\\000' x; echo; echo after");
    options.maxLineLength = 1000;
    Recorder r;
    auto p = start(options, r);
    ASSERT_TRUE(waitForEnd(r));
    EXPECT_EQ(r.lines, (std::vector<std::string>{"before", "after"}));
    EXPECT_TRUE(r.terminations[0].garbledOutput);
    EXPECT_EQ(r.terminations[0].exitCode, 0);

    auto collected = platform::runProcess(options);
    ASSERT_TRUE(collected.ok());
    EXPECT_EQ(collected->standardOutput, "before\nafter\n");
    EXPECT_TRUE(collected->termination.garbledOutput);

    // Each line is 11 bytes with its line feed, 1100 in all, so a bound of 55 keeps five lines and
    // drops the other 95.
    auto capped = shell("i=0; while [ $i -lt 100 ]; do echo 0123456789; i=$((i+1)); done");
    capped.maxOutputLength = 55;  // five whole lines
    auto bounded = platform::runProcess(capped);
    ASSERT_TRUE(bounded.ok());
    EXPECT_EQ(bounded->standardOutput.size(), 55u);
    EXPECT_TRUE(bounded->termination.garbledOutput);
    EXPECT_EQ(bounded->termination.exitCode, 0) << "the child is drained, never blocked";
}

// ------------------------------------------------------------ the child's world

std::string realPath(const std::string& path) {
    // Of the size `realpath` requires for a caller's buffer. Links are resolved because the
    // child's `pwd` may print the resolved folder; a path that cannot be resolved is returned
    // unchanged.
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

TEST_F(LaunchedProcessTest, ChildGetsArgumentsEnvironmentFolderAndOnlyItsOwnDescriptors) {
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    // The child has descriptors 0 to 2 in any case, so a leak can only be recognised from 3
    // upwards.
    ASSERT_GE(leaked, 3);
    // Prints nine lines: three arguments, the variable, the folder, the target of standard error,
    // closed or leaked, and two signal masks. `$HOME` must stay literal because the shell does not
    // expand the content of `"$@"` again.
    auto options = shell(
        "printf '%s\\n' \"$@\"; echo \"env=$VISTREL_TEST_VALUE\"; pwd; readlink /proc/self/fd/2; "
        "if test -e /proc/$$/fd/" + std::to_string(leaked) + "; then echo leaked; else echo closed; fi; "
        "grep -E '^Sig(Blk|Ign):' /proc/self/status",
        {"a b", "$HOME", ""});
    options.extraEnvironment["VISTREL_TEST_VALUE"] = "x=1 y";
    options.workingDirectory = system.root();
    Recorder r;
    auto p = start(options, r);
    ASSERT_TRUE(waitForEnd(r));
    ::close(leaked);
    ASSERT_EQ(r.lines.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(r.lines.begin(), r.lines.begin() + 7),
              (std::vector<std::string>{"a b", "$HOME", "", "env=x=1 y", realPath(system.root()), "/dev/null",
                                        "closed"}));
    // Standard signals (1 to 31) are neither blocked nor ignored, although we
    // ignore SIGPIPE; the C library keeps its own real-time signals to itself.
    for (int i : {7, 8}) {
        auto tab = r.lines[i].find('\t');
        ASSERT_NE(tab, std::string::npos) << r.lines[i];
        // The text after the tab is a hexadecimal mask in which signal n is bit n - 1. 0x7FFFFFFF
        // therefore covers signals 1 to 31, and an inherited ignored SIGPIPE (13) would show as
        // 0x1000.
        auto mask = std::strtoull(r.lines[i].c_str() + tab + 1, nullptr, 16);
        EXPECT_EQ(mask & 0x7FFFFFFFull, 0u) << r.lines[i];
    }
}

// `readlink` writes no terminating zero, so the string is built from the returned length. A
// failure gives an empty string.
std::string linkTarget(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

TEST_F(LaunchedProcessTest, UncapturedOutputGoesToTheNullDeviceAndStandardErrorCanBeInherited) {
    // Passed to the script as `$1`. Inside `$(...)` the pid `$$` is still that of the main shell,
    // so the links read are its own and not those of the substitution, whose output is a pipe.
    std::string report = system.root() + "/report";
    // The shell's own descriptors, read by a child whose output goes to the file.
    auto options = shell("a=$(readlink /proc/$$/fd/1); b=$(readlink /proc/$$/fd/2); "
                         "printf '%s\\n%s\\n' \"$a\" \"$b\" > \"$1\"",
                         {report});
    options.captureStandardOutput = false;
    options.inheritStandardError = true;
    Recorder r;
    auto p = start(options, r);
    ASSERT_TRUE(waitForEnd(r));
    EXPECT_TRUE(r.lines.empty());
    std::ifstream in(report);
    std::vector<std::string> got;
    for (std::string line; std::getline(in, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "/dev/null");
    // Compared with this process's own standard error, whatever that points to while the tests
    // run.
    EXPECT_EQ(got[1], linkTarget("/proc/self/fd/2"));
}

// The count includes the descriptor `opendir` itself uses. That is the same in each call, so two
// counts can be compared. An unreadable folder gives 0.
int openDescriptors() {
    int count = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++count;
        ::closedir(d);
    }
    return count;
}

TEST_F(LaunchedProcessTest, FinishedProcessesLeaveNoDescriptorsBehind) {
    // With `dropEarly` the script waits in `read x`, so the child is still running when its owner
    // lets go; the closed input then lets it finish.
    auto runOne = [&](const std::string& script, bool dropEarly) {
        Recorder r;
        auto p = start(shell(script), r);
        if (dropEarly) p.reset();
        ASSERT_TRUE(waitForEnd(r));
    };
    // Whatever a first run opens once and keeps is thereby part of `before` and does not count as
    // a leak.
    runOne("echo warm-up", false);
    int before = openDescriptors();
    for (int i = 0; i < 10; ++i) {
        runOne("echo x", false);
        runOne("read x; echo $x", true);
        CompletedProcess c = platform::runProcess(shell("cat"), "y\n").value();
        EXPECT_EQ(c.standardOutput, "y\n");
    }
    // Thirty runs lie between the two counts, so even one descriptor left by a single run makes
    // them differ.
    EXPECT_EQ(openDescriptors(), before);
}

// At exit the main loop can go while a child still writes: its last lines
// and its end are dropped, never posted into the freed loop.
TEST(LaunchedProcessLifetime, AChildThatOutlivesItsRunLoopEndsWithoutDeliveringAnything) {
    // Declared before the loop that is built on it, so it is destroyed after it.
    platform::testing::VirtualClock clock;
    auto loop = std::make_unique<platform::testing::ManualRunLoop>(clock);
    auto p = LaunchedProcess::create(*loop, program("/bin/cat"));
    int delivered = 0;
    p->onLine = [&](const std::string&) { ++delivered; };
    p->onTermination = [&](const Termination&) { ++delivered; };
    ASSERT_TRUE(p->launch());
    ASSERT_TRUE(p->write("before\n"));

    // The loop has not turned once, so even a "before" already posted to it was not delivered and
    // goes with it.
    loop.reset();
    ASSERT_TRUE(p->write("after\n"));
    // Gives cat its end of file, without which it would not exit and the wait below would not
    // return.
    p->closeStandardInput();
    Termination t = p->waitUntilExit();  // returns once the reader thread has posted its last
    EXPECT_EQ(t.exitCode, 0);
    EXPECT_EQ(delivered, 0);
}

// ---------------------------------------------------------- without a run loop

TEST_F(LaunchedProcessTest, WaitUntilExitBlocksAndCallbacksStillArriveOnce) {
    Recorder r;
    auto p = start(shell("echo hi; exit 4"), r);
    Termination t = p->waitUntilExit();
    EXPECT_EQ(t.exitCode, 4);
    EXPECT_FALSE(p->isRunning());
    // The blocking wait does not turn the loop: the line and the end stay queued until
    // `runUntilIdle`.
    EXPECT_TRUE(r.terminations.empty());
    system.runUntilIdle();
    EXPECT_EQ(r.lines, std::vector<std::string>{"hi"});
    ASSERT_EQ(r.terminations.size(), 1u);
    EXPECT_EQ(r.terminations[0].exitCode, 4);
}

TEST_F(LaunchedProcessTest, WaitUntilExitAppliesTheTimeLimitInRealTime) {
    auto options = shell("exec sleep 30");
    // Nothing here advances the fixture's clock, so it is real time that reaches the limit, long
    // before the 30 s of sleep are over.
    options.timeLimit = 50ms;
    Recorder r;
    auto p = start(options, r);
    Termination t = p->waitUntilExit();
    EXPECT_TRUE(t.timedOut);
    EXPECT_EQ(t.signal, SIGTERM);
}

TEST(RunProcess, CollectsOutputFeedsInputAndReportsTheEnd) {
    std::string big;
    // 588890 bytes, more than a pipe holds in either direction. Writing all of it before reading
    // would hang: cat stops reading once its own output pipe is full.
    for (int i = 0; i < 100000; ++i) big += std::to_string(i) + "\n";
    auto echoed = platform::runProcess(program("/bin/cat"), big);
    ASSERT_TRUE(echoed.ok());
    EXPECT_TRUE(echoed->standardOutput == big);
    EXPECT_EQ(echoed->termination.exitCode, 0);

    // A child that never reads its input neither blocks us nor kills us.
    auto ignoring = platform::runProcess(shell("echo done; exit 7"), big);
    ASSERT_TRUE(ignoring.ok());
    EXPECT_EQ(ignoring->standardOutput, "done\n");
    EXPECT_EQ(ignoring->termination.exitCode, 7);

    auto limited = shell("exec sleep 30");
    limited.timeLimit = 50ms;
    auto stopped = platform::runProcess(limited);
    ASSERT_TRUE(stopped.ok());
    EXPECT_TRUE(stopped->termination.timedOut);
    EXPECT_EQ(stopped->termination.signal, SIGTERM);

    // A program that cannot be started gives an error, not a termination with some exit code.
    EXPECT_FALSE(platform::runProcess(program("/nonexistent/program")).ok());
}

TEST(RunProcess, ChildInANewSessionKeepsOnlyItsOwnDescriptorsAndGetsTheGivenStandardError) {
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 3);
    // Close-on-exec, so the child does not get this number as well; it sees the file as its
    // standard error.
    int errors = ::memfd_create("child-stderr", MFD_CLOEXEC);
    ASSERT_GE(errors, 3);
    // The sixth field of `/proc/<pid>/stat` is the session id, which makes it the first line of
    // the output.
    auto options = shell("cut -d' ' -f6 /proc/$$/stat; "
                         "if test -e /proc/$$/fd/" + std::to_string(leaked) +
                         "; then echo leaked; else echo closed; fi; echo oops >&2");
    options.newSession = true;
    options.standardErrorDescriptor = errors;
    auto run = platform::runProcess(options);
    ::close(leaked);
    ASSERT_TRUE(run.ok()) << run.error().message;
    auto lines = run->standardOutput;
    const std::string ownSession = std::to_string(::getsid(0));
    EXPECT_NE(lines.substr(0, lines.find('\n')), ownSession);
    // The line feeds on both sides make sure that "closed" is a whole line after the session id.
    EXPECT_NE(lines.find("\nclosed\n"), std::string::npos) << lines;
    char buffer[16] = {};
    // Reads from offset 0 explicitly: the child's write moved the file position it shares with us
    // to 5, where a plain `read` would find nothing.
    EXPECT_EQ(::pread(errors, buffer, sizeof buffer, 0), 5);
    EXPECT_STREQ(buffer, "oops\n");
    ::close(errors);
}

// The worker's sub-steps: a blocking run that keeps the caller's loop turning.
TEST_F(LaunchedProcessTest, SynchronousRunPumpsTheCallersLoopAndItsDeadlineKillsAtOnce) {
    int pumps = 0;
    double longest = 0;
    bool posted = false;
    system.loop().post([&] { posted = true; });
    // Stands for a caller that must stay responsive: it is handed the time it may spend, and the
    // longest such slice is kept to check the bound of 10 ms below.
    auto pump = [&](platform::Seconds slice) {
        ++pumps;
        longest = std::max(longest, slice.count());
        // The condition is never true, so the wait ends when the slice is used up.
        system.loop().waitFor([] { return false; }, slice);  // the loop waits for its next event
    };
    auto stubborn = shell("trap '' TERM; echo started; exec sleep 30");
    stubborn.timeLimit = 300ms;
    stubborn.terminateFirst = false;
    auto killed = platform::runProcess(stubborn, {}, pump);
    ASSERT_TRUE(killed.ok());
    EXPECT_TRUE(killed->termination.timedOut);
    EXPECT_EQ(killed->termination.signal, SIGKILL) << "no gentler signal first";
    EXPECT_EQ(killed->standardOutput, "started\n") << "output so far is kept";
    EXPECT_GT(pumps, 0);
    // The small addend allows for rounding in the floating-point seconds.
    EXPECT_LE(longest, 0.01 + 1e-9);
    EXPECT_TRUE(posted) << "work posted to the loop runs during the wait";

    auto quick = shell("read x; echo \"got $x\"; exit 2");
    // Far more than the child needs: a run that ends within its limit must not be marked as timed
    // out.
    quick.timeLimit = kDeadline;
    auto answered = platform::runProcess(quick, "hello\n", pump);
    ASSERT_TRUE(answered.ok());
    EXPECT_FALSE(answered->termination.timedOut);
    EXPECT_EQ(answered->termination.exitCode, 2);
    EXPECT_EQ(answered->standardOutput, "got hello\n");
}

}  // namespace

// A forked run is what a separate run would give: its exit status or signal,
// everything it wrote to each stream and nothing of the parent's, standard
// input at its end, and output past the bound cut and marked garbled.
TEST(ForkedRun, GivesTheChildsExitOutputAndErrorsAsASeparateRunWould) {
    std::printf("buffered in the parent\n");  // flushed before the fork, so never the child's
    // The returned number becomes the child's exit status: 7 if `read` finds end of file, 1 if it
    // gets a byte or fails.
    auto run = platform::runForked([] {
        std::printf("out line\n");
        std::fprintf(stderr, "err line\n");
        char byte;
        return ::read(0, &byte, 1) == 0 ? 7 : 1;  // standard input is at its end
    });
    ASSERT_TRUE(run);
    EXPECT_EQ(run->termination.exitCode, 7);
    EXPECT_FALSE(run->termination.signal);
    EXPECT_EQ(run->standardOutput, "out line\n");
    EXPECT_EQ(run->standardError, "err line\n");

    // `raise` does not return here, so the run ends with the signal and not with a returned
    // status.
    auto killed = platform::runForked([] { return ::raise(SIGKILL); });
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->termination.signal, SIGKILL);

    // Writes 10000 bytes without a single line feed, so the bound of 100 cuts within a line and
    // keeps the first hundred bytes.
    auto flood = platform::runForked([] {
        for (int i = 0; i < 1000; ++i) std::fputs("0123456789", stdout);
        return 0;
    }, 100);
    ASSERT_TRUE(flood);
    EXPECT_EQ(flood->standardOutput.substr(0, 20), "01234567890123456789");
    EXPECT_EQ(flood->standardOutput.size(), 100u);
    EXPECT_TRUE(flood->termination.garbledOutput);
}
