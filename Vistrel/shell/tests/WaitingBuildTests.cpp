// The replacement script against a temporary folder, run by the real shell.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "Vistrel/shell/WaitingBuildInstaller.h"
#include "platform/core/Files.h"
#include "platform/core/LaunchedProcess.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

namespace files = platform::files;

class WaitingBuild : public ::testing::Test {
protected:
    platform::testing::TestSystem system;
    std::string root = system.root();
    std::string target = root + "/Applications/Vistrel.app";
    std::string staged = root + "/Update/Vistrel.app";
    std::string started = root + "/started";

    // A bundle whose executable notes which build was started.
    void makeBundle(const std::string& path, const std::string& build) {
        ASSERT_TRUE(files::createFolders(path + "/Contents/MacOS"));
        const std::string exe = path + "/Contents/MacOS/Vistrel";
        ASSERT_TRUE(files::atomicWrite(exe, "#!/bin/sh\necho " + build + " >> '" + started + "'\n", 0755));
        ASSERT_TRUE(files::atomicWrite(path + "/Contents/build", build + "\n", 0644));
    }
    std::string buildAt(const std::string& path) { return files::readFile(path + "/Contents/build").valueOr("missing"); }
    bool exists(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }
    // Runs the script for a process that has already ended, with `path` first on PATH.
    int run(const std::string& pathPrefix = "") {
        platform::LaunchOptions options;
        options.executable = kInstallerShell;
        options.arguments = waitingBuildScriptArguments(999999999, staged, target, "Contents/MacOS/Vistrel");
        options.extraEnvironment["PATH"] = (pathPrefix.empty() ? "" : pathPrefix + ":") + "/usr/bin:/bin";
        options.timeLimit = 60s;
        auto result = platform::runProcess(options);
        EXPECT_TRUE(result);
        return result ? result->termination.exitCode : -1;
    }
    // The opener runs in the background: wait for its note with a deadline.
    std::string startedBuilds() {
        platform::LaunchOptions wait;
        wait.executable = "/bin/sh";
        wait.arguments = {"-c", "i=0; while [ ! -s \"$1\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done", "wait", started};
        (void)platform::runProcess(wait);
        return files::readFile(started).valueOr("");
    }
};

TEST_F(WaitingBuild, ASuccessfulSwapLeavesOnlyTheNewBuildAndStartsIt) {
    makeBundle(target, "108");
    makeBundle(staged, "109");
    ASSERT_TRUE(files::atomicWrite(target + ".previous", "stale", 0644));
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(buildAt(target), "109\n");
    EXPECT_FALSE(exists(target + "/Vistrel.app"));  // never nested
    EXPECT_FALSE(exists(target + ".previous"));
    EXPECT_FALSE(exists(target + ".updating"));
    EXPECT_FALSE(exists(staged));
    EXPECT_EQ(startedBuilds(), "109\n");
}

TEST_F(WaitingBuild, AFailedMoveAsideKeepsTheOldBuildUnnestedAndStartsIt) {
    makeBundle(target, "108");
    makeBundle(staged, "109");
    // An mv that refuses to move the installed bundle aside.
    const std::string bin = root + "/bin";
    ASSERT_TRUE(files::createFolders(bin));
    ASSERT_TRUE(files::atomicWrite(bin + "/mv",
                                   "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = '" + target + "' ] && [ \"$4\" != '" + target +
                                       "' ] && exit 1; done\nexec /bin/mv \"$@\"\n",
                                   0755));
    EXPECT_EQ(run(bin), 0);
    EXPECT_EQ(buildAt(target), "108\n");
    EXPECT_FALSE(exists(target + "/Vistrel.app"));
    EXPECT_FALSE(exists(target + ".updating"));
    EXPECT_TRUE(exists(staged));  // kept for another try
    EXPECT_EQ(startedBuilds(), "108\n");
}

TEST_F(WaitingBuild, AFirstInstallNeedsNoOldBuildAndTextInPathsIsNeverRun) {
    // A target path with shell syntax in it stays a path.
    target = root + "/Apps $(touch " + root + "/pwned)/Vistrel.app";
    makeBundle(staged, "109");
    ASSERT_TRUE(files::createFolders(files::parent(target)));
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(buildAt(target), "109\n");
    EXPECT_FALSE(exists(root + "/pwned"));
    EXPECT_EQ(startedBuilds(), "109\n");
}

TEST_F(WaitingBuild, AStagedLinkIsNotInstalledAndTheOldBuildRuns) {
    // The staged "bundle" is a link to a bundle someone else can write.
    makeBundle(target, "108");
    const std::string elsewhere = root + "/shared/Vistrel.app";
    makeBundle(elsewhere, "109");
    ASSERT_TRUE(files::createFolders(files::parent(staged)));
    ASSERT_EQ(::symlink(elsewhere.c_str(), staged.c_str()), 0);
    EXPECT_EQ(run(), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the installed bundle is a link";
    EXPECT_EQ(buildAt(target), "108\n");
    EXPECT_FALSE(exists(target + ".updating"));
    EXPECT_FALSE(exists(target + ".previous"));
    EXPECT_EQ(buildAt(elsewhere), "109\n");
    EXPECT_EQ(startedBuilds(), "108\n");
}

TEST_F(WaitingBuild, ANewlineInTheInstalledPathIsMatchedAsItself) {
    target = root + "/Apps\nwith a newline/Vistrel.app";
    makeBundle(target, "108");
    makeBundle(staged, "109");
    // A sleep that only counts the script's waits, and ends the companion
    // (when there is one) on the first.
    const std::string bin = root + "/bin";
    const std::string waits = root + "/waits";
    const std::string companionPid = root + "/companion.pid";
    ASSERT_TRUE(files::createFolders(bin));
    ASSERT_TRUE(files::atomicWrite(bin + "/sleep",
                                   "#!/bin/sh\necho \"$@\" >> '" + waits + "'\n[ -s '" + companionPid +
                                       "' ] && kill \"$(cat '" + companionPid + "')\"\nexit 0\n",
                                   0755));
    // No companion: the text before the newline alone (which the script's
    // own command line holds) is no match, so nothing is waited for.
    EXPECT_EQ(run(bin), 0);
    EXPECT_FALSE(exists(waits)) << files::readFile(waits).valueOr("");
    EXPECT_EQ(buildAt(target), "109\n");

    // A companion of the installed bundle is waited for until it has gone.
    makeBundle(staged, "110");
    platform::LaunchOptions companion;
    companion.executable = "/bin/sh";
    companion.arguments = {"-c", "while :; do /bin/sleep 1; done", target + "/Contents/Helpers/Brannock"};
    companion.pipeStandardInput = false;
    companion.captureStandardOutput = false;
    auto process = platform::LaunchedProcess::create(system, companion);
    ASSERT_TRUE(process->launch());
    ASSERT_TRUE(files::atomicWrite(companionPid, std::to_string(process->pid()), 0644));
    EXPECT_EQ(run(bin), 0);
    EXPECT_TRUE(exists(waits));
    EXPECT_EQ(buildAt(target), "110\n");
    if (process->isRunning()) process->kill();
}

}  // namespace
}  // namespace vistrel
