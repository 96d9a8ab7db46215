#include "resolution-worker/SubToolRunner.h"

#include <algorithm>
#include <cstdio>

#include "platform/core/BuildSlowdown.h"
#include "platform/core/LaunchedProcess.h"
#include "resolution-worker/ModeRules.h"

namespace brannock {

namespace {

// A reply is one JSON line; anything longer is garbled output.
constexpr std::size_t kMaxReplyLength = 4 * 1024 * 1024;

}  // namespace

void logPhaseTiming(WorkerEnvironment& env, const std::string& phase, double startedAt) {
    char line[256];
    std::snprintf(line, sizeof line, "scaling-timing %s %.3fs\n", phase.c_str(), env.now() - startedAt);
    writeStandardError(line);
}

std::optional<SubToolRun> ProcessSubToolRunner::run(WorkerEnvironment& env, const std::vector<std::string>& arguments,
                                                    double limit) {
    if (env.executablePath().empty()) return std::nullopt;
    // Standard input at its end at once (a child never takes the controller's
    // commands), standard output to a pipe, standard error shared with ours.
    platform::LaunchOptions options;
    options.executable = env.executablePath();
    options.arguments = arguments;
    options.pipeStandardInput = true;
    options.inheritStandardError = true;
    // The child is this executable, as slow as this build makes it.
    options.timeLimit = limit * platform::kBuildSlowdown;
    options.terminateFirst = false;  // past its limit a child is killed, no gentler signal first
    options.maxLineLength = kMaxReplyLength;
    options.maxOutputLength = kMaxReplyLength;
    auto finished = platform::runProcess(options, {}, [&env](double seconds) { env.runFor(seconds); });
    if (!finished) {
        // Not a tool failure (no child ran), but never silent.
        printErrorEvent(protocol::ToolLaunchFailed{arguments.empty() ? std::string() : arguments.front(),
                                                   finished.error().message});
        return std::nullopt;
    }
    const platform::Termination& end = finished->termination;
    SubToolRun run;
    run.status = end.signal ? 128 + *end.signal : end.exitCode;
    // Garbled output is no reply.
    if (!end.garbledOutput) run.output = std::move(finished->standardOutput);
    return run;
}

std::optional<Json> runSubTool(WorkerEnvironment& env, const std::vector<std::string>& arguments, double limit) {
    const double startedAt = env.now();
    auto finished = env.subToolRunner().run(env, arguments, limit);
    if (!finished) return std::nullopt;
    const int exitStatus = finished->status;
    const std::string& collected = finished->output;
    std::optional<Json> reply;
    if (!collected.empty()) {
        auto parsed = platform::json::parse(collected);
        if (parsed && parsed->is_object()) reply = std::move(*parsed);
    }
    const std::string operation = arguments.empty() ? std::string() : arguments.front();
    if (exitStatus != 0) {
        printErrorEvent(protocol::ToolFailure{operation, exitStatus, reply ? *reply : Json::object()});
    }
    if (env.now() - startedAt > 0.25) logPhaseTiming(env, arguments.empty() ? "tool" : operation, startedAt);
    if (exitStatus != 0) return std::nullopt;
    return reply;
}

std::optional<Json> freshLayout(WorkerEnvironment& env) {
    auto reply = runSubTool(env, {"--list"}, 5);
    if (!reply || !isArrayMember(*reply, "displays")) return std::nullopt;
    return (*reply)["displays"];
}

Json freshMode(WorkerEnvironment& env, std::uint32_t id) {
    auto reply = runSubTool(env, {"--mode", std::to_string(id)}, 2);
    if (!reply) return Json::object();
    return objectMember(*reply, "mode");
}

bool waitForModeSettled(WorkerEnvironment& env, std::uint32_t id, const Json& wanted) {
    // The answers are children's real work: the wait stretches with this
    // build, and the remaining time is handed on in normal-build seconds.
    const double deadline = env.now() + 6 * platform::kBuildSlowdown;
    int matches = 0;
    for (;;) {
        double remaining = (deadline - env.now()) / platform::kBuildSlowdown;
        if (remaining <= 0) return false;
        auto reply = runSubTool(env, {"--mode", std::to_string(id)}, std::min(3.0, remaining));
        if (reply && modeMatches(objectMember(*reply, "mode"), wanted)) ++matches;
        else matches = 0;
        if (matches >= 3) return true;
        env.runFor(0.06);
    }
}

}  // namespace brannock
