// The update model and its window on the virtual clock: the quiet check's
// gates, the window's check, declining, the stale-check race, the window's
// height, reuse and closing.
#include <QApplication>
#include <filesystem>

#include "CorvaneBetaKit/core/BetaStyles.h"
#include "CorvaneBetaKit/core/FeedbackWindowController.h"
#include "CorvaneBetaKit/updates/UpdateView.h"
#include "UpdateTestFixture.h"

using namespace std::chrono_literals;

namespace corvane {
namespace {

using Kind = UpdateModel::Stage::Kind;
using Stage = UpdateModel::Stage;
using testing::UpdateTest;

class UpdateModelTest : public UpdateTest {
protected:
    void start(const std::string& installedBuild = "120") {
        installUpdateChecks();
        CorvaneBeta::start(configuration(installedBuild));
        system.runUntilIdle();
    }
    // The quiet check, its file read and its posted result.
    void quietCheck() {
        CorvaneBeta::checkForUpdateQuietly();
        system.runUntilIdle();
    }
    UpdateWindowController* window() { return UpdateWindowController::current(); }
    void closeWindow() {
        UpdateWindowController::closeCurrent();
        flushQt();
    }
};

TEST_F(UpdateModelTest, QuietCheckOffersANewerBuildOnce) {
    start("120");
    writeFeed(testing::feedJson("120"));
    quietCheck();
    EXPECT_EQ(window(), nullptr);

    system.advance(10s);
    writeFeed(testing::feedJson("121"));
    quietCheck();
    ASSERT_NE(window(), nullptr);
    EXPECT_EQ(window()->model()->stage().kind, Kind::available);
    EXPECT_EQ(countLines("beta.update_offered build=121"), 1u);

    // Declined: the same build is not offered again, a newer one is.
    closeWindow();
    EXPECT_EQ(countLines("beta.update_declined build=121"), 1u);
    system.advance(10s);
    quietCheck();
    EXPECT_EQ(window(), nullptr);
    system.advance(10s);
    writeFeed(testing::feedJson("122"));
    quietCheck();
    ASSERT_NE(window(), nullptr);
    EXPECT_EQ(window()->model()->stage().feed->latest.build, "122");
}

TEST_F(UpdateModelTest, QuietCheckGates) {
    writeFeed(testing::feedJson("121"));
    CorvaneBeta::checkForUpdateQuietly();  // not started: the facade has no checks yet
    installUpdateChecks();
    checkForUpdateQuietly();  // not started
    EXPECT_FALSE(updateCheckState().lastQuietCheck);

    start("120");
    // Spacing: ten seconds between quiet checks that got past the other tests.
    updateCheckState().lastQuietCheck = system.virtualClock().hostReading() - platform::Seconds(9.5);
    quietCheck();
    EXPECT_EQ(window(), nullptr);
    system.advance(500ms);

    // A running quiet check keeps a second one out.
    CorvaneBeta::checkForUpdateQuietly();
    EXPECT_TRUE(updateCheckState().quietCheckRunning);
    std::optional<platform::HostTime> started = updateCheckState().lastQuietCheck;
    system.virtualClock().set(system.virtualClock().hostReading() + 20s);
    CorvaneBeta::checkForUpdateQuietly();
    EXPECT_EQ(updateCheckState().lastQuietCheck, started);
    system.runUntilIdle();
    EXPECT_FALSE(updateCheckState().quietCheckRunning);
    ASSERT_NE(window(), nullptr);
    closeWindow();

    // Nothing is fetched while a kit window is open.
    system.advance(10s);
    writeFeed(testing::feedJson("125"));
    CorvaneBeta::showFeedback(BetaFeedback::Kind::idea, false);
    std::optional<platform::HostTime> before = updateCheckState().lastQuietCheck;
    quietCheck();
    EXPECT_EQ(updateCheckState().lastQuietCheck, before);
    EXPECT_EQ(window(), nullptr);
    FeedbackWindowController::closeCurrent();
    flushQt();

    // A feedback window opened while the fetch runs drops the offer.
    system.advance(10s);
    CorvaneBeta::checkForUpdateQuietly();
    CorvaneBeta::showFeedback(BetaFeedback::Kind::idea, false);
    system.runUntilIdle();
    EXPECT_EQ(window(), nullptr);
    EXPECT_FALSE(updateCheckState().quietCheckRunning);
    EXPECT_EQ(countLines("beta.update_offered build=125"), 0u);
}

TEST_F(UpdateModelTest, QuietCheckNeedsUpdatesOnAReadableBuildAndARunnableOffer) {
    auto c = configuration("12B");
    writeFeed(testing::feedJson("121"));
    installUpdateChecks();
    CorvaneBeta::start(c);
    quietCheck();
    EXPECT_FALSE(updateCheckState().lastQuietCheck);  // stopped before any fetch

    CorvaneBeta::resetForTesting();
    installUpdateChecks();
    c = configuration("120");
    c.checksForUpdates = false;
    CorvaneBeta::start(c);
    quietCheck();
    EXPECT_FALSE(updateCheckState().lastQuietCheck);

    CorvaneBeta::resetForTesting();
    installUpdateChecks();
    CorvaneBeta::start(configuration("120"));
    auto feed = testing::feedJson("121");
    feed["latest"]["minMacOS"] = "15.1";
    writeFeed(feed);
    quietCheck();
    EXPECT_EQ(window(), nullptr);

    // The menu command shows what the quiet check keeps to itself.
    CorvaneBeta::checkForUpdate();
    ASSERT_NE(window(), nullptr);
    EXPECT_EQ(window()->model()->stage().kind, Kind::checking);
    system.runUntilIdle();
    EXPECT_EQ(window()->model()->stage(), Stage::tooOld("15.1"));
}

TEST_F(UpdateModelTest, WindowCheckOutcomes) {
    start("120");
    struct Case {
        const char* build;
        Stage expected;
    };
    auto newer = UpdateFeed::decode(testing::feedJson("121").dump());
    for (const auto& [build, expected] : std::vector<Case>{{"121", Stage::available(*newer)},
                                                          {"120", Stage::upToDate("2.0 (120)", false)},
                                                          {"118", Stage::upToDate("2.0 (118)", true)},
                                                          {"x", Stage::upToDate("2.0 (x)", true)}}) {
        writeFeed(testing::feedJson(build));
        CorvaneBeta::checkForUpdate();
        system.runUntilIdle();
        ASSERT_NE(window(), nullptr);
        EXPECT_EQ(window()->model()->stage(), expected) << build;
    }
    // Declined builds still show in the window's check.
    recordDeclinedOffer(*newer);
    writeFeed(testing::feedJson("121"));
    CorvaneBeta::checkForUpdate();
    system.runUntilIdle();
    EXPECT_EQ(window()->model()->stage().kind, Kind::available);

    // Failures are worded; "Try Again" checks again.
    std::filesystem::remove(feedPath());
    window()->model()->check();
    system.runUntilIdle();
    EXPECT_EQ(window()->model()->stage().kind, Kind::couldNotCheck);
    writeText(feedPath(), "{\"app\":1}");
    window()->view()->parts().button("Try Again")->click();
    system.runUntilIdle();
    EXPECT_EQ(window()->model()->stage(), Stage::couldNotCheck(kFeedDecodingFailed));
}

TEST_F(UpdateModelTest, StaleCheckNeverReplacesANewerStage) {
    start("120");
    writeFeed(testing::feedJson("121"));
    auto model = UpdateWindowController::show(*CorvaneBeta::storedConfiguration(), Stage::checking());
    model->check();  // its answer is posted, not yet delivered
    model->setStage(Stage::downloading(5, 10));
    system.runUntilIdle();
    EXPECT_EQ(model->stage(), Stage::downloading(5, 10));

    // A second check replaces the first one's handle: only its answer counts.
    model->setStage(Stage::checking());
    model->check();
    auto first = model->task();
    writeFeed(testing::feedJson("119"));
    model->check();
    EXPECT_NE(model->task(), first);
    system.runUntilIdle();
    EXPECT_EQ(model->stage(), Stage::upToDate("2.0 (119)", true));
}

TEST_F(UpdateModelTest, DecliningLogsOncePerHigherBuild) {
    start("120");
    auto feed121 = *UpdateFeed::decode(testing::feedJson("121").dump());
    auto feed119 = *UpdateFeed::decode(testing::feedJson("119").dump());
    recordDeclinedOffer(feed121);
    recordDeclinedOffer(feed121);
    recordDeclinedOffer(feed119);
    EXPECT_EQ(updateCheckState().declinedBuild, 121);
    EXPECT_EQ(countLines("beta.update_declined"), 1u);
}

TEST_F(UpdateModelTest, WindowGrowsKeepingItsTopEdgeAndRefusesToCloseWhileInstalling) {
    start("120");
    writeFeed(testing::feedJson("121"));
    CorvaneBeta::checkForUpdate();
    ASSERT_NE(window(), nullptr);
    QWidget* panel = window()->window();
    EXPECT_EQ(panel->size(), QSize(520, 240));
    EXPECT_EQ(panel->windowTitle(), QString::fromUtf8("Beta Update \u00b7 Vistrel"));
    ASSERT_NE(window()->view()->parts().spinner, nullptr);
    ASSERT_NE(window()->view()->parts().button("Close"), nullptr);
    panel->resize(600, 240);  // a width the user set returns to 520
    int top = panel->geometry().top();
    system.runUntilIdle();
    EXPECT_EQ(panel->size(), QSize(520, 520));
    EXPECT_EQ(panel->geometry().top(), top);

    auto model = window()->model();
    model->setStage(Stage::installing());
    EXPECT_TRUE(window()->view()->parts().buttons.empty());
    EXPECT_FALSE(panel->close());
    EXPECT_NE(window(), nullptr);

    // While downloading, the menu command only brings the window forward.
    model->setStage(Stage::downloading(1, 2));
    CorvaneBeta::checkForUpdate();
    system.runUntilIdle();
    EXPECT_EQ(model->stage(), Stage::downloading(1, 2));

    // Closing cancels the task and declines the offer seen before.
    model->setStage(Stage::available(*model->offered()));
    model->check();
    auto task = model->task();
    closeWindow();
    EXPECT_TRUE(task->isCancelled());
    EXPECT_EQ(updateCheckState().declinedBuild, 121);
    EXPECT_EQ(window(), nullptr);
}

TEST_F(UpdateModelTest, EscapeDeclinesReturnStartsTheDownload) {
    start("120");
    // A loopback address with nothing listening: no name lookup, whose thread
    // could still be running when the process ends.
    writeFeed(testing::feedJson("121", "http://127.0.0.1:9/build.zip"));
    CorvaneBeta::checkForUpdate();
    system.runUntilIdle();
    ASSERT_EQ(window()->model()->stage().kind, Kind::available);
    auto* notNow = window()->view()->parts().button("Not Now");
    auto* download = window()->view()->parts().button("Download");
    ASSERT_TRUE(notNow && download);
    EXPECT_EQ(notNow->shortcut(), QKeySequence(Qt::Key_Escape));
    EXPECT_EQ(download->shortcut(), QKeySequence(Qt::Key_Return));
    auto model = window()->model();
    download->click();
    EXPECT_EQ(model->stage().kind, Kind::downloading);
    EXPECT_EQ(countLines("beta.update_download build=121"), 1u);
    // Cancel returns to the offer without a failure.
    window()->view()->parts().button("Cancel")->click();
    ASSERT_TRUE(pumpUntil([&] { return model->stage().kind == Kind::available; }));
    EXPECT_EQ(countLines("beta.update_failed"), 0u);
    window()->view()->parts().button("Not Now")->click();
    flushQt();
    EXPECT_EQ(window(), nullptr);
    EXPECT_EQ(countLines("beta.update_declined build=121"), 1u);
}

}  // namespace
}  // namespace corvane
