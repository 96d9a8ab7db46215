// The delegate's presentation of display changes on the virtual clock: the
// start-up restoration's end, the settle test (1.2 s quiet, then 0.3 s), stale
// generations, the 60 s bound on waiting for filters, the reconnect
// presentation and the explicit Reload.
#include "Vistrel/shell/tests/ShellFixture.h"

#include "Vistrel/capture/OverlayController.h"
#include "Vistrel/capture/tests/OverlayFixture.h"
#include "Vistrel/restoration/ResolutionNotice.h"
#include "Vistrel/restoration/RestorationRipple.h"
#include "Vistrel/shell/PermissionCoordinator.h"

using namespace std::chrono_literals;

namespace vistrel::testing {
namespace {

class RestorationShellTest : public ShellTest {
protected:
    std::vector<std::string> actions;
    std::vector<std::shared_ptr<FakeCapture>> made;

    // Launches with the permission flow completing at once (its continuation
    // begins the start-up restoration).
    // With `stalledCaptures` every capture starts but never shows a picture.
    void launchRestoring(std::vector<std::string> arguments = {}, bool stalledCaptures = false) {
        ShellServices s = services(std::move(arguments));
        if (stalledCaptures)
            s.capture.makeCapture = [this](const DisplayInfo& display, const DisplayAdjustment&,
                                           bool) -> platform::Result<std::shared_ptr<OverlayCapture>> {
                auto capture = std::make_shared<FakeCapture>(display.key, actions);
                made.push_back(capture);
                return std::shared_ptr<OverlayCapture>(capture);
            };
        delegate = std::make_unique<AppDelegate>(system, std::move(s));
        platform::ui::Application::shared().setDelegate(delegate.get());
        delegate->applicationDidFinishLaunching();
        system.runUntilIdle();
        api().permissions().prepareCapture = [](std::function<void(bool)> done) { done(true); };
        recovery->answer(true);
        system.runUntilIdle();
        for (int i = 0; i < 10 && !api().permissions().completed; ++i) system.advance(800ms);
        ASSERT_TRUE(api().permissions().completed);
    }
    std::vector<std::string> settledEvents() const {
        std::vector<std::string> out;
        for (const auto& call : beta->calls)
            if (call.rfind("event startup.settled", 0) == 0) out.push_back(call);
        return out;
    }
    // Advances in steps of `step` until `done` or `limit` seconds; the time taken.
    double advanceUntil(const std::function<bool()>& done, double limit, double step = 0.05) {
        double t = 0;
        while (!done() && t < limit) {
            system.advance(platform::Seconds(step));
            t += step;
        }
        return t;
    }
};

TEST_F(RestorationShellTest, TheStartUpEndsOnceWithOneSettledPresentation) {
    launchRestoring();
    EXPECT_EQ(logLines("startup restore timing began").size(), 1u);
    EXPECT_TRUE(restorationView().notice().active);
    ASSERT_TRUE(restorationView().notice().startupCountdown);
    EXPECT_TRUE(restoration().setupPresentationActive());
    // The first tick finds everything idle: the hold ends and the settled
    // presentation waits 1.2 s of quiet plus 0.3 s before it reveals.
    const double waited = advanceUntil([&] { return !api().startupCaptureHeld(); }, 3);
    ASSERT_FALSE(api().startupCaptureHeld()) << waited;
    const auto ended = logLines("startup restoration duration");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].find('.'), std::string::npos) << "a decimal point in every locale: " << ended[0];
    system.advance(1400ms);
    EXPECT_TRUE(settledEvents().empty()) << "revealed before the displays were quiet for 1.5 s";
    advanceUntil([&] { return !settledEvents().empty(); }, 6);
    ASSERT_EQ(settledEvents(), (std::vector<std::string>{"event startup.settled displays=2 filters_ok=true"}));
    EXPECT_FALSE(restoration().setupPresentationActive());
    EXPECT_FALSE(restorationView().notice().active);
    EXPECT_FALSE(restorationView().notice().startupCountdown);
    EXPECT_TRUE(restoration().launchSetupFinished());
    system.advance(10s);
    EXPECT_EQ(settledEvents().size(), 1u);
    EXPECT_EQ(logLines("setup presentation completed once").size(), 1u);
}

