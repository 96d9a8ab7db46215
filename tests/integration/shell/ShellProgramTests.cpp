// Vistrel as a real program on a simulated window server: it starts its
// recovery guard, shows its status item, quits through its menu with the
// final shutdown lease, and a killed Vistrel is recovered by the guard.
#include <gtest/gtest.h>

#include <csignal>

#include "platform/core/Files.h"
#include "tests/integration/support/SimEnvironment.h"

namespace {

namespace files = platform::files;

std::string guardPath() {
    return integration::bundleDir() + "/Contents/Helpers/Vistrel Recovery.app/Contents/MacOS/VistrelGuard";
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

struct ShellProgram : ::testing::Test {
    std::unique_ptr<integration::SimEnvironment> env;
    std::unique_ptr<integration::ChildProcess> app;
    std::optional<platform::ProcessHandle> guard;

    void SetUp() override {
        auto started = integration::SimEnvironment::start("laptop-4k");
        ASSERT_TRUE(started) << started.error().message;
        env = std::move(*started);
        app = env->spawn(integration::mainProgramPath(), {});
        ASSERT_TRUE(waitForLog("launch finished recoveryMonitor=ready", 30)) << logText();
        guard = integration::findChildProcess(app->pid(), guardPath(), 10);
        ASSERT_TRUE(guard) << "Vistrel runs no recovery guard";
    }
    void TearDown() override {
        if (guard && !guard->hasExited()) (void)guard->signal(SIGKILL);
        app.reset();
    }
    std::string logText() const {
        return files::readFile(env->folder() + "/home/Library/Logs/Glowmere/Glowmere.log").valueOr("");
    }
    bool waitForLog(const std::string& text, double deadline) {
        return integration::waitUntil([&] { return logText().find(text) != std::string::npos; }, deadline);
    }
};

TEST_F(ShellProgram, QuitFromTheStatusMenuRestoresAndEndsTheGuardWithoutARecovery) {
    auto menu = env->sim({"menu"});
    ASSERT_EQ(menu.exitCode, 0) << menu.standardError;
    EXPECT_TRUE(contains(menu.lines, "status item of Vistrel"));
    EXPECT_TRUE(contains(menu.lines, "✓ Colours"));
    EXPECT_TRUE(contains(menu.lines, "Emergency stop: ⌃⌥⌘Esc  (disabled)"));
    EXPECT_TRUE(contains(menu.lines, "Quit Vistrel  ⌘q"));
    EXPECT_TRUE(contains(menu.lines, "Send Beta Feedback…"));
    const std::string kit = env->folder() + "/home/Library/Application Support/Corvane Workshop Beta/vistrel";
    EXPECT_TRUE(files::exists(kit + "/running"));

    auto click = env->sim({"menu", "click", "Quit"});
    ASSERT_EQ(click.exitCode, 0) << click.standardError;
    EXPECT_EQ(click.lines, (std::vector<std::string>{"chose Quit Vistrel"}));
    auto end = app->wait(30);
    EXPECT_EQ(end.exitCode, 0) << "signal " << end.signal.value_or(0) << " " << end.standardError;
    EXPECT_TRUE(integration::waitUntil([&] { return guard->hasExited(); }, 10)) << "the guard still runs";
    const std::string log = logText();
    EXPECT_NE(log.find("shutdown: waiting for folder-colour restoration"), std::string::npos);
    EXPECT_NE(log.find("shutdown: final lease written; terminating"), std::string::npos);
    EXPECT_EQ(log.find("recovery: "), std::string::npos) << log;
    // The beta kit logged the launch and the quit, and the run ended normally.
    std::string activity;
    for (const auto& name : files::listFolder(kit))
        if (name.rfind("activity-", 0) == 0) activity += files::readFile(kit + "/" + name).valueOr("");
    EXPECT_NE(activity.find(" beta.launch crashed_last_time=false\n"), std::string::npos) << activity;
    EXPECT_NE(activity.find(" beta.quit\n"), std::string::npos) << activity;
    EXPECT_FALSE(files::exists(kit + "/running"));
    // The status item went with its process.
    auto after = env->sim({"menu"});
    EXPECT_EQ(after.lines, (std::vector<std::string>{"no status items"}));
}

TEST_F(ShellProgram, AKilledVistrelIsRecoveredByItsGuard) {
    app->signal(SIGKILL);
    (void)app->wait(10);
    EXPECT_TRUE(waitForLog("recovery: ", 15)) << logText();
    EXPECT_TRUE(waitForLog("recovery alert shown", 15)) << logText();
    EXPECT_EQ(logText().find("shutdown: final lease written"), std::string::npos);
}

}  // namespace
