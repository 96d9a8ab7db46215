/*
 * Replaces an installed application bundle with a staged one by handing the moves to a detached
 * shell script. launchSwap checks the paths, finds the staging folder by walking up from the
 * staged bundle, and only then writes and starts the script, so a refused path leaves no file
 * behind. The wait length and the way to start the script live in function-local statics, which
 * the test setters change and launchSwap reads on each call.
 */
#include "CorvaneBetaKit/updates/ApplicationSwap.h"

#include <sys/stat.h>
#include <unistd.h>

#include "CorvaneBetaKit/updates/PrepareUpdate.h"
#include "CorvaneBetaKit/updates/UpdateFeed.h"
#include "platform/core/Bundle.h"
#include "platform/core/Files.h"
#include "platform/core/System.h"
#include "platform/core/Uuid.h"

namespace corvane {

namespace {

int& waitRounds() {
    static int rounds = kSwapWaitRounds;
    return rounds;
}

// Empty unless a test sets it, and launchSwap then starts the script through
// platform::launchDetached.
SwapLauncher& launcher() {
    static SwapLauncher start;
    return start;
}

// Stops at one character, so "/" stays "/" and does not become empty.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The script appends this name to Contents/MacOS/, so a slash or ".." would lead to another
// folder, and a NUL would cut the argument short.
bool isOneComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

platform::Error notStaged() {
    return betaUpdateError("The new build isn\u2019t in its staging folder, so it wasn\u2019t installed.");
}

}  // namespace

// kill -0 sends no signal and only tests for the process; 600 rounds make about a minute. The old
// bundle is parked first to free the target's name, and -T keeps mv from moving a bundle into an
// existing folder. If the second move fails, the old bundle goes back, and reopen then starts that
// one. When the wait runs out, the script ends before the reopen step.
std::string swapScriptText(int rounds) {
    // Arguments: 1 pid, 2 target, 3 staged, 4 staging folder, 5 reopen|stay,
    // 6 the executable's name. A process still there after the wait means
    // the application did not quit: nothing is changed.
    return "pid=\"$1\"; target=\"$2\"; staged=\"$3\"; staging=\"$4\"; mode=\"$5\"; executable=\"$6\"\n"
           "rounds=0\n"
           "while kill -0 \"$pid\" 2>/dev/null; do\n"
           "  [ \"$rounds\" -lt " + std::to_string(rounds) + " ] || exit 0\n"
           "  sleep 0.1\n"
           "  rounds=$((rounds + 1))\n"
           "done\n"
           "if mv -T -- \"$target\" \"$staging/previous.app\"; then\n"
           "  if mv -T -- \"$staged\" \"$target\"; then rm -rf -- \"$staging\"\n"
           "  else mv -T -- \"$staging/previous.app\" \"$target\"; fi\n"
           "fi\n"
           "if [ \"$mode\" = reopen ]; then\n"
           "  \"$target/Contents/MacOS/$executable\" </dev/null >/dev/null 2>&1 &\n"
           "fi\n";
}

// With target /Apps/A.app and staged /Apps/.s/b/A.app, the walk starts at /Apps/.s/b, whose parent
// is not /Apps, and goes up to /Apps/.s, whose parent is. A bundle staged directly in /Apps gives
// none.
std::optional<std::string> stagingFolder(const std::string& staged, const std::string& target) {
    std::string targetParent = platform::files::parent(withoutTrailingSlashes(target));
    std::string folder = platform::files::parent(withoutTrailingSlashes(staged));
    for (;;) {
        if (platform::files::parent(folder) == targetParent && folder != targetParent) return folder;
        if (folder == "/" || folder.empty() || folder == ".") return std::nullopt;
        std::string up = platform::files::parent(folder);
        if (up == folder) return std::nullopt;
        folder = up;
    }
}

platform::Status launchSwap(const std::string& stagedPath, const std::string& targetPath, pid_t pid, bool reopen) {
    std::string staged = withoutTrailingSlashes(stagedPath);
    std::string target = withoutTrailingSlashes(targetPath);
    if (staged.empty() || staged.front() != '/' || target.empty() || target.front() != '/') return notStaged();
    // The walk goes by the text of the path, so such a component could make it name another folder
    // than the one the system would reach.
    if (staged.find("/../") != std::string::npos || staged.find("/./") != std::string::npos) return notStaged();
    auto staging = stagingFolder(staged, target);
    if (!staging || !isStagingFolderName(platform::files::lastComponent(*staging), target)) return notStaged();
    struct stat st {};
    // lstat does not follow links, so a link with the right name is refused. The owner matters
    // because the script later deletes this folder with all it holds.
    if (::lstat(staging->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return notStaged();
    // Every folder between it and the staged bundle is a real one, so the
    // moves cannot reach through a link.
    for (std::string folder = platform::files::parent(staged); folder != *staging; folder = platform::files::parent(folder)) {
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return notStaged();
    }

    std::string executable;
    if (reopen) {
        // A missing entry becomes an empty name, which the next check refuses.
        executable = platform::Bundle::atPath(staged).infoString("CFBundleExecutable").value_or("");
        if (!isOneComponent(executable))
            return betaUpdateError("The download isn\u2019t the build it should be. Please try again later.");
    }
    platform::System& system = platform::System::current();
    if (system.paths().temporary.empty()) return platform::Error("There is no private temporary folder for the swap.");
    // Joined without a separator, so the temporary path has to end in a slash.
    std::string script = system.paths().temporary + "beta-update-" + platform::Uuid::generate().toString() + ".sh";
    if (auto written = platform::files::createPrivateFile(script, swapScriptText(waitRounds()), 0700); !written)
        return written.error();

    platform::LaunchOptions options;
    options.executable = "/bin/sh";
    // The shell takes the script's path as $0, so the pid is $1 and the rest must keep the order
    // the script reads them in.
    options.arguments = {script, std::to_string(pid), target, staged, *staging, reopen ? "reopen" : "stay", executable};
    options.newSession = true;  // it outlives the application
    if (launcher()) return launcher()(std::move(options));
    return platform::launchDetached(std::move(options));
}

void setSwapWaitRoundsForTesting(int rounds) { waitRounds() = rounds; }

// An empty function brings back the normal detached start.
void setSwapLauncherForTesting(SwapLauncher start) { launcher() = std::move(start); }

}  // namespace corvane