TEST_F(RestorationShellTest, OnlyTheLastOfTwoSettledEventsFinishesThePresentation) {
    launchRestoring();
    advanceUntil([&] { return !api().startupCaptureHeld(); }, 3);
    const std::int64_t first = restoration().generation();
    // A second settled event 1 s into the first one's wait.
    system.advance(1s);
    restoration().topologyChanged(false);
    EXPECT_EQ(restoration().generation(), first + 1);
    system.advance(1s);
    EXPECT_TRUE(settledEvents().empty()) << "the first event's poll finished";
    advanceUntil([&] { return !settledEvents().empty(); }, 6);
    EXPECT_EQ(settledEvents().size(), 1u);
    // A begin invalidates the running poll; its continuation stands down.
    restoration().topologyChanged(true);
    EXPECT_FALSE(restorationView().ripple().readyTimer);
    system.advance(5s);
    EXPECT_EQ(settledEvents().size(), 1u);
}

TEST_F(RestorationShellTest, AFilterThatNeverComesBackIsGivenUpAfterSixtySeconds) {
    launchRestoring({}, true);
    // Every display wants a saturation boost; its capture never shows a picture.
    DisplayAdjustment boosted;
    boosted.saturationIndex = 2;
    for (const auto& d : api().displays()) api().settings().adjustmentsByDisplayKey[d.key] = boosted;
    api().settings().adjustment = boosted;
    api().overlays().isEnabled = true;
    advanceUntil([&] { return !api().startupCaptureHeld(); }, 3);
    system.advance(30s);
    EXPECT_TRUE(settledEvents().empty()) << "no filter is back yet";
    EXPECT_TRUE(restorationView().notice().active);
    EXPECT_NE(restorationView().notice().taskText.find("Checking colour filter — "), std::string::npos)
        << restorationView().notice().taskText;
    advanceUntil([&] { return !settledEvents().empty(); }, 40);
    ASSERT_EQ(settledEvents(), (std::vector<std::string>{"event startup.settled displays=2 filters_ok=false"}));
    EXPECT_FALSE(restorationView().notice().active) << "the notices are gone";
    EXPECT_EQ(logLines("stopped waiting for colour filters").size(), 1u);
}

TEST_F(RestorationShellTest, AStaleCaptureHoldStillRunsItsContinuationAtOnce) {
    launchRestoring();
    int ran = 0;
    const std::int64_t stale = restoration().generation() - 1;
    restoration().holdCaptureThenContinue(stale, [&] { ++ran; }, false, std::string("display-x"));
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(api().overlays().resolutionSuspended.count("display-x"));
    // A current one holds that display only, and continues after the capture stops.
    restoration().holdCaptureThenContinue(restoration().generation(), [&] { ++ran; }, false, std::string("display-x"));
    EXPECT_TRUE(api().overlays().resolutionSuspended.count("display-x"));
    EXPECT_EQ(logLines("capture held until resolution settles").back(),
              "capture held until resolution settles display=display-x");
    advanceUntil([&] { return ran == 2; }, 5);
    EXPECT_EQ(ran, 2);
}

TEST_F(RestorationShellTest, AReconnectionBeginsOneReconnectPresentation) {
    launchRestoring();
    advanceUntil([&] { return !settledEvents().empty(); }, 8);
    ASSERT_EQ(settledEvents().size(), 1u);
    const int external = 2;  // the 4K display
    world->admin({{"op", "admin.unplug"}, {"display", external}});
    system.advance(500ms);
    world->admin({{"op", "admin.plug"}, {"display", external}});
    system.advance(3s);
    EXPECT_TRUE(logLines("display connections changed").empty()) << "back within one refresh: no change";
    world->admin({{"op", "admin.unplug"}, {"display", external}});
    system.advance(3s);
    EXPECT_EQ(logLines("display connections changed").size(), 1u);
    EXPECT_EQ(logLines("reconnect countdown initial").size(), 1u);
    EXPECT_TRUE(restorationView().notice().recovering);
    advanceUntil([&] { return settledEvents().size() == 2; }, 10);
    EXPECT_EQ(settledEvents().back(), "event startup.settled displays=1 filters_ok=true");
    EXPECT_EQ(logLines("reconnect countdown completed").size(), 1u);
}

}  // namespace
}  // namespace vistrel::testing
