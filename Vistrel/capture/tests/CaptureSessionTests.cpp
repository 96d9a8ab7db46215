// One display's capture session on the in-process simulated world: start,
// reveal, the watchdog's checks, the failure path with the recovery fade, stop.
#include "Vistrel/capture/tests/CaptureSessionFixture.h"
#include "Vistrel/capture/VerificationSwitches.h"

#include "platform/core/Clock.h"
#include "platform/display/DisplayServices.h"
#include "platform/events/EventMonitors.h"
#include "platform/testing/Artifacts.h"

#include <QImage>

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using testing_support::SessionWorld;
}  // namespace

// Lets tests set the private refresh rate, which the stream interval depends on. As a nested class
// it has to be defined in a namespace that encloses its owner, which is why the unnamed namespace
// is closed before it and opened again after it. It keeps a reference, so it must not outlive the
// session.
class CaptureOverlayController::TestApi {
public:
    explicit TestApi(CaptureOverlayController& c) : c_(c) {}
    void setNativeRefreshRate(double hz) { c_.nativeRefreshRate_ = hz; }

private:
    CaptureOverlayController& c_;
};

namespace {
using Case = CaptureOverlayError::Case;

using testing_support::imageOf;
// Red, green, blue of a pixel.
std::array<int, 3> rgbAt(const platform::gpu::PixelBuffer& b, int x, int y) {
    // Rows are bytesPerRow() apart, which may be more than width times 4, so the row offset must
    // not be computed from the width. Bytes lie in the order blue, green, red and are turned round
    // on return. The position is not checked and must be inside the buffer.
    const std::uint8_t* p = b.baseAddress() + b.bytesPerRow() * std::size_t(y) + std::size_t(x) * 4;
    return {p[2], p[1], p[0]};
}

using Session = SessionWorld;

TEST_F(Session, RevealsTheGradedPictureAfterAFreshFrameAndRegistersItsHealthTwice) {
    // Taken before the session exists, as the ungraded reference for the colour comparison at the
    // end.
    auto before = picture();
    ASSERT_TRUE(before);
    ASSERT_TRUE(startSession());
    EXPECT_EQ(session->overlayWindow()->alphaValue(), 0.001) << "nearly transparent until the first reveal";
    EXPECT_EQ(session->overlayWindow()->level(), 1000);
    ASSERT_TRUE(runUntil([&] { return revealed(); })) << logText();
    // The reveal comes before the colour fade has finished, so the test waits once more before it
    // reads final values.
    ASSERT_TRUE(runUntil([&] { return session->showsFilteredPicture() || session->sessionReport()["colourBlend"] == 1.0; }));
    settle();
    system.advance(100ms);
    settle();

    const auto report = session->sessionReport();
    EXPECT_EQ(report["streamRunning"], true);
    // The stream has the size of the simulated display, 160 x 100 pixels.
    EXPECT_EQ(report["streamPixels"], platform::json::Json::array({160, 100}));
    EXPECT_EQ(report["sourceIdentityVerified"], true);
    EXPECT_EQ(report["appliedCaptureFPSLimit"], 60.0);
    EXPECT_EQ(report["overlayContentOpacity"], 1.0);
    // What callers read is what the report writes.
    const CaptureStatus status = session->status();
    // Status and report are two ways to read the same state. Comparing them field by field catches
    // one being changed without the other.
    EXPECT_TRUE(status.confirmsPresentation());
    EXPECT_EQ(report["failureMessage"], status.failureMessage);
    EXPECT_EQ(report["routingFailure"], status.routingFailure);
    EXPECT_EQ(report["verifiedPresentation"], status.verifiedPresentation);
    EXPECT_EQ(report["readyToReveal"], status.readyToReveal);
    EXPECT_EQ(report["sourceIdentityVerified"], status.sourceIdentityVerified);
    EXPECT_EQ(report["missionControl"], status.missionControl);
    EXPECT_EQ(report["colourBlend"], status.colourBlend);
    // The exact list also rules out a third registration or an early unregister.
    EXPECT_EQ(registry.calls, (std::vector<std::string>{"register 1", "register 1"}));
    EXPECT_TRUE(logged("stream started display=1 captureSource=1 pixels=160x100"));
    EXPECT_TRUE(logged("overlay fresh frame ready; curvature first, then 200 ms colour fade generation=0"));

    // The person sees the window's red graded to a stronger red.
    auto after = picture();
    ASSERT_TRUE(after);
    platform::testing::saveArtifact(imageOf(*before), "capture", "session-desktop-before");
    platform::testing::saveArtifact(imageOf(*after), "capture", "session-desktop-graded");
    // The point lies inside the red window. Red minus green serves as the measure of saturation:
    // it has to be above 100 beforehand, to prove that the window was hit, and larger afterwards.
    const auto original = rgbAt(*before, 50, 40), shown = rgbAt(*after, 50, 40);
    EXPECT_GT(original[0] - original[1], 100);
    EXPECT_GT(shown[0] - shown[1], original[0] - original[1]) << "saturation raised";

    session->stop();
    EXPECT_EQ(registry.calls.back(), "unregister");
    EXPECT_TRUE(!session->overlayWindow()->isVisible());
    // A stop asked for by the owner does not go through the failure path.
    EXPECT_EQ(failures, 0);
}

// `arrange` changes the simulated world before the session starts, and `message` is the full text
// the session must then report.
struct StartFailureCase {
    const char* name;
    std::function<void(Session&)> arrange;
    std::string message;
};

TEST_F(Session, StartFailuresEndInTheFailurePathOnce) {
    const std::vector<StartFailureCase> cases = {
        {"permissionDenied",
         [](Session& t) { t.admin({{"op", "admin.permission-set"}, {"name", "screen-recording"}, {"granted", false}}); },
         "ScreenCaptureKit could not capture display 1. Screen Recording permission may be needed."},
        {"overlayNotListedYet", [](Session& t) { t.admin({{"op", "admin.capture-listing-delay"}, {"seconds", 5.0}}); },
         "Waiting for the new overlay to become available for capture exclusion."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        // The cases share one fixture, so the counter starts again for each; otherwise the second
        // case would see the first one's failure.
        failures = 0;
        ASSERT_TRUE(startSession());
        system.runUntilIdle();
        EXPECT_EQ(failures, 1);
        EXPECT_TRUE(session->isStopped());
        EXPECT_EQ(session->failureMessage(), c.message);
        // A start that fails for these reasons says nothing about which display was captured, so
        // it must not be marked as a routing failure.
        EXPECT_FALSE(session->routingFailure());
        EXPECT_EQ(session->sessionReport()["streamRunning"], false);
        // The session goes first, then both settings are put back whichever case ran. The 6 s are
        // longer than the 5 s listing delay, so nothing from one case is still pending in the
        // next.
        session.reset();
        admin({{"op", "admin.permission-set"}, {"name", "screen-recording"}, {"granted", true}});
        admin({{"op", "admin.capture-listing-delay"}, {"seconds", 0.0}});
        system.advance(6s);
    }
    EXPECT_TRUE(logged("screen capture request denied or waiting for restart"));
}

TEST_F(Session, CreationNeedsTheRecoveryMonitor) {
    // Without a ready recovery monitor make() returns an error and no session object, so there is
    // no overlay to clean up.
    registry.isReady = false;
    auto made = CaptureOverlayController::make(system, mainDisplay(), graded(), true, dependencies());
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message, "The independent recovery process is unavailable. Reopen Vistrel before enabling filters.");
}

TEST_F(Session, AStopDuringTheStreamStartStopsTheNewStreamAndLeavesTheGroupOnce) {
    ASSERT_TRUE(startSession());
    // The shareable content arrives, the start is asked for, then the owner stops.
    for (int i = 0; i < 20 && !logged("capture geometry source=1"); ++i) system.loop().runUntilIdle();
    // By now the log shows that the start was under way, so the stop meets a stream that is not
    // yet running. The time advanced afterwards lets that start complete and be undone.
    session->stop();
    settle();
    system.advance(500ms);
    settle();
    // A wait of 0 s does not block; it just asks whether the group is already empty. A missing
    // leave would make it return false.
    EXPECT_TRUE(captureStopGroup().wait(0s)) << "every enter was left";
    bool ran = false;
    runAfterPendingWork([&] { ran = true; });
    system.runUntilIdle();
    EXPECT_TRUE(ran);
    const auto streams = admin({{"op", "admin.capture-streams"}});
    // Asks the simulated world and not the session, so a stream the session had lost track of
    // would still show up here.
    EXPECT_EQ(streams.value("streams", platform::json::Json::array()).size(), 0u) << streams.dump();
    EXPECT_EQ(failures, 0);
}

TEST_F(Session, AMovedOverlayFailsWithGeometryChangedAndClearsTheWrongRouteKey) {
    ASSERT_TRUE(startSession());
    ASSERT_TRUE(runUntil([&] { return revealed(); }));
    // Put in by hand, so that its absence at the end proves that the failure path removed it.
    wrongRouteDisplayKeys().insert("main");
    // Shifts the overlay by 10 points, so it no longer lies exactly on its display. The alpha is
    // read before the loop runs again, which shows that the hiding happens inside this call while
    // the failure report follows later.
    session->overlayWindow()->setFrame(platform::Rect(10, 0, 160, 100));
    EXPECT_EQ(session->overlayWindow()->alphaValue(), 0) << "hidden at once";
    system.runUntilIdle();
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(session->failureMessage(), "The display geometry changed while capture was starting.");
    EXPECT_FALSE(wrongRouteDisplayKeys().count("main"));
}

TEST_F(Session, AFailureWithTheFilteredPictureShownHandsTheWindowToTheRecoveryFade) {
    ASSERT_TRUE(startSession());
    ASSERT_TRUE(runUntil([&] { return revealed(); }));
    // Longer than the 200 ms colour fade, so the filtered picture is fully shown when the stream
    // breaks. Without a shown picture there would be nothing to hand to the recovery fade.
    system.advance(300ms);
    settle();
    auto window = session->overlayWindow();
    admin({{"op", "admin.capture-knob"}, {"display", 1}, {"knob", "stop"}});
    ASSERT_TRUE(runUntil([&] { return failures == 1; }, 1));
    // The very same window object changes hands, so the person sees no gap between the session's
    // picture and the fade.
    EXPECT_EQ(fade->window("main"), window);
    // One above the session overlay's level of 1000, so a retry's new overlay appears beneath the
    // fading one.
    EXPECT_EQ(window->level(), 1001);
    EXPECT_TRUE(window->isVisible()) << "the fade, not the session, closes it";
    EXPECT_NEAR(fade->remainingTime("main").count(), 3.0, 0.05);

    // The retry's first frame waits for the fade: its colour fade starts when the 3 s are over.
    const platform::HostTime failedAt = system.clock().hostReading();
    // Made while the old window is still fading, as a real retry would be. It is a separate local
    // session, so the test stops it itself at the end.
    auto retry = CaptureOverlayController::make(system, mainDisplay(), graded(), true, dependencies()).value();
    retry->start();
    ASSERT_TRUE(runUntil([&] { return retry->overlayWindow()->alphaValue() == 1.0; }, 2));
    // The overlay window is already opaque while the session is not ready to reveal. The two
    // fallbacks differ on purpose: each is the value that fails its check, so a missing key cannot
    // pass.
    EXPECT_FALSE(retry->sessionReport().value("readyToReveal", true));
    ASSERT_TRUE(runUntil([&] { return retry->sessionReport().value("readyToReveal", false); }, 4));
    // The small allowance absorbs rounding in the clock arithmetic; it is not extra time for the
    // fade.
    EXPECT_GE((system.clock().hostReading() - failedAt).count(), 3.0 - 1e-6);
    system.advance(500ms);
    EXPECT_TRUE(!window->isVisible());
    EXPECT_FALSE(fade->window("main"));
    retry->stop();
}

TEST_F(Session, AFrozenCaptureAfterAKeyPressOnTheDisplayIsUnresponsive) {
    ASSERT_TRUE(startSession());
    ASSERT_TRUE(runUntil([&] { return revealed(); }));
    system.advance(500ms);
    settle();
    // A key press with the pointer on another place does nothing.
    admin({{"op", "admin.capture-knob"}, {"display", 1}, {"knob", "freeze"}, {"on", true}});
    admin({{"op", "admin.input"}, {"events", {{{"type", 10}, {"keyCode", 0}}}}});
    // Three seconds with the picture frozen and a key pressed, yet no failure: a still picture is
    // normal as long as the activity was not on this display.
    advancePresenting(3);
    EXPECT_EQ(failures, 0) << session->failureMessage() << "\n" << logText();
    // The middle of the 160 x 100 display. With the pointer here the same key press makes the
    // session expect a new picture, and the missing one becomes a failure.
    pointer->location = {80, 50};
    admin({{"op", "admin.input"}, {"events", {{{"type", 10}, {"keyCode", 0}}}}});
    ASSERT_TRUE(runUntil([&] { return failures == 1; }, 3)) << logText();
    EXPECT_EQ(session->failureMessage(), "Screen activity stopped producing fresh pictures.");
    EXPECT_TRUE(logged("capture freshness timeout; removing overlay before retry display=1"));
    EXPECT_FALSE(wrongRouteDisplayKeys().count("main")) << "the physical display itself was captured";
}

TEST_F(Session, AnOwnCoverOverNearlyAllTheDisplaySuspendsThePresentationChecks) {
    ASSERT_TRUE(startSession());
    ASSERT_TRUE(runUntil([&] { return revealed(); }));
    system.advance(500ms);
    settle();
    // The cover has the full height, so its share of the area equals its share of the width: 158.4
    // and 155.2 of 160 points. The larger one runs first because the smaller one ends the session
    // with a failure.
    for (double share : {0.99, 0.97}) {
        SCOPED_TRACE(share);
        ClickThroughCaptureWindow cover(platform::Rect(0, 0, 160 * share, 100), platform::ui::style::borderless);
        // Above the overlay's level of 1000, so it really hides the picture.
        cover.setLevel(1100);
        cover.orderFrontRegardless();
        // Makes a new accessor at each use, so every read or write goes to the renderer's present
        // health state.
        auto stamps = [&] { return RenderHealth::TestApi(*session->renderer()->health()); };
        // A presentation that stopped keeping up (nothing presented for 3 s).
        stamps().update([&](RenderHealth::Stamps& s) {
            // One more frame submitted than presented, together with a wait that began 3 s ago, is
            // what a stalled display looks like to the watchdog.
            s.presentation.submitted = s.presentation.presented + 1;
            s.presentation.waitingSince = system.clock().hostReading() - platform::Seconds(3);
        });
        // Called directly, so no time passes and no frame can be presented between setting the
        // stamps and checking them.
        session->watchdogTick();
        // The 0.98 here just tells the two cases apart. What is shown is that 99 % suspends the
        // check and 97 % does not.
        if (share > 0.98) {
            EXPECT_EQ(failures, 0);
            EXPECT_FALSE(stamps().stamps().presentation.waitingSince) << "the wait is cleared while covered";
        } else {
            EXPECT_EQ(failures, 1);
            EXPECT_EQ(session->failureMessage(), "The display stopped presenting new filter frames.");
        }
        cover.orderOut();
    }
}

TEST_F(Session, AMirroredDisplayIsRevealedOnlyAfterItsMarkerWasSeenAndThenWithdrawn) {
    ASSERT_TRUE(startSession(mirrorDisplay()));
    system.runUntilIdle();
    // Running until idle is not enough to prove the source: a mirrored display is captured through
    // another display's ID, so the marker has to be found in the picture first.
    EXPECT_FALSE(session->sessionReport()["sourceIdentityVerified"]);
    ASSERT_TRUE(runUntil([&] { return revealed(); })) << logText();
    EXPECT_TRUE(logged("capture source marker verified physical=2 source=3"));
    const auto report = session->sessionReport();
    // The physical display is 2 but the stream captures 3. Mixing up the two IDs would make the
    // log line and this value disagree.
    EXPECT_EQ(report["captureSourceID"], 3);
    EXPECT_EQ(report["sourceIdentityVerified"], true);
    EXPECT_EQ(report["sourceVerification"]["state"], 3);
    EXPECT_EQ(report["sourceVerification"]["bestMarkerCells"], 64);
    EXPECT_EQ(report["overlayWindowAlpha"], 0.999) << "a mirrored display's overlay stays a hair translucent";
    // The marker is gone from the display.
    const auto windows = admin({{"op", "admin.windows"}})["windows"];
    // Looks in the simulated world's window list for a window at layer 999 that is still visible.
    // A marker left behind would stay on the person's screen and in later captures.
    EXPECT_FALSE(std::any_of(windows.begin(), windows.end(), [](const auto& w) { return w.value("layer", 0) == 999 && w.value("visible", false); }));
}

TEST_F(Session, ACrossedRouteLatchesRebindsOnceThenFailsAsAWrongDisplayRoute) {
    // Display 3's streams deliver display 1's picture with display 1's rectangle.
    admin({{"op", "admin.capture-knob"}, {"display", 3}, {"knob", "cross"}, {"source", 1}, {"rect", "own"}});
    ASSERT_TRUE(startSession(mirrorDisplay()));
    // Only frames with a new picture count: display 1 keeps changing.
    int step = 0;
    // Moves the editor window before each look at the condition, so that display 1's picture keeps
    // changing. With a still picture the frames would not count and the route would not latch.
    auto changing = [&](const std::function<bool()>& done, double seconds) {
        return runUntil([&] {
            moveEditor(++step);
            return done();
        }, seconds);
    };
    ASSERT_TRUE(changing([&] { return logged("wrongRoute=true"); }, 3)) << logText();
    // The first wrong route is repaired inside the session without telling the owner; just the
    // second reaches the failure callback.
    EXPECT_EQ(failures, 0) << "the first latch rebinds locally";
    ASSERT_TRUE(changing([&] { return failures == 1; }, 12)) << logText();
    EXPECT_EQ(session->failureMessage(),
              "macOS returned a different display for this filter. The unfiltered desktop remains visible while routing is repaired.");
    // Sets this failure apart from an ordinary capture failure, for callers that treat wrong
    // routes differently.
    EXPECT_TRUE(session->routingFailure());
    const std::string log = logText();
    std::size_t needs = 0;
    // Continues one character after each hit, so every occurrence is counted. Two means the first
    // latch and the one that ended in failure.
    for (std::size_t at = log.find("capture binding needs verification"); at != std::string::npos;
         at = log.find("capture binding needs verification", at + 1))
        ++needs;
    EXPECT_EQ(needs, 2u) << "one rebind, then the failure";
    EXPECT_FALSE(session->showsFilteredPicture());
    EXPECT_EQ(fade->window("mirror"), nullptr) << "nothing was shown, nothing to fade";
}

// A display captured directly whose stream turns to another screen after the
// reveal: the other screen's frames are never shown, the route latches from
// the frames' rectangles alone (no new picture needed), one rebind hides the
// overlay, and the rebound stream, crossed again, fails as a wrong route.
TEST_F(Session, AStreamThatTurnsToAnotherScreenAfterTheRevealIsWithdrawnAsAWrongRoute) {
    ASSERT_TRUE(startSession());
    ASSERT_TRUE(runUntil([&] { return revealed(); })) << logText();
    // Lets the reveal finish, so the stream turns away from a session that was working normally.
    system.advance(500ms);
    settle();
    admin({{"op", "admin.capture-knob"}, {"display", 1}, {"knob", "cross"}, {"source", 3}, {"rect", "own"}});
    // No window is moved in this test. The frames' rectangles belong to display 3, and that alone
    // must be enough to latch.
    ASSERT_TRUE(runUntil([&] { return logged("capture binding needs verification physical=1 source=1 wrongRoute=true"); }, 3))
        << logText();
    EXPECT_EQ(failures, 0) << "the first latch rebinds locally";
    auto shown = picture();
    ASSERT_TRUE(shown);
    platform::testing::saveArtifact(imageOf(*shown), "capture", "session-crossed-route-latched");
    // Reads the same point as the grading test. A strong red there means that the editor window is
    // visible, and the check after it shows that it is seen without the filter.
    const auto editor = rgbAt(*shown, 50, 40);
    EXPECT_GT(editor[0] - editor[1], 100) << "the display's own window, not the other screen's desktop";
    EXPECT_FALSE(session->showsFilteredPicture());

    ASSERT_TRUE(runUntil([&] { return failures == 1; }, 12)) << logText();
    EXPECT_EQ(session->failureMessage(),
              "macOS returned a different display for this filter. The unfiltered desktop remains visible while routing is repaired.");
    EXPECT_TRUE(session->routingFailure());
    // The log must also hold the route details as an object, so a wrong route can be examined
    // after the session is gone.
    EXPECT_NE(logText().find("\"streamRoute\":{"), std::string::npos) << logText();
}

TEST_F(Session, TheWrongRouteSwitchLatchesOneVerifiedProofWhichRebindsAndVerifiesAgain) {
    // Set before the start, so it is waiting when the first source proof succeeds.
    setVerifyWrongDisplayRouteOnceForTesting(true);
    ASSERT_TRUE(startSession(mirrorDisplay()));
    ASSERT_TRUE(runUntil([&] { return revealed(); })) << logText();
    // The next watchdog tick latches the verified proof; the route itself is fine.
    ASSERT_TRUE(runUntil([&] { return logged("wrongRoute=true"); }, 3)) << logText();
    EXPECT_TRUE(logged("verification: injecting one wrong-display route failure after source proof"));
    // The order matters: the binding is repaired first, and then the new stream has to pass the
    // marker check again before it is trusted.
    ASSERT_TRUE(runUntil([&] { return logged("capture binding repaired locally physical=2"); }, 12)) << logText();
    ASSERT_TRUE(runUntil([&] { return logged("capture rebound source marker verified physical=2"); }, 12)) << logText();
    EXPECT_EQ(failures, 0) << logText();
    const std::string log = logText();
    const auto count = [&](const std::string& text) {
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    // The switch works once. If it stayed on, the rebound stream's proof would be turned into a
    // wrong route as well, and the session would fail.
    EXPECT_EQ(count("verification: injecting one wrong-display route failure"), 1);
    EXPECT_EQ(count("capture binding needs verification"), 1) << "one latch, one rebind";
    // The switch is not part of the session, so it has to be put back for the tests that follow.
    setVerifyWrongDisplayRouteOnceForTesting(false);
}

TEST_F(Session, ARebindWhoseMarkerIsNotListedFailsAsUnverified) {
    // Starts from a known state, because the switch outlives a single test.
    setVerifyWrongDisplayRouteOnceForTesting(false);
    struct Rearm {
        // A destructor also runs when an ASSERT leaves the test early, so the switch is put back
        // on each way out.
        ~Rearm() { setVerifyWrongDisplayRouteOnceForTesting(false); }
    } rearm;
    ASSERT_TRUE(startSession(mirrorDisplay()));
    ASSERT_TRUE(runUntil([&] { return revealed(); })) << logText();
    // Windows that appear from now on stay out of the shareable content, so
    // the rebinding's fresh marker is not among the program's windows; then
    // the verified proof is latched once, which starts the rebinding.
    admin({{"op", "admin.capture-listing-delay"}, {"seconds", 60}});
    // Comes after the reveal and after the listing delay. With the delay set earlier the first
    // start would fail on its own overlay, and with the switch set first the rebinding could begin
    // while its marker is still listed. The 60 s delay outlasts the 12 s wait.
    setVerifyWrongDisplayRouteOnceForTesting(true);
    ASSERT_TRUE(runUntil([&] { return failures == 1; }, 12)) << logText();
    const std::string unverified = "The capture source could not be verified; the live desktop remains visible.";
    // The person's message speaks of an unverified source, not of a wrong display: a marker that
    // could not be looked for does not prove a wrong route.
    EXPECT_EQ(session->failureMessage(), unverified);
    EXPECT_TRUE(logged("capture local binding repair failed: " + unverified)) << logText();
    EXPECT_FALSE(logged("capture binding repaired locally"));
}

TEST_F(Session, AScreenshotThatDoesNotAnswerTimesOutTheProbeAndWaitsEightSeconds) {
    ASSERT_TRUE(startSession());
    ASSERT_TRUE(runUntil([&] { return revealed(); }));
    // An answer after 30 s comes far later than the probe is willing to wait, so each probe
    // started here times out.
    admin({{"op", "admin.capture-knob"}, {"display", 1}, {"knob", "slow-screenshots"}, {"seconds", 30.0}});
    const std::string timedOut = "independent screenshot timed out; retaining live stream and cadence watchdog";
    // Reads the whole log anew at each call, so the result is the total since the start of the
    // test.
    auto count = [&] {
        const std::string log = logText();
        int n = 0;
        for (std::size_t at = log.find(timedOut); at != std::string::npos; at = log.find(timedOut, at + 1)) ++n;
        return n;
    };
    double waited = 0;
    // Goes in steps of 0.25 s and ends at the first timeout, so the measurement below starts at
    // most one step after it. The bound of 10 s keeps a missing timeout from looping on.
    for (; waited < 10 && count() == 0; waited += 0.25) {
        system.advance(250ms);
        settle();
    }
    ASSERT_EQ(count(), 1) << logText();
    // The next probe starts 8 s later and times out 4 s after that; the late
    // answers of the first are ignored.
    for (double t = 0; t < 11.5; t += 0.25) {
        system.advance(250ms);
        settle();
    }
    // 8 s pause plus 4 s timeout make 12 s. After 11.5 s there must still be one entry, and the
    // following second, which spans the 12 s mark, must bring the other. A shorter pause fails
    // here and a longer one fails below.
    EXPECT_EQ(count(), 1);
    for (double t = 0; t < 1 && count() == 1; t += 0.25) {
        system.advance(250ms);
        settle();
    }
    EXPECT_EQ(count(), 2);
    // A screenshot that does not come says nothing about the stream, so it must not end the
    // session.
    EXPECT_EQ(failures, 0) << logText();
    EXPECT_TRUE(revealed()) << "the stream and its picture stay";
}

TEST_F(Session, AStaleCaptureWhileTheDesktopMovesFailsTheContentCheck) {
    ASSERT_TRUE(startSession());
    ASSERT_TRUE(runUntil([&] { return revealed(); }));
    system.advance(500ms);
    settle();
    admin({{"op", "admin.capture-knob"}, {"display", 1}, {"knob", "stale"}, {"on", true}});
    // Makes sure there is a window to move; without one the desktop would stand still and the
    // check would have nothing to notice.
    ASSERT_NE(editorWindow(), 0u);
    // A single change is not enough, because the content check reports on its third mismatch in a
    // row. Up to seven moves of up to 2.2 s each leave room for the probes and end as soon as the
    // failure arrives.
    for (int i = 1; i < 8 && failures == 0; ++i) {
        moveEditor(i);
        runUntil([&] { return failures > 0; }, 2.2);
    }
    ASSERT_EQ(failures, 1) << logText();
    // Differs from the message for missing fresh pictures, so the test also shows which of the two
    // checks caught the capture.
    EXPECT_EQ(session->failureMessage(), "The captured picture no longer matches the live desktop.");
    EXPECT_TRUE(logged("independent desktop check detected stale capture display=1 source=1"));
}

// Two windows on the main display: each key or scroll moves the focus and
// lights the other one's title bar, too small a change for the fingerprints.
constexpr const char* kTwoWindowScenario = R"({
  "dock": false,
  "apps": [{"pid": 501, "name": "Editor", "windows": [{"frame": [20, 20, 60, 40], "fill": [0.9, 0.2, 0.2]}]},
           {"pid": 502, "name": "Viewer", "windows": [{"frame": [90, 40, 60, 40], "fill": [0.2, 0.7, 0.3]}]}],
  "displays": [
    {"id": 1, "key": "main", "uuid": "11111111-2222-4333-8444-555555555555", "main": true, "origin": [0, 0],
     "modes": [{"id": 1, "width": 160, "height": 100, "pixelsWide": 160, "pixelsHigh": 100, "refreshRate": 60, "default": true}]}]
})";

