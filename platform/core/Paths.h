#pragma once
// The folders a process works in. Production reads them from the environment;
// tests point every one of them at a fresh temporary folder.
#include <string>
#include <vector>

namespace platform {

struct Paths {
    std::string home;               // $HOME
    std::string preferences;        // folder of the Defaults domain files
    std::string temporary;          // per-user private temporary folder (0700), ends with '/'; empty when refused
    std::string runtime;            // per-user private runtime folder (0700) for sockets; empty when refused
    // One sentence for each folder refused, naming it and why; the production
    // System writes them to standard error.
    std::vector<std::string> refused;

    // <home>/Library/Application Support
    std::string applicationSupport() const { return home + "/Library/Application Support"; }
    // <home>/Library/Logs
    std::string logs() const { return home + "/Library/Logs"; }

    // From the environment: HOME; XDG_CONFIG_HOME (else ~/.config) + "/vistrel/Preferences";
    // VISTREL_TMPDIR, else $TMPDIR or /tmp + "/vistrel-<uid>/"; XDG_RUNTIME_DIR + "/vistrel",
    // else the temporary folder + "run". Private folders are created 0700 and checked
    // (files::ensurePrivateFolder). Every program of the user meets in these same
    // folders, so one that fails the check (a link, another user's, reachable by
    // others) is refused, never replaced: it stays empty and is named in `refused`
    // (a refused runtime folder falls back to the temporary one's "run").
    static Paths fromEnvironment();
};

}  // namespace platform
