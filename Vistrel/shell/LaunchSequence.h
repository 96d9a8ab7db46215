#pragma once
// The start of a launch: waiting for the instance this one replaces to end,
// then the launch gate, which hands over to a running copy of the same
// build, refuses beside another build, or lets this instance start. Main
// thread only: the callbacks it hands out hold it weakly.
#include <functional>
#include <memory>

#include "platform/core/Duration.h"

namespace platform {
class System;
class Timer;
}  // namespace platform

namespace vistrel {

struct ShellServices;

class LaunchSequence {
public:
    // `startNormally` runs once, when the gate lets this instance start.
    // `services` outlives this object.
    LaunchSequence(platform::System& system, const ShellServices& services, std::function<void()> startNormally);
    ~LaunchSequence();
    LaunchSequence(const LaunchSequence&) = delete;
    LaunchSequence& operator=(const LaunchSequence&) = delete;

    // Runs the sequence from its beginning (again after a preceding
    // instance ended, or when the gate asks to look once more).
    void run();
    // The gate let this instance start.
    bool startedNormally() const { return startedNormally_; }

private:
    void waitForPrecedingInstance();
    // True when the gate ended this run of the sequence (handed over,
    // refused or asked again).
    bool runLaunchGate();

    platform::System& system_;
    const ShellServices& services_;
    std::function<void()> startNormally_;
    std::shared_ptr<platform::Timer> precedingWait_;
    platform::WallTime precedingWaitBegan_{};
    bool precedingWaitLogged_ = false;
    bool startedNormally_ = false;
    std::shared_ptr<LaunchSequence*> self_;
};

}  // namespace vistrel
