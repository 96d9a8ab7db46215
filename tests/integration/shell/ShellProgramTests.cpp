// Vistrel as a real program on a simulated window server: it starts its
// recovery guard, shows its status item, quits through its menu with the
// final shutdown lease, hands a second launch over to itself, ends cleanly
// after key sounds and on a signal with the feedback window open, and a
// killed Vistrel is recovered by the guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "Vistrel/colour/ColourModel.h"
#include "platform/core/Defaults.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"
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
        beforeLaunch();
        app = env->spawn(integration::mainProgramPath(), {});
        ASSERT_TRUE(waitForLog("launch finished recoveryMonitor=ready", 30)) << logText();
        guard = integration::findChildProcess(app->pid(), guardPath(), 10);
        ASSERT_TRUE(guard) << "Vistrel runs no recovery guard";
    }
    void TearDown() override {
        if (guard && !guard->hasExited()) (void)guard->signal(SIGKILL);
        app.reset();
    }
    // The defaults the launch finds.
    virtual void beforeLaunch() {}
    std::string logText() const {
        return files::readFile(env->folder() + "/home/Library/Logs/Glowmere/Glowmere.log").valueOr("");
    }
    bool waitForLog(const std::string& text, double deadline) {
        return integration::waitUntil([&] { return logText().find(text) != std::string::npos; }, deadline);
    }
    std::size_t logCount(const std::string& text) const {
        const std::string log = logText();
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    // The reports the crash reporter left for the next launch to offer.
    std::vector<std::string> crashReports() const {
        return files::listFolder(env->folder() + "/home/Library/Logs/DiagnosticReports");
    }
    // Vistrel's end: a normal exit, no crash report, a guard that ended without a recovery.
    void expectCleanEnd(const integration::RunResult& end) {
        EXPECT_FALSE(end.timedOut);
        EXPECT_EQ(end.exitCode, 0) << "signal " << end.signal.value_or(0) << " " << end.standardError;
        EXPECT_TRUE(crashReports().empty()) << crashReports().front();
        EXPECT_TRUE(integration::waitUntil([&] { return guard->hasExited(); }, 10)) << "the guard still runs";
        EXPECT_NE(logText().find("shutdown: final lease written; terminating"), std::string::npos) << logText();
        EXPECT_EQ(logText().find("recovery: "), std::string::npos) << logText();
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

TEST_F(ShellProgram, ASecondLaunchHandsOverToTheFirstAndEnds) {
    const std::string first = std::to_string(app->pid());
    auto second = env->spawn(integration::mainProgramPath(), {});
    auto end = second->wait(30);
    EXPECT_EQ(end.exitCode, 0) << "signal " << end.signal.value_or(0) << " " << end.standardError;
    EXPECT_NE(logText().find("same-build launch redirected to existing process pid=" + first), std::string::npos) << logText();
    EXPECT_TRUE(waitForLog("same-build controls reopened pid=" + first, 10)) << logText();
    // The first instance is the only one that launched and shows a status item.
    EXPECT_TRUE(app->running());
    EXPECT_EQ(logCount("launch finished recoveryMonitor="), 1u) << logText();
    auto menu = env->sim({"menu"});
    EXPECT_EQ(std::count_if(menu.lines.begin(), menu.lines.end(),
                            [](const std::string& line) { return line.find("status item of") != std::string::npos; }),
              1);
}

TEST_F(ShellProgram, ASignalWithTheFeedbackWindowOpenEndsCleanly) {
    ASSERT_EQ(env->sim({"menu", "click", "Send Beta Feedback…"}).exitCode, 0);
    // The program takes its menu choices in order: once the second is logged, the window is open.
    ASSERT_EQ(env->sim({"menu", "click", "Colours"}).exitCode, 0);
    ASSERT_TRUE(waitForLog("user changed colour filter enabled=false", 20)) << logText();
    app->signal(SIGTERM);
    expectCleanEnd(app->wait(30));
}

// A green terminal on the 4K, selected, so that its key sounds play.
struct TerminalKeySounds : ShellProgram {
    static constexpr const char* k4K = "8F2B6A3C-1D4E-4F5A-9B6C-7D8E9F0A1B2C";
    void beforeLaunch() override {
        platform::Defaults defaults(env->folder() + "/home/.config/vistrel/Preferences", "com.local.glowmere");
        vistrel::DisplayAdjustment adjustment;
        adjustment.retro = vistrel::RetroSettings(vistrel::RetroFilter::greenTerminal, true);
        defaults.set("adjustmentsByDisplayKey", platform::plist::Dictionary{{k4K, adjustment.propertyList()}});
        defaults.set("selectedDisplayKey", std::string(k4K));
    }
    std::size_t soundsPlayed() const {
        auto run = env->sim({"--json", "audio"});
        std::string text;
        for (const auto& line : run.lines) text += line;
        auto list = platform::json::parse(text);
        return list && list->contains("plays") ? (*list)["plays"].size() : 0;
    }
};

TEST_F(TerminalKeySounds, QuitAfterKeySoundsRestoresAndEndsCleanly) {
    EXPECT_TRUE(integration::waitUntil(
        [&] {
            env->sim({"key", "down", "0"});
            env->sim({"key", "up", "0"});
            return soundsPlayed() > 0;
        },
        90))
        << "no key sound";
    ASSERT_EQ(env->sim({"menu", "click", "Quit"}).exitCode, 0);
    expectCleanEnd(app->wait(60));
}

TEST_F(ShellProgram, AKilledVistrelIsRecoveredByItsGuard) {
    app->signal(SIGKILL);
    (void)app->wait(10);
    EXPECT_TRUE(waitForLog("recovery: ", 15)) << logText();
    EXPECT_TRUE(waitForLog("recovery alert shown", 15)) << logText();
    EXPECT_EQ(logText().find("shutdown: final lease written"), std::string::npos);
}

}  // namespace