// The same fixture on another scenario. A second window gives the input something to switch to.
struct TwoWindowSession : SessionWorld {
    TwoWindowSession() : SessionWorld(kTwoWindowScenario) {}
};

// A stream that keeps delivering frames of an old picture: after scrolling on
// the display the desktop changes and the frames keep coming, but none shows
// the change, so the capture is as unresponsive as a frozen one.
TEST_F(TwoWindowSession, AStaleCaptureAfterScrollingOnTheDisplayIsUnresponsive) {
    ASSERT_TRUE(startSession());
    ASSERT_TRUE(runUntil([&] { return revealed(); })) << logText();
    system.advance(500ms);
    settle();
    admin({{"op", "admin.capture-knob"}, {"display", 1}, {"knob", "stale"}, {"on", true}});
    // On the display, and the same point as in the scroll events, so the scrolling counts as
    // activity here.
    pointer->location = {80, 50};
    // Repeats the scroll every 0.8 s, for 6.4 s at most, so the desktop keeps changing while the
    // stream repeats its old picture.
    for (int i = 0; i < 8 && failures == 0; ++i) {
        admin({{"op", "admin.input"}, {"events", {{{"type", 22}, {"dx", 0}, {"dy", 1}, {"x", 80}, {"y", 50}}}}});
        runUntil([&] { return failures > 0; }, 0.8);
    }
    ASSERT_EQ(failures, 1) << logText();
    // Tells this case from a frozen stream: frames arrived and were skipped for showing nothing
    // new. If arrival alone counted as fresh, the timeout would not come.
    EXPECT_GT(session->sessionReport()["frameChanges"].value("skipped", 0), 0) << "frames of the old picture kept coming";
    EXPECT_EQ(session->failureMessage(), "Screen activity stopped producing fresh pictures.");
    EXPECT_TRUE(logged("capture freshness timeout; removing overlay before retry display=1"));
}

