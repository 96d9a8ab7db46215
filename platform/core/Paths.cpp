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

// The private folder `wanted`, or a fresh private folder beside it when
// `wanted` cannot be trusted (someone else made it, it is a link, or others
// can reach it); empty when neither can be had.
std::string privateFolder(const std::string& wanted) {
    if (files::ensurePrivateFolder(wanted)) return wanted;
    return files::createUniquePrivateFolder(wanted).valueOr(std::string());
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
    temporary = privateFolder(temporary);
    paths.temporary = temporary.empty() ? std::string() : temporary + "/";

    std::string runtimeBase = withoutTrailingSlashes(environment("XDG_RUNTIME_DIR"));
    std::string runtime;
    if (!runtimeBase.empty() && runtimeBase.front() == '/') runtime = privateFolder(runtimeBase + "/vistrel");
    if (runtime.empty() && !paths.temporary.empty()) runtime = privateFolder(paths.temporary + "run");
    paths.runtime = runtime;
    return paths;
}

}  // namespace platform
