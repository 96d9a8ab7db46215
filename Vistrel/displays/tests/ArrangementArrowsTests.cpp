// The alignment arrows and the hover highlight on the in-process world:
// where the arrows sit and point, the fade, the highlight windows and the
// ripple over a screenshot through a stand-in ripple view.
#include <gtest/gtest.h>

#include <QPainter>

#include "Vistrel/displays/ArrangementArrows.h"
#include "Vistrel/displays/ArrangementHoverPresenter.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/Artifacts.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using platform::Rect;
namespace geometry = DisplayArrangementGeometry;

// Every screen that is not main gets id 2, so a test can use this for one main and one other
// display without the ids clashing.
ArrangementScreen screen(const std::string& key, Rect rect, bool main = false, bool builtIn = false) {
    ArrangementScreen s;
    s.key = key;
    s.rect = rect;
    s.main = main;
    s.builtIn = builtIn;
    s.id = main ? 1 : 2;
    s.source = s.id;
    return s;
}

// Puts a simulated two-display world behind the arrows. The client is installed before the
// displays are set, and `arrows` is declared last so that it is destroyed before the client and
// the world.
class ArrowsTest : public testing::KitTest {
public:
    void SetUp() override {
        me->install(system);
        arrows.setDisplays({{"laptop", Rect(0, 0, 1440, 900)}, {"external", Rect(1440, 0, 1920, 1080)}});
    }
    // The list is also empty when the content view is not an arrow canvas; an unknown key throws
    // from at().
    std::vector<ArrangementArrowView*> arrowsOn(const std::string& key) {
        auto* canvas = dynamic_cast<ArrangementArrowCanvas*>(arrows.panels.at(key)->contentView());
        return canvas ? canvas->arrows() : std::vector<ArrangementArrowView*>{};
    }

    platform::sim::World world{"laptop-4k"};
    std::shared_ptr<platform::sim::InProcessClient> me = world.connect(system, "Vistrel");
    ArrangementArrows arrows{system};
};

// Follows one pair of arrows through its life: placed at the shared edge x = 1440, bouncing, shown
// again in mid-bounce, then faded out. The steps depend on each other, since the clock runs on
// from one to the next.
TEST_F(ArrowsTest, TwoDisplaysSideBySideFaceEachOtherAcrossTheirEdge) {
    const auto laptop = screen("laptop", Rect(0, 0, 1440, 900), true, true);
    const auto external = screen("external", Rect(1440, 0, 1920, 1080));
    arrows.show(geometry::arrowPairs({laptop, external}, 1, external.rect));
    EXPECT_TRUE(arrows.visible);
    auto onLaptop = arrowsOn("laptop"), onExternal = arrowsOn("external");
    ASSERT_EQ(onLaptop.size(), 1u);
    ASSERT_EQ(onExternal.size(), 1u);
    EXPECT_EQ(onLaptop[0]->direction, (platform::Point{1, 0}));
    EXPECT_EQ(onExternal[0]->direction, (platform::Point{-1, 0}));
    EXPECT_DOUBLE_EQ(onLaptop[0]->frame().center().x(), 1440 - 8) << "clamped 8 points inside the display";
    EXPECT_DOUBLE_EQ(arrows.panels.at("laptop")->alphaValue(), 0.97);
    platform::testing::saveArtifact(arrows.panels.at("external")->snapshot(), "displays", "arrangement-arrow-panel");

    // The bounce: 4 points back along the arrow at half of its 1.4 s, eased, and
    // not restarted by showing the same arrows again.
    ArrangementArrowView* bouncing = onLaptop[0];
    ASSERT_TRUE(bouncing->isBouncing());
    // 700 ms is half of the 1.4 s period, where the shift is largest. The next show() falls in the
    // middle of the bounce, so a restart would put the following two readings out of step.
    system.advance(700ms);
    EXPECT_NEAR(bouncing->bounceShift(), 4, 0.1);
    arrows.show(geometry::arrowPairs({laptop, external}, 1, external.rect));
    EXPECT_EQ(arrowsOn("laptop")[0], bouncing) << "arrow views are reused by position";
    system.advance(700ms);
    EXPECT_LT(bouncing->bounceShift(), 0.1) << "the bounce ran on: back at rest after a whole period";
    // A further 350 ms is a quarter of the period; a symmetric ease is then at half of the 4
    // points.
    system.advance(350ms);
    EXPECT_NEAR(bouncing->bounceShift(), 2, 0.1) << "halfway out, eased symmetrically";

    arrows.hide(true);
    EXPECT_TRUE(arrows.fadeTimer);
    // Keeps the timer itself, so that the comparison after the second hide() detects a replacement
    // and not just the absence of a timer.
    auto fade = arrows.fadeTimer;
    arrows.hide(true);
    EXPECT_EQ(arrows.fadeTimer, fade) << "a second animated hide does not restart the fade";
    system.advance(300ms);
    EXPECT_FALSE(arrows.fadeTimer);
    // A hidden panel stays in the map, nearly transparent and shrunk to one point, which is why
    // at() still finds it.
    EXPECT_DOUBLE_EQ(arrows.panels.at("laptop")->alphaValue(), 0.001);
    EXPECT_EQ(arrows.panels.at("laptop")->frame().size, (platform::Size{1, 1}));
    EXPECT_TRUE(arrowsOn("laptop").empty());
}

