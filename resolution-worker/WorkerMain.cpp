/*
 * Turns an argument list into one command or session and returns its exit status. The list is
 * judged before any set-up, so a refused one changes no signal handling and registers no callback.
 * After that the order is signals, environment, callback, then the command, which can therefore
 * rely on all three.
 */
#include "resolution-worker/WorkerMain.h"

#include "platform/core/ProcessIdentity.h"
#include "resolution-worker/OptionTable.h"
#include "resolution-worker/WorkerCommands.h"
#include "resolution-worker/WorkerEnvironment.h"

namespace brannock {

// The argument list is classified again here, because this function can also be called directly
// with a prepared environment.
int runWorkerCommand(WorkerEnvironment& env, const Arguments& args) {
    switch (selectCommand(args)) {
    case WorkerCommand::RefreshCap: return commandRefreshCap(env, args);
    case WorkerCommand::RestoreRefresh: return commandRestoreRefresh(env, args);
    case WorkerCommand::NativeConfigure: return commandNativeConfigure(env, args);
    case WorkerCommand::PrepareShutdown: return commandPrepareShutdown(env, args);
    case WorkerCommand::FinalizeShutdown: return commandFinalizeShutdown(env, args);
    case WorkerCommand::MirrorLinks: return commandMirrorLinks(env, args);
    case WorkerCommand::Detach: return commandDetach(env, args);
    case WorkerCommand::TopologyPhase: return commandTopologyPhase(env, args);
    case WorkerCommand::Arrange: return commandArrange(env, args);
    case WorkerCommand::Separate: return commandSeparate(env, args);
    case WorkerCommand::RepairTopology: return commandRepairTopology(env, args);
    case WorkerCommand::Configure: return commandConfigure(env, args);
    case WorkerCommand::Mirror: return commandMirror(env, args);
    case WorkerCommand::Activate: return commandActivate(env, args);
    case WorkerCommand::Mode: return commandMode(env, args);
    case WorkerCommand::List: return commandList(env, args);
    case WorkerCommand::Restore: return commandRestore(env, args);
    // The session takes only the request path; the other commands receive the whole list.
    case WorkerCommand::Session: return runScalingSession(env, args[1]);
    case WorkerCommand::Invalid: return 2;
    }
    // Reached only for a value outside the enumeration, which is treated as invalid.
    return 2;
}

namespace {

int runWorker(platform::System& system, const Arguments& args, bool portrait) {
    // Comes first, so that a termination signal during the remaining set-up is recorded rather
    // than ending the process.
    installProcessSignals();
    // The own executable, resolved once: sub-steps never fall back to argv[0].
    WorkerEnvironment env(system, platform::currentExecutablePath().value_or(std::string()));
    env.registerReconfigurationCallback();
    if (portrait) return runPortraitCompanion(env, args);
    return runWorkerCommand(env, args);
}

}  // namespace

int VistrelScalingMain(platform::System& system, const std::vector<std::string>& arguments) {
    if (selectCommand(arguments) == WorkerCommand::Invalid) return 2;
    return runWorker(system, arguments, false);
}

int TiltwellMain(platform::System& system, const std::vector<std::string>& arguments) {
    // Tested before the ordinary selection, so a portrait request never meets the invalid-list
    // check in VistrelScalingMain.
    if (isPortraitRequest(arguments)) return runWorker(system, arguments, true);
    return VistrelScalingMain(system, arguments);
}

}  // namespace brannock
