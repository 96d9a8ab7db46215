#pragma once
// The process entry of Vistrel and VistrelGuard: fixes the log file and its
// appender, creates the application object and the platform System, installs
// the application delegate made by the caller's factory, and runs the
// application until its run loop ends.
#include <functional>
#include <memory>

namespace platform {
class System;
}

namespace vistrel {

// The application's delegate, kept for the life of the process.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    // Called once on the main thread when the run loop has started.
    virtual void applicationDidFinishLaunching() = 0;
};

enum class EntryBuild {
    main,      // Vistrel: rotating log appender
    recovery,  // VistrelGuard: appends without rotation
};

using DelegateFactory = std::function<std::unique_ptr<ApplicationDelegate>(platform::System& system)>;

// Runs the process; returns 0 when the run loop ends. `makeDelegate` is the
// shell's (AppDelegate) or the recovery guard's (RecoveryGuard) constructor;
// it runs on the main thread once the System exists and provides the
// platform services (the simulated window server's client) before it builds
// the delegate.
int runProcessEntry(int argc, char** argv, EntryBuild build, const DelegateFactory& makeDelegate);

}  // namespace vistrel
