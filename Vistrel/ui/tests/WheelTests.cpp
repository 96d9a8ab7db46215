/*
 * Tests the colour wheel from its label timing up to real pointer and key events sent through a
 * window. Fade times are checked first as plain values at given moments; the Wheel tests then move
 * a simulated clock and watch the timer that drives the same animation. Dragging passes through a
 * process-wide drag session, so the fixture resets it on both sides of a test. The picture tests
 * compare pixels to see whether labels and colour really appear.
 */
#include <cmath>

#include <QImage>

#include "KitFixture.h"
#include "Vistrel/ui/ColourWheelView.h"
#include "Vistrel/ui/ControlDragSession.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/Window.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using platform::ui::Key;
using platform::ui::Window;
using testing::KitTest;

platform::HostTime mediaTime(double seconds) { return platform::HostTime(platform::Seconds(seconds)); }

struct OpacityCase {
    const char* name;
    TemperatureLabelAnimation animation;
    double at;  // media seconds
    // Expected for both labels, which fade together.
    double want;
    bool running;
};

class LabelOpacities : public ::testing::TestWithParam<OpacityCase> {};

TEST_P(LabelOpacities, AtTime) {
    const auto& c = GetParam();
    const auto o = c.animation.opacities(mediaTime(c.at));
    EXPECT_NEAR(o[0], c.want, 1e-9);
    EXPECT_NEAR(o[1], c.want, 1e-9);
    EXPECT_EQ(c.animation.isRunning(mediaTime(c.at)), c.running);
}

