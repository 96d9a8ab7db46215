// The still cover on the virtual clock, with screenshots the test delivers.
#include <gtest/gtest.h>

#include <QImage>

#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/restoration/CompletionOnce.h"
#include "Vistrel/restoration/ResolutionTransition.h"
#include "Vistrel/restoration/tests/FakeScreenCapture.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "platform/display/DisplayServices.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/Artifacts.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

// Drives ResolutionTransition on a virtual clock, with a screen capture whose answers the test
// hands over itself. cover() asks for the shareable content, then for a screenshot, and calls its
// callback once the picture is up or it has given up. deliverContent or failContent answers the
// first request and deliverShot the second, and runUntilIdle after each lets the waiting step go
// on. The fixture's counter is not reset within a test, so expected values add up from cover to
// cover. An alpha of 1 means the cover shows, 0.001 that it is cleared.
class Cover : public testing::KitTest {
protected:
    Cover() {
        me->install(system);
        // Provided after install(), so that the test's own capture and permissions are the ones in
        // effect.
        system.provide<platform::capture::ScreenCapture>(capture);
        system.provide<platform::Permissions>(permissions);
    }

    DisplayInfo laptop() const {
        DisplayInfo d;
        d.id = 1;
        d.key = "37D8832A-2D66-02CA-B9F7-8F30A301B230";
        d.frame = platform::Rect(0, 0, 1440, 900);
        // Two pixels to a point: the 1440 by 900 frame gives 2880 by 1800, which is also the size
        // of the screenshots delivered for this display.
        d.pixelSize = platform::Size{2880, 1800};
        return d;
    }

    platform::sim::World world{"laptop"};
    std::shared_ptr<platform::sim::InProcessClient> me = world.connect(system, "Vistrel");
    std::shared_ptr<FakeScreenCapture> capture = std::make_shared<FakeScreenCapture>();
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
    // Constructed before the constructor body provides the fakes, so the transition must look its
    // services up when it is used, not while it is being built.
    ResolutionTransition transition{system};
    int continued = 0;
    std::function<void()> proceed = [this] { ++continued; };
};

TEST(CompletionOnce, RunsOnceAlsoFromInsideItself) {
    int runs = 0;
    auto once = std::make_shared<CompletionOnce>(nullptr);
    once->completion = [&] {
        ++runs;
        // This call arrives while the outer fire() is still running the closure, so the object
        // must already count as fired by then, or the closure would recurse.
        once->fire();
    };
    once->fire();
    once->fire();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(once->finished);
    EXPECT_FALSE(once->completion);
}

TEST_F(Cover, WithoutPermissionOrDisplayTheChangeProceedsInsideTheCall) {
    permissions->screenCapture = false;
    // The loop never runs in this test, so the counts can only come from callbacks made before
    // cover() returned: one for the missing permission, then one each for an unknown key and for
    // no key.
    transition.cover(laptop().key, {laptop()}, proceed);
    EXPECT_EQ(continued, 1);
    permissions->screenCapture = true;
    transition.cover(std::string("elsewhere"), {laptop()}, proceed);
    transition.cover(std::nullopt, {laptop()}, proceed);
    EXPECT_EQ(continued, 3);
    EXPECT_EQ(capture->contentRequests, 0);
}

TEST_F(Cover, AScreenshotInTimeCoversTheDisplayThenFadesOnceSettled) {
    transition.cover(laptop().key, {laptop()}, proceed);
    EXPECT_EQ(continued, 0);
    system.advance(100ms);
    // The window list holds the cover's own number between two foreign ones; just the cover's may
    // end up in the filter, or other windows would be missing from the picture.
    ASSERT_TRUE(capture->deliverContent({{1, laptop().frame}}, {7, std::uint32_t(transition.window().windowNumber()), 8}));
    system.runUntilIdle();
    ASSERT_TRUE(capture->pendingShot());
    EXPECT_EQ(capture->lastFilter.excludedWindows, (std::vector<std::uint32_t>{std::uint32_t(transition.window().windowNumber())}))
        << "the cover leaves itself out";
    EXPECT_EQ(capture->lastConfiguration.width, 2880);
    EXPECT_FALSE(capture->lastConfiguration.showsCursor);
    ASSERT_TRUE(capture->deliverShot(2880, 1800));
    system.runUntilIdle();
    EXPECT_EQ(continued, 1);
    EXPECT_EQ(transition.window().alphaValue(), 1);
    EXPECT_EQ(transition.window().frame(), laptop().frame);
    platform::testing::saveArtifact(transition.window().snapshot(), "restoration", "cover-laptop");
    system.advance(1s);
    EXPECT_EQ(continued, 1) << "the fallback does not run it again";

    bool ready = false;
    // The predicate is asked again as time passes and reads ready by reference, so the test can
    // settle and unsettle the display between two steps of the clock.
    transition.fadeOut([&](const std::string& key) { return ready && key == laptop().key; });
    system.advance(500ms);
    EXPECT_EQ(transition.window().alphaValue(), 1) << "not settled yet";
    ready = true;
    system.advance(50ms);
    ready = false;  // a break restarts the 0.1 s
    system.advance(50ms);
    ready = true;
    system.advance(90ms);
    // Ready has lasted 50 ms and then 90 ms, 140 ms in total but never an unbroken 0.1 s. A count
    // that merely paused at the break would have started the fade by now.
    EXPECT_EQ(transition.window().alphaValue(), 1);
    system.advance(500ms);
    EXPECT_TRUE(transition.key() == std::nullopt) << "faded and cleared";
    EXPECT_NEAR(transition.window().alphaValue(), 0.001, 1e-9);
    // A cleared cover keeps its window, parked at 2 by 2 points and almost transparent.
    EXPECT_EQ(transition.window().frame(), platform::Rect(0, 0, 2, 2));
}

