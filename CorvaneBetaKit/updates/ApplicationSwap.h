#pragma once
// The swap of the application bundle by a small script that outlives the
// application: it waits for the process to exit, parks the old bundle in the
// staging folder, moves the new one into its place (moving the old one back
// when that fails), removes the staging folder and, when asked, starts the
// application again. The script is a fixed text; every path reaches it as a
// positional argument.
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/core/LaunchedProcess.h"
#include "platform/core/Result.h"

namespace corvane {

// The folder holding `staged` that lies directly in the target's folder;
// none when the walk reaches the root.
std::optional<std::string> stagingFolder(const std::string& staged, const std::string& target);

// Writes the script into the per-user temporary folder and starts it
// detached. Refuses (nothing is written or started) unless the staging
// folder is one that verification makes: directly in the target's folder,
// named "." + name + "-update-" + eight hexadecimal digits, a real folder of
// ours. With `reopen`, the new bundle's CFBundleExecutable (one path
// component) is started once the swap is done.
platform::Status launchSwap(const std::string& staged, const std::string& target, pid_t pid, bool reopen);

// The script text with a wait of `rounds` × 0.1 s for the process.
std::string swapScriptText(int rounds);
inline constexpr int kSwapWaitRounds = 600;

// Test support: a shorter wait, and another way to start the script (the
// tests wait for its end).
void setSwapWaitRoundsForTesting(int rounds);
using SwapLauncher = std::function<platform::Status(platform::LaunchOptions)>;
void setSwapLauncherForTesting(SwapLauncher launcher);

}  // namespace corvane
