#pragma once
// The one-shot commands of the worker. Each takes the whole argument list
// (program name first, counts already checked) and returns the exit status.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "resolution-worker/WorkerEnvironment.h"
#include "resolution-worker/WorkerJson.h"

namespace brannock {

class ScalingLock;
class HealthFile;

using Arguments = std::vector<std::string>;

// Decimal identifier or size argument; 0 for text that is no such number.
std::uint32_t decimalArgument(const std::string& text);

// The lock and health file of this user, shared by the commands of one run.
ScalingLock& scalingLock(WorkerEnvironment& env);
HealthFile& healthFile(WorkerEnvironment& env);

int commandList(WorkerEnvironment& env, const Arguments& args);
int commandMode(WorkerEnvironment& env, const Arguments& args);
int commandMirrorLinks(WorkerEnvironment& env, const Arguments& args);
int commandDetach(WorkerEnvironment& env, const Arguments& args);
int commandConfigure(WorkerEnvironment& env, const Arguments& args);
int commandMirror(WorkerEnvironment& env, const Arguments& args);
int commandActivate(WorkerEnvironment& env, const Arguments& args);

int commandTopologyPhase(WorkerEnvironment& env, const Arguments& args);
int commandRepairTopology(WorkerEnvironment& env, const Arguments& args);
int commandArrange(WorkerEnvironment& env, const Arguments& args);
int commandSeparate(WorkerEnvironment& env, const Arguments& args);

int commandRestore(WorkerEnvironment& env, const Arguments& args);
int commandPrepareShutdown(WorkerEnvironment& env, const Arguments& args);
int commandFinalizeShutdown(WorkerEnvironment& env, const Arguments& args);
int commandNativeConfigure(WorkerEnvironment& env, const Arguments& args);

int commandRefreshCap(WorkerEnvironment& env, const Arguments& args);
int commandRestoreRefresh(WorkerEnvironment& env, const Arguments& args);

int runScalingSession(WorkerEnvironment& env, const std::string& requestPath);
int runPortraitCompanion(WorkerEnvironment& env, const Arguments& args);

}  // namespace brannock
