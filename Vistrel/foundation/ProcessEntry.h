#pragma once
// The process entry of Vistrel and VistrelGuard: fixes the log file and its
// appender, creates the application object and the platform System, installs
// the application delegate made by the caller's factory, and runs the
// application until its run loop ends.
#include <functional>
#include <memory>

#include "platform/ui/Application.h"

namespace platform {
class System;
}

namespace vistrel {

// The application's delegate, kept for the life of the process: told when
// launching has finished, asked before the application terminates.
using ApplicationDelegate = platform::ui::ApplicationDelegate;

enum class EntryBuild {
    main,      // Vistrel: rotating log appender
    recovery,  // VistrelGuard: appends without rotation
};

using DelegateFactory = std::function<std::unique_ptr<ApplicationDelegate>(platform::System& system)>;

// Runs the process; returns the run loop's exit code when it ends.
// SIGINT and SIGTERM quit through the delegate's termination. `makeDelegate` is the
// shell's (AppDelegate) or the recovery guard's (RecoveryGuard) constructor;
// it runs on the main thread once the System exists and provides the
// platform services (the simulated window server's client) before it builds
// the delegate.
int runProcessEntry(int argc, char** argv, EntryBuild build, const DelegateFactory& makeDelegate);

}  // namespace vistrel
