// The progress notice controller on the virtual clock: tasks, pacing, the
// countdown line, the desktop overview's pause and the learned records.
#include <gtest/gtest.h>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/restoration/ResolutionNotice.h"
#include "Vistrel/restoration/ResolutionNoticeView.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "platform/core/Defaults.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/testing/Artifacts.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

// The id comes from the x position, so displays in one test need different positions: 0 gives 1
// and 1440 gives 1441. Pixels are twice the frame, as at a scale of 2.
DisplayInfo noticeDisplay(const std::string& key, double x, double w, double h) {
    DisplayInfo d;
    d.id = static_cast<std::uint32_t>(x) + 1;
    d.key = key;
    d.frame = platform::Rect(x, 0, w, h);
    d.pixelSize = platform::Size{w * 2, h * 2};
    return d;
}

// Gives each test a notice whose log, preferences and calibration archive belong to the test's own
// system. The tests drive it through begin, beginCountdown and finish, move time with
// system.advance, and then read the notice's fields and the stored records.
class Notice : public testing::KitTest {
protected:
    Notice() {
        configureAppLog(logPath, LogAppender::rotating);
    }
    // Points the log away from this test's file, so that lines written after the test do not end
    // up in it.
    ~Notice() override { configureAppLog(system.root() + "/unused.log", LogAppender::rotating); }
    std::string log() const { return platform::files::readFile(logPath).valueOr(""); }
    // The panel map throws for an unknown key, so a task must already be showing on that display.
    ResolutionNoticeView& view(const std::string& key) {
        return *dynamic_cast<ResolutionNoticeView*>(notice.panels.at(key)->contentView());
    }

    std::string logPath = system.root() + "/notice.log";
    std::shared_ptr<platform::Defaults> prefs = system.defaults("notice-tests");
    std::string archive = system.root() + "/Support/Vistrel/StartupCalibration.json";
    // Built from the members above it, which are initialised in the order of declaration; moving
    // it before prefs or archive would hand it objects that do not exist yet.
    ResolutionNotice notice{system, *prefs, archive};
    // In pixels these are 2880 x 1800 and 3840 x 2160, or 5.18 and 8.29 megapixels, which is where
    // the "5,8" in the pacing keys comes from.
    std::vector<DisplayInfo> two = {noticeDisplay("A", 0, 1440, 900), noticeDisplay("B", 1440, 1920, 1080)};
};

TEST_F(Notice, ATaskShowsOnTheAffectedDisplaysAndKeepsItsLineAndPace) {
    notice.begin(std::string("B"), two, false, false, false, false, std::nullopt);
    ASSERT_EQ(notice.panels.size(), 1u) << "a single display's change shows on that display";
    EXPECT_EQ(notice.taskText, "Preparing resolution");
    EXPECT_EQ(view("B").headline(), "Resizing, please wait");
    const auto frame = notice.panels.at("B")->frame();
    // B starts at 1440 and is 1920 wide, so its middle is at 2400.
    EXPECT_NEAR(frame.minX() + frame.width() / 2, 1440 + 960, 1e-9) << "centred on its display";
    ASSERT_TRUE(notice.pacingKey);
    // The key is made from both displays, although only B shows the notice.
    EXPECT_EQ(*notice.pacingKey, "resize:5,8");
    const platform::HostTime began = notice.pacer->began;
    system.advance(2s);
    const double progress = notice.progress;
    EXPECT_GT(progress, 0);
    // The second begin comes without a finish in between, so it joins the running task: the flags
    // and panels change, while the line and the pacer stay.
    notice.begin(std::nullopt, two, true, false, false, false, std::nullopt);
    EXPECT_EQ(notice.taskText, "Preparing resolution") << "a begin during a task keeps the line";
    EXPECT_EQ(notice.pacer->began, began) << "and the bar";
    EXPECT_EQ(notice.panels.size(), 2u) << "a restoration covers every display";
    system.advance(platform::Seconds(1.0 / 24));
    EXPECT_GE(notice.progress, progress);
    platform::testing::saveArtifact(notice.panels.at("A")->snapshot(), "restoration", "notice-panel-restoring");
}

// The ticks are called by hand, so the clock stands still. The dots start at one and move on after
// ten ticks, and thirty ticks bring them round to one again.
TEST_F(Notice, DotsCycleEveryTenTicksAndTheSheenFollowsThePacer) {
    notice.begin(std::nullopt, two, true, false, false, false, std::nullopt);
    for (int i = 0; i < 10; ++i) notice.tick();
    EXPECT_EQ(view("A").dots, 2);
    for (int i = 0; i < 20; ++i) notice.tick();
    EXPECT_EQ(view("A").dots, 1);
    EXPECT_GE(view("A").activity, 0);
    EXPECT_LT(view("A").activity, 1);
}