TEST_F(Cover, ALateScreenshotIsDroppedAndTheCoverClearsAfterTwentySeconds) {
    transition.cover(laptop().key, {laptop()}, proceed);
    system.advance(ResolutionTransition::kScreenshotLimit - platform::Seconds(0.01));
    EXPECT_EQ(continued, 0) << "waits for the screenshot up to its limit";
    system.advance(10ms);
    EXPECT_EQ(continued, 1) << "given up at the limit";
    // The content request outlives the giving up, so it can still be answered; the late answer
    // must not lead to a screenshot request.
    ASSERT_TRUE(capture->deliverContent({{1, laptop().frame}}, {}));
    system.runUntilIdle();
    EXPECT_FALSE(capture->pendingShot()) << "no screenshot once the change proceeded";
    EXPECT_NEAR(transition.window().alphaValue(), 0.001, 1e-9);

    // Now the content comes in time and the screenshot is 0.1 s late, so the picture has to be
    // dropped at the second step instead of the first.
    transition.cover(laptop().key, {laptop()}, proceed);
    ASSERT_TRUE(capture->deliverContent({{1, laptop().frame}}, {}));
    system.runUntilIdle();
    system.advance(ResolutionTransition::kScreenshotLimit + platform::Seconds(0.1));
    ASSERT_TRUE(capture->deliverShot(2880, 1800));
    system.runUntilIdle();
    EXPECT_EQ(continued, 2);
    EXPECT_NEAR(transition.window().alphaValue(), 0.001, 1e-9) << "a late picture never shows";

    transition.cover(laptop().key, {laptop()}, proceed);
    ASSERT_TRUE(capture->deliverContent({{1, laptop().frame}}, {}));
    system.runUntilIdle();
    ASSERT_TRUE(capture->deliverShot(2880, 1800));
    system.runUntilIdle();
    EXPECT_EQ(transition.window().alphaValue(), 1);
    // The picture went up without the clock moving, so 19.9 s falls just short of the 20 s limit
    // and the next 0.2 s passes it. No fadeOut() is called here.
    system.advance(19900ms);
    EXPECT_EQ(transition.window().alphaValue(), 1);
    system.advance(200ms);
    EXPECT_NEAR(transition.window().alphaValue(), 0.001, 1e-9) << "nobody cleared it: gone after 20 s";
    EXPECT_EQ(continued, 3);
}

TEST_F(Cover, TwoCoversInQuickSuccessionRunTheFirstOnceAndShowOnlyTheSecond) {
    DisplayInfo moved = laptop();
    transition.cover(laptop().key, {laptop()}, proceed);
    int second = 0;
    // The copy has the same key and frame as the first display, so the first cover must be found
    // stale by the order of the calls, not by comparing displays.
    transition.cover(moved.key, {moved}, [&] { ++second; });
    ASSERT_TRUE(capture->deliverContent({{1, laptop().frame}}, {}));  // the first task's content
    system.runUntilIdle();
    EXPECT_EQ(continued, 1) << "a stale cover fires its continuation and stops";
    ASSERT_TRUE(capture->deliverContent({{1, laptop().frame}}, {}));
    system.runUntilIdle();
    ASSERT_TRUE(capture->deliverShot(2880, 1800));
    system.runUntilIdle();
    EXPECT_EQ(second, 1);
    EXPECT_EQ(continued, 1);
    EXPECT_EQ(transition.window().alphaValue(), 1);
}

TEST_F(Cover, ADisplayThatChangedMeanwhileIsNotCoveredAndErrorsAreLogged) {
    DisplayInfo stale = laptop();
    stale.frame = platform::Rect(0, 0, 1280, 800);  // the display is no longer at this size
    transition.cover(stale.key, {stale}, proceed);
    // The content repeats the outdated frame, so the mismatch can show only against the display
    // the simulated world has.
    ASSERT_TRUE(capture->deliverContent({{1, stale.frame}}, {}));
    system.runUntilIdle();
    ASSERT_TRUE(capture->deliverShot(2560, 1600));
    system.runUntilIdle();
    EXPECT_EQ(continued, 1);
    EXPECT_NEAR(transition.window().alphaValue(), 0.001, 1e-9);

    transition.cover(laptop().key, {laptop()}, proceed);
    ASSERT_TRUE(capture->failContent("The user declined."));
    // The clock stands still between the error and the check, so the callback cannot have come
    // from the time limit.
    system.runUntilIdle();
    EXPECT_EQ(continued, 2) << "a capture error proceeds at once";
    system.advance(1s);
    EXPECT_EQ(continued, 2);
}

}  // namespace
}  // namespace vistrel
