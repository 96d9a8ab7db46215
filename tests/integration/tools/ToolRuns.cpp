/*
 * Starts a simulated world for each test and runs the tools and vistrel-sim in it. Tool runs go
 * through runTool, which spawns the process with the world's environment, waits for it and checks
 * the form of its reply; sim and simJson talk to the same world, so what they change is what the
 * next tool run meets. Beyond SetUp the checks are not fatal, so callers get a reply even after a
 * failure.
 */
#include "tests/integration/tools/ToolRuns.h"

#include "platform/core/Json.h"

namespace tools {

void ToolRun::SetUp() {
    auto started = integration::SimEnvironment::start(scenario());
    ASSERT_TRUE(started) << started.error().message;
    env = std::move(started).value();
}

std::string ToolRun::applicationSupport() const { return env->folder() + "/home/Library/Application Support"; }

ToolReply ToolRun::runTool(const std::string& name, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> environment = env->environment();
    // Entries of extra win over the world's own; pallwick sets its time scale this way.
    for (const auto& [key, value] : extra) environment[key] = value;
    auto child = integration::spawnProcess(integration::helperPath(name), arguments, environment);
    integration::RunResult run = child->wait(30);
    ToolReply reply;
    reply.exitCode = run.exitCode;
    EXPECT_FALSE(run.timedOut) << name;
    EXPECT_EQ(run.standardError, "") << name;
    EXPECT_EQ(run.lines.size(), 1u) << name;
    if (run.lines.size() == 1) {
        std::optional<Json> parsed = platform::json::parse(run.lines[0]);
        EXPECT_TRUE(parsed && parsed->is_object()) << run.lines[0];
        if (parsed) {
            reply.body = *parsed;
            // Writing the parsed value out again must give the same text, so a stray space or an
            // unsorted key shows up here.
            EXPECT_EQ(platform::json::compact(*parsed), run.lines[0]) << "not compact with sorted keys";
        }
    }
    return reply;
}

ToolReply ToolRun::huemont(const std::vector<std::string>& arguments) { return runTool("Huemont", arguments, {}); }

ToolReply ToolRun::pallwick(const std::vector<std::string>& arguments) {
    return runTool("Pallwick", arguments, {{"VISTREL_SIM_TIME_SCALE", kTimeScale}});
}

std::vector<std::string> ToolRun::sim(const std::vector<std::string>& arguments) {
    integration::RunResult run = env->sim(arguments);
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    return run.lines;
}

Json ToolRun::simJson(const std::vector<std::string>& arguments) {
    std::vector<std::string> lines = sim(arguments);
    EXPECT_EQ(lines.size(), 1u);
    // Missing or unreadable output becomes a null Json.
    std::optional<Json> parsed = lines.empty() ? std::nullopt : platform::json::parse(lines[0]);
    return parsed.value_or(Json());
}

}  // namespace tools