TemperatureLabelAnimation introduced() {
    TemperatureLabelAnimation a;
    // Labels introduced at 10 s are still full at 12.9, half faded at 13.25 and gone at 13.5. The
    // animation stops counting as running at the moment they are gone.
    a.introduction = mediaTime(10.0);
    return a;
}
TemperatureLabelAnimation fadeIn() {
    TemperatureLabelAnimation a;
    // The fade starts at 10 s from opacity 0 for both labels and heads for 1. It is halfway at
    // 10.1 and finished at 10.2, so it takes 0.2 s.
    a.hoverFade = TemperatureLabelAnimation::HoverFade{mediaTime(10), {0, 0}, 1};
    a.hovered = true;
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LabelOpacities,
    ::testing::Values(OpacityCase{"idle", {}, 10, 0, false},
                      OpacityCase{"introducedFull", introduced(), 12.9, 1, true},
                      OpacityCase{"introducedHalfway", introduced(), 13.25, 0.5, true},
                      OpacityCase{"introducedGone", introduced(), 13.5, 0, false},
                      OpacityCase{"fadeStart", fadeIn(), 10, 0, true},
                      OpacityCase{"fadeHalfway", fadeIn(), 10.1, 0.5, true},
                      OpacityCase{"fadeDone", fadeIn(), 10.2, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

class Wheel : public KitTest {
protected:
    Wheel() : window(platform::Rect(0, 0, 300, 300), platform::ui::style::titled) {
        // The session is shared by the process; a drag left over from an earlier test would
        // otherwise still be active here.
        ControlDragSession::resetShared();
        window.contentView()->addSubview(wheel);
        wheel->setFrame(QRectF(0, 0, 210, 210));  // disc radius 100 around (105, 105)
        window.makeKeyAndOrderFront();
    }
    ~Wheel() override { ControlDragSession::resetShared(); }
    // Turns disc coordinates, with y pointing up and the rim at 1, into view points with y
    // pointing down: at(0.5, 0) is (155, 105) and at(0, 1) is (105, 5).
    QPointF at(double x, double y) const { return QPointF(105 + 100 * x, 105 - 100 * y); }
    Window window;
    ColourWheelView* wheel = new ColourWheelView();
};

TEST_F(Wheel, ClicksNearTheCentreAreNeutralAndDragsStayOnTheRim) {
    // This point is about 0.07 from the centre, close enough to snap to exactly neutral.
    platform::ui::testing::mouseDown(window, at(0.05, 0.05));
    EXPECT_EQ(wheel->offset, (ColourOffset{0, 0}));
    EXPECT_EQ(wheel->accessibilityValue, "Neutral");
    // The pointer is now at x = 405, beyond the window's edge. The drag goes on, and the offset is
    // pulled back to length 1.
    platform::ui::testing::moveMouse(window, at(3, 0), true);
    EXPECT_NEAR(std::hypot(wheel->offset.x, wheel->offset.y), 1, 1e-9);
    EXPECT_EQ(wheel->accessibilityValue, "Strength 100 percent");
    platform::ui::testing::mouseUp(window, at(3, 0));
    EXPECT_FALSE(ControlDragSession::shared().active());
    // The strength is the length of the offset: hypot(0.3, 0.4) = 0.5.
    wheel->setOffset(0.3, 0.4);
    EXPECT_EQ(wheel->accessibilityValue, "Strength 50 percent");
}

TEST_F(Wheel, KeysStepAndStayInsideTheDisc) {
    window.makeFirstResponder(wheel);
    // An arrow key moves by 0.02, and with shift by 0.1.
    platform::ui::testing::keyDown(window, "", Key::rightArrow);
    EXPECT_NEAR(wheel->offset.x, 0.02, 1e-12);
    platform::ui::testing::keyDown(window, "", Key::upArrow, platform::ui::modifier::shift);
    EXPECT_NEAR(wheel->offset.y, 0.1, 1e-12);
    // Starts on the rim, where another step would reach 1.02 and must be held at 1.
    wheel->offset = {1, 0};
    platform::ui::testing::keyDown(window, "", Key::rightArrow);
    EXPECT_NEAR(wheel->offset.x, 1, 1e-12);
    platform::ui::testing::keyDown(window, "", Key::escape);
    EXPECT_EQ(wheel->offset, (ColourOffset{0, 0}));
}

TEST_F(Wheel, DoubleClickAsksTheOwnerAndDisablingEndsTheDrag) {
    int resets = 0, changes = 0;
    wheel->onResetNeutral = [&] { ++resets; };
    wheel->onChange = [&](ColourOffset) { ++changes; };
    // A click count of 2 calls the owner's reset handler and reports no change of its own, so the
    // owner decides what neutral means.
    platform::ui::testing::mouseDown(window, at(0.5, 0), 2);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(changes, 0);
    platform::ui::testing::mouseDown(window, at(0.5, 0));
    EXPECT_TRUE(ControlDragSession::shared().active());
    // No mouse-up follows, so disabling the wheel has to release the shared session and the handle
    // itself.
    wheel->setEnabled(false);
    EXPECT_FALSE(ControlDragSession::shared().active());
    EXPECT_DOUBLE_EQ(wheel->alphaValue(), 0.35);
    EXPECT_FALSE(wheel->draggingHandle);
}

TEST_F(Wheel, HandleSitsThroughTheDeadZone) {
    wheel->offset = {0.01, 0};
    // A tiny offset is drawn clear of the centre that clicks treat as neutral: 0.1 + 0.9 × 0.01 =
    // 0.109 of the radius. With direct positions the handle sits at the plain 0.01.
    EXPECT_NEAR((wheel->handleCentre().x() - 105) / 100, 0.109, 1e-3);
    wheel->usesDirectPositions = true;
    EXPECT_NEAR((wheel->handleCentre().x() - 105) / 100, 0.01, 1e-12);
}

TEST_F(Wheel, LabelsFadeWithHoverAndTheExitRestartsTheTimer) {
    platform::ui::testing::moveMouse(window, at(0.2, 0.2));
    EXPECT_TRUE(wheel->temperatureLabels.hovered);
    EXPECT_TRUE(wheel->hasTemperatureTimer());
    // 250 ms is longer than the 200 ms fade.
    system.advance(250ms);  // the fade is over: the tick stops the timer
    EXPECT_FALSE(wheel->hasTemperatureTimer());
    EXPECT_NEAR(wheel->temperatureLabels.opacities(system.clock().hostReading())[0], 1, 1e-9);
    // Still inside the 300-point window but outside the 210-point wheel, so the move is delivered
    // and counts as an exit.
    platform::ui::testing::moveMouse(window, QPointF(290, 290));  // out of the view
    EXPECT_FALSE(wheel->temperatureLabels.hovered);
    EXPECT_TRUE(wheel->hasTemperatureTimer());
    system.advance(100ms);
    EXPECT_NEAR(wheel->temperatureLabels.opacities(system.clock().hostReading())[0], 0.5, 1e-6);
}

// Pixels that differ between the two pictures.
int differing(const QImage& a, const QImage& b) {
    int n = 0;
    // Walks the size of the first picture, so the second must be at least as large.
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) n += a.pixel(x, y) != b.pixel(x, y);
    return n;
}

TEST_F(Wheel, LabelsNeedAnInnerSizeOf62) {
    // Takes two pictures that differ only in the label flag, without moving the clock between
    // them, so any differing pixel belongs to a label.
    auto pictures = [&](double side) {
        wheel->setFrame(QRectF(0, 0, side, side));
        wheel->tone = WheelTone::mid;
        wheel->introduceTemperatureLabels(system.clock().hostReading());
        wheel->showsTemperatureLabels = true;
        QImage with = window.snapshot();
        wheel->showsTemperatureLabels = false;
        QImage without = window.snapshot();
        platform::testing::saveArtifact(with, "ui", "wheel-labels-" + std::to_string(static_cast<int>(side)));
        return differing(with, without);
    };
    // The disc is 10 smaller than the view: a side of 70 leaves 60, too small for labels, and 72
    // leaves exactly 62.
    EXPECT_EQ(pictures(70), 0);
    EXPECT_GT(pictures(72), 20);
}

TEST(WheelImages, GreyKeepsItsCentreNeutralLonger) {
    const auto& images = colourWheelImages();
    // The gap between the strongest and weakest channel: 0 for a pure grey, larger for a stronger
    // colour. Row 128 runs through the centre.
    auto spread = [](const QImage& image, int column) {
        const QColor c = image.pixelColor(column, 128);
        return std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()});
    };
    // A third of the way out: the grey disc is still nearer neutral than the mid disc.
    EXPECT_LT(spread(images[static_cast<int>(WheelTone::grey)], 128 + 40), spread(images[static_cast<int>(WheelTone::mid)], 128 + 40));
    // The corner lies outside the disc and must be transparent, while the centre is opaque.
    EXPECT_EQ(images[0].pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(images[0].pixelColor(128, 128).alpha(), 255);
}

}  // namespace
}  // namespace vistrel