// The rectangles share only the point (1440, 900). A diagonal unit vector has components of size
// sqrt(0.5), about 0.7071, and the two arrows must be exact opposites.
TEST_F(ArrowsTest, DisplaysMeetingCornerToCornerGetDiagonalArrows) {
    const auto laptop = screen("laptop", Rect(0, 0, 1440, 900), true, true);
    const auto external = screen("external", Rect(1440, 900, 1920, 1080));
    arrows.show(geometry::arrowPairs({laptop, external}, 1, external.rect));
    auto onLaptop = arrowsOn("laptop"), onExternal = arrowsOn("external");
    ASSERT_EQ(onLaptop.size(), 1u);
    ASSERT_EQ(onExternal.size(), 1u);
    EXPECT_NEAR(std::fabs(onLaptop[0]->direction.x), 0.7071, 1e-4);
    EXPECT_NEAR(onLaptop[0]->direction.x, -onExternal[0]->direction.x, 1e-9);
    EXPECT_NEAR(onLaptop[0]->direction.y, -onExternal[0]->direction.y, 1e-9);
}

// y grows downwards here: the external display covers y from -1080 to 0, above the laptop, so up
// is {0, -1}. Arrow centres are measured within their own panel, so the external one sits at 1072,
// close to that panel's bottom edge.
TEST_F(ArrowsTest, AnUpwardArrowOnTheBuiltInDisplayStaysBelowTheCameraHousing) {
    const auto laptop = screen("laptop", Rect(0, 0, 1440, 900), true, true);
    const auto above = screen("external", Rect(0, -1080, 1920, 1080));
    arrows.show(geometry::arrowPairs({laptop, above}, 1, above.rect));
    auto onLaptop = arrowsOn("laptop"), onExternal = arrowsOn("external");
    ASSERT_EQ(onLaptop.size(), 1u);
    ASSERT_EQ(onExternal.size(), 1u);
    EXPECT_EQ(onLaptop[0]->direction, (platform::Point{0, -1}));
    EXPECT_DOUBLE_EQ(onLaptop[0]->frame().center().y(), 8 + 32) << "8 points below the scenario's 32-point housing";
    EXPECT_DOUBLE_EQ(onExternal[0]->frame().center().y(), 1080 - 8);
}

// A ripple that records what it was given and reports its first frame on demand.
class StandInRipple final : public HoverRippleView {
public:
    explicit StandInRipple(QImage image) : picture(std::move(image)) {}
    void setFirstFrameHandler(std::function<void()> handler) override { firstFrame = std::move(handler); }
    void reveal() override { revealed = true; }
    QImage picture;
    std::function<void()> firstFrame;
    bool revealed = false;
};

// Adds the hover presenter to the world above and replaces the ripple view with one that the test
// drives by hand.
class HighlightTest : public ArrowsTest {
public:
    void SetUp() override {
        ArrowsTest::SetUp();
        DisplayInfo laptop, external;
        laptop.id = 1;
        laptop.key = "laptop";
        laptop.frame = Rect(0, 0, 1440, 900);
        laptop.pixelSize = {2880, 1800};
        external = laptop;
        external.id = 2;
        external.key = "external";
        // The external display starts at 900 - 1080 = -180, so both displays end at y = 900.
        external.frame = Rect(1440, -180, 1920, 1080);
        external.pixelSize = {3840, 2160};
        presenter.setDisplays({{"laptop", laptop}, {"external", external}});
        // makeRipple is static and this closure captures the fixture, so it must be reset before
        // the fixture goes away.
        ArrangementHoverView::makeRipple = [this](const QRectF&, const QImage& image) {
            auto* r = new StandInRipple(image);
            ripples.push_back(r);
            return r;
        };
    }
    // Without this reset a later test would call into a destroyed fixture.
    void TearDown() override { ArrangementHoverView::makeRipple = nullptr; }
    // The screenshot comes from the world's capture: step the clock until the ripple is made.
    bool rippleArrives() {
        // Each step moves the simulated clock by 50 ms for the timers and then lets the loop run
        // for the capture's answer. It gives up after 100 steps, 5 s on the simulated clock.
        for (int step = 0; step < 100 && ripples.empty(); ++step) {
            system.advance(50ms);
            system.loop().waitFor([&] { return !ripples.empty(); }, 50ms);
        }
        return !ripples.empty();
    }
    ArrangementHoverView* viewOf(const std::string& key) {
        return dynamic_cast<ArrangementHoverView*>(presenter.windows.at(key)->contentView());
    }

