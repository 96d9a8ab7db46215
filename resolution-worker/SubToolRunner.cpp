#include "resolution-worker/SubToolRunner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "resolution-worker/ModeRules.h"

extern char** environ;

namespace brannock {

namespace {

struct Child {
    pid_t pid = -1;
    int output = -1;
};

// Standard input from the null device (a child never takes the controller's
// commands), standard output to a pipe, standard error shared with ours.
std::optional<Child> spawnChild(const std::string& executable, const std::vector<std::string>& arguments) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with default signal handling, whatever this process ignores.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int status = posix_spawn(&pid, executable.c_str(), &actions, &attributes, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);
    if (status != 0) {
        ::close(pipeFds[0]);
        return std::nullopt;
    }
    return Child{pid, pipeFds[0]};
}

}  // namespace

void logPhaseTiming(WorkerEnvironment& env, const std::string& phase, double startedAt) {
    char line[256];
    std::snprintf(line, sizeof line, "scaling-timing %s %.3fs\n", phase.c_str(), env.now() - startedAt);
    writeStandardError(line);
}

std::optional<SubToolRun> ProcessSubToolRunner::run(WorkerEnvironment& env, const std::vector<std::string>& arguments,
                                                    double limit) {
    if (env.executablePath().empty()) return std::nullopt;
    auto child = spawnChild(env.executablePath(), arguments);
    if (!child) return std::nullopt;

    std::string collected;
    std::thread reader([fd = child->output, &collected] {
        char chunk[8192];
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            collected.append(chunk, static_cast<std::size_t>(n));
        }
    });

    const double deadline = env.now() + limit;
    int status = 0;
    bool exited = false;
    for (;;) {
        pid_t done = ::waitpid(child->pid, &status, WNOHANG);
        if (done == child->pid) {
            exited = true;
            break;
        }
        if (done < 0 && errno != EINTR) break;
        if (env.now() >= deadline) break;
        env.runFor(0.01);
    }
    if (!exited) {
        ::kill(child->pid, SIGKILL);
        while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    reader.join();
    ::close(child->output);
    const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return SubToolRun{exitStatus, std::move(collected)};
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
        printErrorLine(Json{{"event", "tool-failure"},
                            {"operation", operation},
                            {"status", exitStatus},
                            {"reply", reply ? *reply : Json::object()}});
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
    const double deadline = env.now() + 6;
    int matches = 0;
    for (;;) {
        double remaining = deadline - env.now();
        if (remaining <= 0) return false;
        auto reply = runSubTool(env, {"--mode", std::to_string(id)}, std::min(3.0, remaining));
        if (reply && modeMatches(objectMember(*reply, "mode"), wanted)) ++matches;
        else matches = 0;
        if (matches >= 3) return true;
        env.runFor(0.06);
    }
}

}  // namespace brannock
