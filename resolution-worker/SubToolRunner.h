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

// The reply dictionary when the child exited with status 0, else none. A
// child past its limit is killed (SIGKILL); a non-zero status writes a
// "tool-failure" line to standard error; more than 0.25 s writes a timing
// line. Without a resolved own executable nothing is started.
std::optional<Json> runSubTool(WorkerEnvironment& env, const std::vector<std::string>& arguments, double limit);

// Writes "scaling-timing <phase> <seconds>s" to standard error.
void logPhaseTiming(WorkerEnvironment& env, const std::string& phase, double startedAt);

// The "displays" list of a fresh "--list" child, or none.
std::optional<Json> freshLayout(WorkerEnvironment& env);
// The "mode" record of a fresh "--mode" child, or an empty object.
Json freshMode(WorkerEnvironment& env, std::uint32_t id);
// Three matching "--mode" answers in a row within 6 seconds.
bool waitForModeSettled(WorkerEnvironment& env, std::uint32_t id, const Json& wanted);

}  // namespace brannock
