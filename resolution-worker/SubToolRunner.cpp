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

void logPhaseTiming(WorkerEnvironment& env, const std::string& phase, platform::HostTime startedAt) {
    char line[256];
    std::snprintf(line, sizeof line, "scaling-timing %s %.3fs\n", phase.c_str(), (env.hostReading() - startedAt).count());
    writeStandardError(line);
}

std::optional<SubToolRun> ProcessSubToolRunner::run(WorkerEnvironment& env, const std::vector<std::string>& arguments,
                                                    platform::Seconds limit) {
    if (env.executablePath().empty()) return std::nullopt;
    // Standard input at its end at once (a child never takes the controller's
    // commands), standard output to a pipe, standard error shared with ours.
    platform::LaunchOptions options;
    options.executable = env.executablePath();
    options.arguments = arguments;
    options.pipeStandardInput = true;
    options.inheritStandardError = true;
    // The child is this executable, as slow as this build makes it.
    options.timeLimit = platform::Seconds(limit * platform::kBuildSlowdown);
    options.terminateFirst = false;  // past its limit a child is killed, no gentler signal first
    options.maxLineLength = kMaxReplyLength;
    options.maxOutputLength = kMaxReplyLength;
    auto finished = platform::runProcess(options, {}, [&env](platform::Seconds slice) { env.runFor(slice); });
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

std::optional<Json> runSubTool(WorkerEnvironment& env, const std::vector<std::string>& arguments, platform::Seconds limit) {
    const platform::HostTime startedAt = env.hostReading();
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
    if (env.hostReading() - startedAt > platform::Seconds(0.25)) logPhaseTiming(env, arguments.empty() ? "tool" : operation, startedAt);
    if (exitStatus != 0) return std::nullopt;
    return reply;
}

std::optional<Json> freshLayout(WorkerEnvironment& env) {
    auto reply = runSubTool(env, {"--list"}, platform::Seconds(5));
    if (!reply || !isArrayMember(*reply, "displays")) return std::nullopt;
    return (*reply)["displays"];
}

Json freshMode(WorkerEnvironment& env, std::uint32_t id) {
    auto reply = runSubTool(env, {"--mode", std::to_string(id)}, platform::Seconds(2));
    if (!reply) return Json::object();
    return objectMember(*reply, "mode");
}

bool waitForModeSettled(WorkerEnvironment& env, std::uint32_t id, const Json& wanted) {
    // The answers are children's real work: the wait stretches with this
    // build, and the remaining time is handed on in normal-build seconds.
    const platform::HostTime deadline = env.hostReading() + platform::Seconds(6) * platform::kBuildSlowdown;
    int matches = 0;
    for (;;) {
        const platform::Seconds remaining = (deadline - env.hostReading()) / platform::kBuildSlowdown;
        if (remaining <= platform::Seconds(0)) return false;
        auto reply = runSubTool(env, {"--mode", std::to_string(id)}, std::min(platform::Seconds(3), remaining));
        if (reply && modeMatches(objectMember(*reply, "mode"), wanted)) ++matches;
        else matches = 0;
        if (matches >= 3) return true;
        env.runFor(platform::Seconds(0.06));
    }
}

}  // namespace brannock