TEST_F(Session, BypassHidesThePictureThroughAFadeAndReportsTheAmount) {
    ASSERT_TRUE(startSession());
    std::vector<double> amounts;
    // Set before the reveal, so the list holds each amount reported from then on. The lambda
    // refers to a local vector, which must live as long as the session can call it.
    session->onBypassAmount = [&](double a) { amounts.push_back(a); };
    ASSERT_TRUE(runUntil([&] { return revealed(); }));
    system.advance(500ms);
    settle();
    session->setBypassed(true);
    // A repeated request must not start the fade again; the falling order checked below would show
    // a jump back up.
    session->setBypassed(true);  // unchanged: nothing
    system.advance(500ms);
    settle();
    ASSERT_FALSE(amounts.empty());
    EXPECT_EQ(amounts.back(), 0);
    // Walking backwards in rising order means falling in the order received. Equal neighbours are
    // allowed.
    EXPECT_TRUE(std::is_sorted(amounts.rbegin(), amounts.rend())) << "the amount only falls";
    auto report = session->sessionReport();
    EXPECT_EQ(report["bypassed"], true);
    EXPECT_EQ(report["overlayWindowRemoved"], true);
    EXPECT_EQ(report["appliedCaptureFPSLimit"], 1.0) << "a hidden overlay is fed once a second";
    // With the overlay removed there is no picture on the display that could be confirmed.
    EXPECT_FALSE(session->verifiedPresentation());
    // Shown again: it waits for a fresh frame, then fades in.
    session->setBypassed(false);
    // Waits for the end of the colour fade too, because the last reported amount is 1 just when
    // the picture is fully back.
    ASSERT_TRUE(runUntil([&] { return revealed() && session->sessionReport()["colourBlend"] == 1.0; }));
    EXPECT_EQ(session->sessionReport()["overlayWindowRemoved"], false);
    EXPECT_EQ(amounts.back(), 1);
}

