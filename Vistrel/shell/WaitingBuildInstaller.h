#pragma once
// The script that replaces the application bundle with a waiting build once
// the running instance has ended. It takes everything as positional
// parameters (never spliced into its text): the process to wait for, the
// staged bundle, the installed bundle (the target) and the executable's path
// inside the bundle, which it starts afterwards. The old bundle is moved
// aside, and the new one renamed into place only when that move succeeded
// or there was no old one; renames never move a folder into another. A
// staged bundle that is a symbolic link is never installed. The companions
// of the target are found by a byte-exact match of the target's path within
// one argument of their command lines (a newline in the path included). Whatever happens after the wait, the target is started, so
// either the new build or the restored old one runs.
#include <string>
#include <sys/types.h>
#include <vector>

namespace vistrel {

inline constexpr const char* kInstallerShell = "/bin/sh";

const std::string& waitingBuildReplacementScript();

// The shell's arguments: "-c", the script, its name and the four parameters.
std::vector<std::string> waitingBuildScriptArguments(pid_t pid, const std::string& staged, const std::string& target,
                                                     const std::string& executableInBundle);

}  // namespace vistrel
