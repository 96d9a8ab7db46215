#include "platform/core/Paths.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace platform {

namespace {

std::string environment(const char* name) {
    const char* value = getenv(name);
    return value ? std::string(value) : std::string();
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Creates every missing component of `path` with `mode` (like mkdir -p).
bool makeFolders(const std::string& path, mode_t mode) {
    if (path.empty()) return false;
    std::string partial;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        partial = path.substr(0, slash);
        if (!partial.empty() && mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
        start = slash + 1;
    }
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A private folder: created 0700, must be a real directory (not a symbolic
// link) owned by this user; group or other access is removed.
bool makePrivateFolder(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !makeFolders(path.substr(0, slash), 0755)) return false;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

// A fresh private folder next to `wanted` when `wanted` cannot be trusted
// (someone else made it, or it is a link).
std::string freshPrivateFolder(const std::string& wanted) {
    std::string pattern = wanted + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) return std::string();
    return std::string(buffer.data());
}

std::string privateFolder(const std::string& wanted) {
    if (makePrivateFolder(wanted)) return wanted;
    return freshPrivateFolder(wanted);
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
    makeFolders(paths.preferences, 0700);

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