TEST_F(Session, TheResolutionPreviewScalesTheShownPictureWithinLimits) {
    ASSERT_TRUE(startSession());
    ASSERT_TRUE(runUntil([&] { return revealed(); }));
    // The scale is held between 0.25 and 4: 0.1 is raised to 0.25, and 10 further down is lowered
    // to 4.
    session->setResolutionPreview(0.1, false);
    EXPECT_EQ(session->sessionReport()["previewScale"], 0.25);
    EXPECT_EQ(session->sessionReport()["scalingPreview"], true);
    session->setResolutionPreview(10, false);
    EXPECT_EQ(session->sessionReport()["previewScale"], 4.0);
    // With the second argument true the preview ends. The scale given is then ignored, so 0 leads
    // back to 1.0 and not to the lower limit.
    session->setResolutionPreview(0, true);
    EXPECT_EQ(session->sessionReport()["previewScale"], 1.0);
    EXPECT_EQ(session->sessionReport()["scalingPreview"], false);
    session->setResolutionPreview(0, true);  // ending a preview that is not running: nothing
    EXPECT_EQ(failures, 0);
}

TEST_F(Session, ATemperatureChangeWithoutARetroFilterLeavesTheOutputCheckAlone) {
    ASSERT_TRUE(startSession());
    system.runUntilIdle();
    // Fetches a new report at each call, so it shows the effect of the latest update.
    auto revision = [&] { return session->sessionReport()["outputCheck"]["revision"].get<int>(); };
    DisplayAdjustment a = graded();
    a.temperature = 0.3f;
    session->update(a);
    // The output check keeps its findings, because it has no reason to start over for this change.
    EXPECT_EQ(revision(), 0);
    // The temperature stays at 0.3, so this update differs from the previous one just in
    // saturation, and the new revision can be traced to that.
    a.saturationIndex = 3;
    session->update(a);
    EXPECT_EQ(revision(), 1);
    // Health confirmed for the old look does not carry over to the new one; it has to be confirmed
    // again.
    EXPECT_EQ(session->sessionReport()["recentHealthyContent"], false);
}