    ArrangementHoverPresenter presenter{system};
    // QPointer turns null when the view deletes its ripple, so the tests watch the ripples without
    // owning them.
    std::vector<QPointer<StandInRipple>> ripples;
};

// Traces a highlight from the outline through the screenshot and the first frame to the end of the
// fade. Calling firstFrame by hand fixes the moment from which the times below count.
TEST_F(HighlightTest, TheHoveredDisplayIsOutlinedAndRipplesOverItsOwnPicture) {
    presenter.show(std::string("external"), nullptr);
    EXPECT_EQ(presenter.selected, std::string("external"));
    EXPECT_DOUBLE_EQ(presenter.windows.at("external")->alphaValue(), 0.97);
    EXPECT_DOUBLE_EQ(presenter.windows.at("laptop")->alphaValue(), 0.001);
    EXPECT_EQ(presenter.windows.at("external")->frame(), Rect(1440, -180, 1920, 1080));
    platform::testing::saveArtifact(presenter.windows.at("external")->snapshot(), "displays", "arrangement-hover-outline");
    ASSERT_TRUE(rippleArrives());
    ASSERT_TRUE(ripples[0]);
    EXPECT_FALSE(ripples[0]->picture.isNull()) << "the ripple runs over a screenshot of the display";
    // The ripple stays transparent until it has a frame to show.
    EXPECT_DOUBLE_EQ(ripples[0]->alphaValue(), 0);
    ripples[0]->firstFrame();
    EXPECT_TRUE(ripples[0]->revealed);
    EXPECT_DOUBLE_EQ(ripples[0]->alphaValue(), 1);
    // 0.6 s into the 1.25 s fade is about 48 percent; the wide bounds below check that it is under
    // way without fixing its curve.
    system.advance(platform::Seconds(1.75 + 0.6));
    ASSERT_TRUE(viewOf("external")->rippleView) << "shown for 1.75 s, then fading";
    EXPECT_GT(ripples[0]->alphaValue(), 0.2);
    EXPECT_LT(ripples[0]->alphaValue(), 0.8);
    // 0.6 s + 0.7 s = 1.3 s, just past the end of the 1.25 s fade.
    system.advance(700ms);
    system.runUntilIdle();
    EXPECT_FALSE(viewOf("external")->rippleView) << "gone after its 1.25 s fade";
}

// Covers two ways of ending without a visible ripple: the pointer moves on before a screenshot is
// taken, and a ripple is made but never reports a frame.
TEST_F(HighlightTest, MovingOnWithinTheDelayTakesNoScreenshotAndNoRippleWithoutAFirstFrameGoes) {
    presenter.show(std::string("external"), nullptr);
    system.advance(50ms);
    presenter.show(std::string("laptop"), nullptr);
    // No time passes between these two calls, so the laptop's highlight is cancelled at once; the
    // second that follows would reveal a request left pending by either display.
    presenter.show(std::nullopt, nullptr);
    system.advance(1s);
    system.runUntilIdle();
    EXPECT_TRUE(ripples.empty());
    EXPECT_FALSE(presenter.selected);
    EXPECT_DOUBLE_EQ(presenter.windows.at("external")->alphaValue(), 0.001);

    presenter.show(std::string("laptop"), nullptr);
    ASSERT_TRUE(rippleArrives());
    // firstFrame is deliberately not called, and 2.1 s takes the clock just past the 2 s limit.
    system.advance(2100ms);
    EXPECT_FALSE(viewOf("laptop")->rippleView) << "no first frame within 2 s removes it";
}

}  // namespace
}  // namespace vistrel
