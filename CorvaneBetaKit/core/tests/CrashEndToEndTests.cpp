// A program crashes on purpose; the stand-in for the system's crash reporter
// writes its report; the next start knows the last run crashed.
#include "CorvaneBetaKit/core/CrashReports.h"
#include "KitTestFixture.h"
#include "platform/core/Clock.h"
#include "platform/core/LaunchedProcess.h"
#include "platform/ui/Alert.h"
#include "platform/ui/UiTesting.h"

using namespace std::chrono_literals;

namespace corvane {
namespace {

using testing::KitTest;

TEST_F(KitTest, ACrashedRunIsKnownAtTheNextStart) {
    platform::ui::testing::ensureQtApplication();
    std::vector<std::string> events;
    // Event times are tenths of a second on the test's own clock, counted from here: "15" stands
    // for 1.5 seconds.
    const platform::HostTime start = system.clock().hostReading();
    auto at = [&] { return std::to_string(static_cast<int>((system.clock().hostReading() - start).count() * 10)); };
    // The responder answers the alert at once, so no dialog waits for a person. It refers to
    // locals of this test and is therefore removed at the end.
    platform::ui::Alert::setTestResponder([&](const platform::ui::Alert&) {
        events.push_back(at() + " alert");
        return platform::ui::kAlertSecondButtonReturn;
    });
    CorvaneBeta::setUpdateHooks({nullptr, [&] { events.push_back(at() + " quiet check"); }});
    BetaConfiguration configuration("crash-test", "Crashing Program", "0123456789abcdef01234567", {}, nullptr);
    configuration.setProcessNameForTesting("corvane_crashing_program");
    configuration.checksForUpdates = true;

    // The run that will crash: its start leaves the marker, and it never quits.
    BetaConfiguration firstRun = configuration;
    // With update checks off in the first run, the quiet check recorded below can come from the
    // second start alone.
    firstRun.checksForUpdates = false;
    CorvaneBeta::start(firstRun);
    EXPECT_FALSE(CorvaneBeta::lastRunCrashed());
    std::string marker = CorvaneBeta::kitFolder(configuration) + "/running";
    ASSERT_TRUE(platform::files::exists(marker));
    // The program below crashes in real time, so the marker is dated on the real clock too. A
    // minute back puts it before the report, as a report older than the marker would not count as
    // a crash.
    setModified(marker, platform::SystemClock::shared().now() - 60);

    platform::LaunchOptions options;
    options.executable = CORVANE_CRASHING_PROGRAM;
    // The child gets the test's home folder, so that its report lands where this test looks for
    // it.
    options.extraEnvironment["HOME"] = system.paths().home;
    options.timeLimit = 30s;
    auto ran = platform::runProcess(options);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->termination.signal, SIGSEGV);
    // The zero time sets no lower limit on a report's age.
    auto reports = crashReports("corvane_crashing_program", platform::WallTime{});
    ASSERT_EQ(reports.size(), 1u);
    auto summary = crashSummary(reports[0]);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->text.substr(0, 30), "Crash of Crashing Program 1.0 ");
    EXPECT_NE(summary->text.find("\nException: EXC_BAD_ACCESS (SIGSEGV)\nTermination: SIGNAL 11 Segmentation fault: 11\n"),
              std::string::npos);
    EXPECT_NE(summary->text.find("Crashed thread 0 (queue main):\n  0  "), std::string::npos);
    EXPECT_NE(summary->text.find("\nCode libraries in the stack:\n  "), std::string::npos);

    // The next process.
    CorvaneBeta::resetForTesting();
    // The hooks are set anew after the reset, so the second start does not depend on what the
    // reset keeps.
    CorvaneBeta::setUpdateHooks({nullptr, [&] { events.push_back(at() + " quiet check"); }});
    CorvaneBeta::start(configuration);
    EXPECT_TRUE(CorvaneBeta::lastRunCrashed());
    system.advance(10s);
    // The question about the crash comes 1.5 seconds after the start and the quiet update check at
    // 8 seconds, so the two do not meet.
    EXPECT_EQ(events, (std::vector<std::string>{"15 alert", "80 quiet check"}));
    std::string log = readText(CorvaneBeta::kitFolder(configuration) + "/activity-2025-03-01.log");
    EXPECT_NE(log.find(" beta.launch crashed_last_time=true\n"), std::string::npos);
    platform::ui::Alert::setTestResponder(nullptr);
}

}  // namespace
}  // namespace corvane
