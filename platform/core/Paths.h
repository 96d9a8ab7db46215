#pragma once
// The folders a process works in. Production reads them from the environment;
// tests point every one of them at a fresh temporary folder.
#include <string>

namespace platform {

struct Paths {
    std::string home;               // $HOME
    std::string preferences;        // folder of the Defaults domain files
    std::string temporary;          // per-user private temporary folder (0700), ends with '/'
    std::string runtime;            // per-user private runtime folder (0700) for sockets

    // <home>/Library/Application Support
    std::string applicationSupport() const { return home + "/Library/Application Support"; }
    // <home>/Library/Logs
    std::string logs() const { return home + "/Library/Logs"; }

    // From the environment: HOME; XDG_CONFIG_HOME (else ~/.config) + "/vistrel/Preferences";
    // VISTREL_TMPDIR, else $TMPDIR or /tmp + "/vistrel-<uid>/"; XDG_RUNTIME_DIR + "/vistrel",
    // else the temporary folder + "run". Private folders are created 0700 and checked
    // (files::ensurePrivateFolder); a temporary or runtime folder that fails the check
    // (a link, another user's, reachable by others) is replaced by a fresh one beside it.
    static Paths fromEnvironment();
};

}  // namespace platform
