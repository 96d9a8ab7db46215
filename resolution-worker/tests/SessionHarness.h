#pragma once
// A scaling session on the in-process simulated world, on the virtual clock:
// sub-steps run in this process (InProcessSubTools), the controller is a
// script (ControllerScript) that pings every half second unless told not to,
// and world changes are scheduled at times after "ready".
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"
#include "resolution-worker/ScalingSession.h"
#include "resolution-worker/SubToolRunner.h"
#include "resolution-worker/WorkerEnvironment.h"
#include "resolution-worker/WorkerFiles.h"
#include "resolution-worker/WorkerMain.h"

namespace brannock::testing {

// Sub-steps run in-process, each in a fresh environment over the same world
// (no lock taken, no callback), as the worker's children would run.
class InProcessSubTools final : public SubToolRunner {
public:
    // Called before a step runs; a value it returns replaces the step.
    std::function<std::optional<SubToolRun>(const std::vector<std::string>&)> before;
    std::vector<std::string> started;  // option words, in order

    std::optional<SubToolRun> run(WorkerEnvironment& env, const std::vector<std::string>& arguments,
                                  platform::Seconds) override {
        started.push_back(arguments.empty() ? std::string() : arguments.front());
        if (before)
            if (auto replaced = before(arguments)) return replaced;
        WorkerEnvironment child(env.system(), "");
        child.setSubToolRunner(*this);
        child.setPump(env.pump());
        std::vector<std::string> argv{"Brannock"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::string output;
        struct Restore {
            LineSink previous;
            ~Restore() { setStandardOutputSink(std::move(previous)); }
        } restore{setStandardOutputSink([&output](const std::string& line) { output += line + "\n"; })};
        const int status = runWorkerCommand(child, argv);
        // A real child takes time, and the parent's run loop turns while it
        // waits: the notices of the child's changes arrive before its reply.
        env.runFor(platform::Seconds(0));
        return SubToolRun{status, output};
    }
};

// The controller: pings every half second while `pinging`, writes queued
// text at its time, and closes its pipe at `closeAt`.
class ControllerScript final : public SessionInput {
public:
    explicit ControllerScript(WorkerEnvironment& env) : env_(env) {}
    bool pinging = true;
    platform::HostTime closeAt = platform::HostTime::max();

    void write(std::string text) { queued_.push_back(std::move(text)); }
    Status read(std::string& bytes, std::size_t maxBytes) override {
        const platform::HostTime now = env_.hostReading();
        if (now >= closeAt) return Status::EndOfFile;
        if (pinging && now >= nextPing_) {
            queued_.push_back("ping\n");
            nextPing_ = now + platform::Seconds(0.5);
        }
        if (queued_.empty()) return Status::NoData;
        std::string& next = queued_.front();
        const std::size_t n = std::min(maxBytes, next.size());
        bytes.append(next, 0, n);
        next.erase(0, n);
        if (next.empty()) queued_.pop_front();
        return Status::Data;
    }

private:
    WorkerEnvironment& env_;
    std::deque<std::string> queued_;
    platform::HostTime nextPing_{};
};

struct SessionEvent {
    platform::HostTime at{};
    Json line;
    std::string name() const { return text(line, "event"); }
};

class SessionWorld : public ::testing::Test {
protected:
    // Longest virtual run of a session before the controller closes its pipe.
    static constexpr platform::Seconds kRunLimit{300};

    explicit SessionWorld(const char* scenario = "laptop-4k") : world(scenario), me(world.connect(system)) {
        me->install(system);
        env = std::make_unique<WorkerEnvironment>(system, "");
        env->setSubToolRunner(tools);
        env->setPump([this](platform::Seconds length) { pump(length); });
        env->registerReconfigurationCallback();
        controller = std::make_unique<ControllerScript>(*env);
        controller->closeAt = env->hostReading() + kRunLimit;
        setStandardOutputSink([this](const std::string& line) {
            events.push_back({env->hostReading(), platform::json::parse(line).value_or(Json())});
            if (events.back().name() == "ready" && !readyAt) readyAt = env->hostReading();
        });
        setStandardErrorSink([this](const std::string& line) { errors.push_back(line); });
    }
    ~SessionWorld() override {
        setStandardOutputSink(nullptr);
        setStandardErrorSink(nullptr);
    }

    // Runs `action` once the session has been ready for `length`.
    void afterReady(platform::Seconds length, std::function<void()> action) {
        actions_.push_back({length, std::move(action)});
    }

    // A scaled session of the display with `uuid`, run to its end; the exit status.
    int runSession(std::uint32_t displayID, const std::string& uuid, std::uint32_t width, std::uint32_t height,
                   Json extra = Json::object()) {
        Json request{{"displayID", displayID}, {"uuid", uuid}, {"width", width}, {"height", height}};
        for (auto& [key, value] : extra.items()) request[key] = value;
        const std::string path = system.root() + "/session.json";
        EXPECT_TRUE(writeFileAtomically(path, compactText(request), false));
        ScalingSession session(*env, path, *controller);
        return session.run();
    }

    Json admin(const std::string& op, Json fields) {
        fields["op"] = op;
        fields["id"] = 1;
        Json reply = world.admin(fields);
        EXPECT_TRUE(reply.contains("result")) << reply.dump();
        return reply.value("result", Json());
    }

    std::vector<std::string> eventNames() const {
        std::vector<std::string> names;
        for (const auto& e : events) names.push_back(e.name());
        return names;
    }
    const SessionEvent* event(const std::string& name) const {
        for (const auto& e : events)
            if (e.name() == name) return &e;
        return nullptr;
    }
    bool saw(const std::string& name) const { return event(name) != nullptr; }
    std::string stopReason() const {
        const SessionEvent* stopped = event("stopped");
        return stopped ? text(stopped->line, "reason") : std::string();
    }
    std::uint32_t virtualID() const {
        const SessionEvent* ready = event("ready");
        return ready ? u32(ready->line, "virtualID") : 0;
    }
    std::uint32_t mirrorOf(std::uint32_t display) { return env->displays().mirrorsDisplay(display); }

    platform::testing::TestSystem system;  // before the world: it outlives the connection
    platform::sim::World world;
    std::shared_ptr<platform::sim::InProcessClient> me;
    InProcessSubTools tools;
    std::unique_ptr<WorkerEnvironment> env;
    std::unique_ptr<ControllerScript> controller;
    std::vector<SessionEvent> events;
    std::vector<std::string> errors;
    std::optional<platform::HostTime> readyAt;

private:
    void pump(platform::Seconds length) {
        system.advance(length);
        if (!readyAt) return;
        for (auto& action : actions_) {
            if (action.done || env->hostReading() < *readyAt + action.after) continue;
            action.done = true;
            action.run();
        }
    }
    struct Action {
        platform::Seconds after;
        std::function<void()> run;
        bool done = false;
    };
    std::vector<Action> actions_;
};

}  // namespace brannock::testing