TEST_F(Notice, ACountdownShowsItsLineLogsAndRecordsTheRun) {
    StartupWorkload workload;
    workload.displayCount = 2;
    // The countdown starts before any task: its line is ready, logged and archived as running
    // while no panel is open yet. The begin further down then shows that line as its headline.
    notice.beginCountdown(workload, false);
    ASSERT_TRUE(notice.startupCountdown);
    ASSERT_TRUE(notice.countdownText);
    // One second per unit makes 7.4 seconds, which the line rounds up to 08.
    EXPECT_EQ(*notice.countdownText, "Ready in approx. 08 seconds") << "2 + 0.7 x 2 discovery units and 4 settling: 7.4 s";
    EXPECT_NE(log().find("startup countdown initial Ready in approx. 08 seconds displays=2 virtual=0 native=0 filters=0 wallpaper=false cap=false"),
              std::string::npos);
    const auto text = platform::files::readFile(archive);
    ASSERT_TRUE(text);
    EXPECT_EQ(platform::json::parse(*text)->at("runs")[0]["status"], "running");

    notice.begin(std::nullopt, two, true, false, false, false, std::nullopt);
    EXPECT_EQ(view("A").headline(), "Ready in approx. 08 seconds");
    system.advance(7s);
    EXPECT_EQ(*notice.countdownText, "Taking longer than estimated");
    // Stays in overrun for five more seconds, to show that later ticks do not add a prediction
    // each.
    system.advance(5s);
    int overruns = 0;
    for (const auto& p : notice.startupCountdown->predictions) overruns += p.reason == "overrun";
    EXPECT_EQ(overruns, 1) << "one overrun prediction however long it lasts";

    notice.finish(true);
    EXPECT_FALSE(notice.startupCountdown);
    EXPECT_TRUE(notice.panels.empty());
    EXPECT_NE(log().find("startup countdown completed elapsed=12.00s"), std::string::npos);
    const auto history = prefs->data("startupCountdownHistoryV1");
    ASSERT_TRUE(history) << "the timing history is stored";
    const auto pacing = prefs->dictionary("setupPacingDurations");
    ASSERT_TRUE(pacing);
    // 7 + 5 = 12 seconds. No older duration is stored under this key, so the measurement is kept
    // unblended, and 12 lies inside the allowed 6 to 120.
    EXPECT_NEAR(*pacing->at("setup:5,8").asNumber(), 12, 1e-9) << "the task's duration, learned";
    EXPECT_EQ(platform::json::parse(*platform::files::readFile(archive))->at("runs")[0]["status"], "complete");
}

TEST_F(Notice, TheDesktopOverviewPausesTheCountdownButNotTheBar) {
    StartupWorkload workload;
    workload.displayCount = 1;
    // The second argument makes this a reconnect countdown, which is archived in a file of its own
    // at a location derived from the start-up archive's path.
    notice.beginCountdown(workload, true);
    notice.begin(std::nullopt, two, true, false, false, true, std::nullopt);
    notice.setOverviewWait(true);
    EXPECT_EQ(*notice.countdownText, "Waiting for desktop overview");
    EXPECT_EQ(view("A").taskText, "Filter presentation is paused while Mission Control or App Exposé is detected.");
    system.advance(30s);
    notice.setOverviewWait(false);
    EXPECT_NEAR(notice.estimateClock.paused.count(), 30, 1e-9);
    // The work is 0.7 + 2 + 4 = 6.7 units, shown as 07. The same line after 30 seconds means that
    // none of the pause was taken off.
    EXPECT_EQ(*notice.countdownText, "Ready in approx. 07 seconds") << "the pause does not count";
    EXPECT_GT(notice.progress, 0.3) << "the bar kept moving";
    // Finishing with false still closes the run in the archive, but as incomplete, with the paused
    // time stored separately as excluded seconds.
    notice.finish(false);
    const auto text = platform::files::readFile(reconnectCalibrationLocation(archive));
    ASSERT_TRUE(text);
    const auto run = platform::json::parse(*text)->at("runs")[0];
    EXPECT_EQ(run["status"], "incomplete");
    EXPECT_DOUBLE_EQ(run["excludedSeconds"].get<double>(), 30);
}

TEST_F(Notice, QuittingCancelsTheCountdown) {
    StartupWorkload workload;
    workload.displayCount = 1;
    notice.beginCountdown(workload, false);
    // The third flag marks quitting. This begin ends the countdown by itself, without a finish,
    // and the archived run changes from running to cancelled, so it is not left open.
    notice.begin(std::nullopt, two, false, false, true, false, std::nullopt);
    EXPECT_FALSE(notice.startupCountdown);
    EXPECT_EQ(notice.taskText, "Restoring your original display settings");
    EXPECT_EQ(view("A").headline(), "Closing Vistrel safely, please wait");
    EXPECT_EQ(platform::json::parse(*platform::files::readFile(archive))->at("runs")[0]["status"], "cancelled");
}

TEST_F(Notice, CheckpointsRecordWhenSamplesOrTimeMoved) {
    StartupWorkload workload;
    workload.displayCount = 1;
    notice.beginCountdown(workload, false);
    // beginCountdown has already saved once, and this is the time of that save. The first
    // checkpoint comes at the same moment with no new samples, so it must leave the time alone;
    // the second one saves because the clock has moved on by ten seconds.
    const RestorationTime saved = notice.calibrationSavedAt;
    notice.checkpoint();
    EXPECT_EQ(notice.calibrationSavedAt, saved) << "nothing moved";
    system.advance(10s);
    notice.checkpoint();
    EXPECT_GT(notice.calibrationSavedAt, saved) << "ten seconds later";
}

}  // namespace
}  // namespace vistrel
