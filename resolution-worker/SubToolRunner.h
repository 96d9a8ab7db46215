#pragma once
// Isolated sub-steps: the worker's own executable started again as a child
// with an option word, waited for with a time limit while the run loop keeps
// turning, and its one JSON reply read. The child re-reads everything from
// the system, so its answer never lags behind what this process just did.
#include <optional>
#include <string>
#include <vector>

#include "resolution-worker/WorkerEnvironment.h"
#include "resolution-worker/WorkerJson.h"

namespace brannock {

// What one sub-step left behind: its exit status (128 + the signal number
// when it was killed) and everything it wrote on standard output.
struct SubToolRun {
    int status = 0;
    std::string output;
};

// Starts one sub-step. The worker's own runner starts its executable again;
// tests run the step in-process on the simulated world.
class SubToolRunner {
public:
    virtual ~SubToolRunner() = default;
    // Runs `arguments` (option word first) within `limit`; none when
    // the step could not be started. Main thread; the run loop keeps turning
    // through env.runFor while it waits.
    virtual std::optional<SubToolRun> run(WorkerEnvironment& env, const std::vector<std::string>& arguments,
                                          platform::Seconds limit) = 0;
};

// The worker's executable as a child: standard input at its end, standard
// output to a pipe (over 4 MiB is garbled: no output), standard error shared;
// killed (SIGKILL) past its limit times platform::kBuildSlowdown, in real
// time. A child that cannot be started writes a "tool-launch-failed" line to
// standard error. Nothing is started without a resolved own executable.
class ProcessSubToolRunner final : public SubToolRunner {
public:
    std::optional<SubToolRun> run(WorkerEnvironment& env, const std::vector<std::string>& arguments,
                                  platform::Seconds limit) override;
};

// The reply dictionary when the step (through env.subToolRunner()) exited
// with status 0, else none. A non-zero status writes a "tool-failure" line
// to standard error; more than 0.25 s writes a timing line.
std::optional<Json> runSubTool(WorkerEnvironment& env, const std::vector<std::string>& arguments, platform::Seconds limit);

// Writes "scaling-timing <phase> <seconds>s" (the time since `startedAt`) to standard error.
void logPhaseTiming(WorkerEnvironment& env, const std::string& phase, platform::HostTime startedAt);

// The "displays" list of a fresh "--list" child, or none.
std::optional<Json> freshLayout(WorkerEnvironment& env);
// The "mode" record of a fresh "--mode" child, or an empty object.
Json freshMode(WorkerEnvironment& env, std::uint32_t id);
// Three matching "--mode" answers in a row within 6 seconds.
bool waitForModeSettled(WorkerEnvironment& env, std::uint32_t id, const Json& wanted);

}  // namespace brannock