// One setting and the shortest time between frames it should lead to, in seconds. An interval of 0
// sets no lower bound. The mode is read without a check, so each row must give one.
struct CadenceCase {
    const char* name;
    std::optional<CaptureCPUMode> mode;
    double refresh;
    bool visible;
    double interval;
};

TEST_F(Session, TheStreamIntervalFollowsVisibilityAndTheCPUMode) {
    const CadenceCase cases[] = {
        {"hidden", CaptureCPUMode::normal, 60, false, 1.0},     {"normalVisible", CaptureCPUMode::normal, 60, true, 0},
        {"medium50Hz", CaptureCPUMode::medium, 50, true, 1.0 / 50}, {"medium120Hz", CaptureCPUMode::medium, 120, true, 1.0 / 60},
        {"mediumUnknownRate", CaptureCPUMode::medium, 0, true, 1.0 / 60},
    };
    ASSERT_TRUE(startSession());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cpu.setMode(*c.mode);
        // Replaces the rate read from the simulated display, so 50, 120 and unknown can be tested
        // on one session.
        CaptureOverlayController::TestApi(*session).setNativeRefreshRate(c.refresh);
        const auto configuration = session->makeStreamConfiguration(c.visible);
        // A hidden overlay gets one frame a second. In medium mode the rate follows the display up
        // to 60: 50 Hz gives 1/50 s, 120 Hz is held to 1/60 s, and an unknown rate of 0 also falls
        // back to 1/60 s, which avoids a division by zero.
        EXPECT_NEAR(configuration.minimumFrameInterval.count(), c.interval, 1e-12);
        // The remaining values are the same in each row: neither visibility nor CPU mode may
        // change the queue, the cursor setting or the picture size.
        EXPECT_EQ(configuration.queueDepth, 5);
        EXPECT_FALSE(configuration.showsCursor);
        EXPECT_EQ(configuration.width, 160);
    }
    cpu.setMode(CaptureCPUMode::medium);
    CaptureOverlayController::TestApi(*session).setNativeRefreshRate(120);
    // The report gives the limit as frames per second. It is 60 for a 120 Hz display in medium
    // mode, and 60 again below in normal mode with an unknown rate, although the stream itself has
    // no minimum interval there.
    EXPECT_EQ(session->sessionReport()["captureFPSLimit"], 60.0);
    CaptureOverlayController::TestApi(*session).setNativeRefreshRate(0);
    cpu.setMode(CaptureCPUMode::normal);
    EXPECT_EQ(session->sessionReport()["captureFPSLimit"], 60.0);
}

}  // namespace
}  // namespace vistrel
