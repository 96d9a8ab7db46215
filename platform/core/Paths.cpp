#include "platform/core/Paths.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/core/Files.h"

namespace platform {

namespace {

namespace files = platform::files;

std::string environment(const char* name) {
    const char* value = getenv(name);
    return value ? std::string(value) : std::string();
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The private folder `wanted`, made when missing; empty when it cannot be
// had or trusted (someone else made it, it is a link, or others can reach
// it), with the reason added to `refused`. Never a substitute beside it: the
// programs of one user would each make their own and no longer meet.
std::string privateFolder(const std::string& wanted, const char* variables, std::vector<std::string>& refused) {
    auto ensured = files::ensurePrivateFolder(wanted);
    if (ensured) return wanted;
    refused.push_back(ensured.error().message + " It is not used: remove it, or set " + variables +
                      " to a folder of your own.");
    return {};
}

std::string homeFolder() {
    std::string home = environment("HOME");
    if (!home.empty()) return withoutTrailingSlashes(home);
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

}  // namespace

Paths Paths::fromEnvironment() {
    Paths paths;
    paths.home = homeFolder();

    std::string config = withoutTrailingSlashes(environment("XDG_CONFIG_HOME"));
    if (config.empty() || config.front() != '/') config = paths.home + "/.config";
    paths.preferences = config + "/vistrel/Preferences";
    // A folder that is not private stays unused: Defaults then reports its writes as failed.
    (void)files::ensurePrivateFolder(paths.preferences);

    std::string temporary = withoutTrailingSlashes(environment("VISTREL_TMPDIR"));
    if (temporary.empty() || temporary.front() != '/') {
        std::string base = withoutTrailingSlashes(environment("TMPDIR"));
        if (base.empty() || base.front() != '/') base = "/tmp";
        temporary = base + "/vistrel-" + std::to_string(getuid());
    }
    temporary = privateFolder(temporary, "VISTREL_TMPDIR or TMPDIR", paths.refused);
    paths.temporary = temporary.empty() ? std::string() : temporary + "/";

    std::string runtimeBase = withoutTrailingSlashes(environment("XDG_RUNTIME_DIR"));
    std::string runtime;
    if (!runtimeBase.empty() && runtimeBase.front() == '/')
        runtime = privateFolder(runtimeBase + "/vistrel", "XDG_RUNTIME_DIR", paths.refused);
    if (runtime.empty() && !paths.temporary.empty())
        runtime = privateFolder(paths.temporary + "run", "VISTREL_TMPDIR or TMPDIR", paths.refused);
    paths.runtime = runtime;
    return paths;
}

}  // namespace platform
