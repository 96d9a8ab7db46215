/*
 * Runs the process entry point once inside the test, with the home, configuration and temporary
 * folders redirected into a fresh folder, then checks the exit code, the launch count and the log
 * file. The delegate stops the main loop as soon as launching finishes, so control comes back to
 * the test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/ProcessEntry.h"
#include "platform/core/Files.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/testing/ScopedEnvironment.h"

namespace vistrel {
namespace {

class StoppingDelegate : public ApplicationDelegate {
public:
    StoppingDelegate(platform::System& system, int* launches) : system_(system), launches_(launches) {}
    void applicationDidFinishLaunching() override {
        ++*launches_;
        appLog("entry test launched");
        // The 0 given here is the exit code the test expects back from runProcessEntry.
        system_.mainRunLoop().stop(0);
    }

private:
    platform::System& system_;
    int* launches_;
};

TEST(ProcessEntry, FixesTheLogRunsTheDelegateAndReturnsZero) {
    auto root = platform::files::makeTemporaryFolder("vistrel-entry");
    ASSERT_TRUE(root);
    platform::testing::ScopedEnvironment environment;
    environment.set("HOME", *root + "/home");
    environment.set("XDG_CONFIG_HOME", *root + "/config");
    environment.set("VISTREL_TMPDIR", *root + "/tmp");
    // Qt's offscreen platform plugin needs no display server, so the test can run on a machine
    // without a screen.
    environment.set("QT_QPA_PLATFORM", "offscreen");

    int launches = 0;
    char name[] = "Vistrel";
    // argv ends with a null pointer that argc does not count, as for main().
    char* argv[] = {name, nullptr};
    int code = runProcessEntry(1, argv, EntryBuild::main, [&](platform::System& system) {
        return std::make_unique<StoppingDelegate>(system, &launches);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(launches, 1);

    // An unidentified executable logs to its own file in the private temporary folder.
    const std::string expected = *root + "/tmp/glowmere-quorvelin-" + std::to_string(::getpid()) + ".log";
    EXPECT_EQ(logFilePath(), expected);
    std::ifstream in(expected);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find(" entry test launched\n"), std::string::npos);
    (void)platform::files::removeAll(*root);
}

}  // namespace
}  // namespace vistrel
