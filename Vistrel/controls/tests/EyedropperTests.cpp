/*
 * Tests the eyedropper, first the rectangle arithmetic alone and then whole picks in an in-process
 * world with one orange desktop. begin() puts up a panel at once, but the capture filters arrive
 * later through the loop; a click on the panel then takes a sample, and a colour or a failure
 * message comes back through the callbacks that the fixture records. Tests therefore run the loop
 * between steps and wait on the picker's own state before going on.
 */
#include <gtest/gtest.h>

#include <QPainter>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/controls/PixelColourPicker.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/Artifacts.h"

namespace vistrel {
namespace {
using platform::ui::Window;

TEST(PixelSampleRect, OneBackingPixelOnTheGridInTopLeftCoordinates) {
    struct Case {
        double scale;
        platform::Point pointer;
        platform::Rect expected;
    };
    platform::ScreenInfo screen;
    screen.frame = platform::Rect(100, -200, 400, 300);  // below-right of a 1000-high first screen
    // The screen's top edge is at y = -200 + 300 = 100, which is 1000 - 100 = 900 from the top of
    // the first screen. In the first case the pointer is 100 - 0.8 = 99.2 below that edge, which
    // rounds down to 99.0 on the half-point grid of scale 2, and x goes from 150.3 to 150.0. The
    // last case shows that a scale below 1 is treated as 1: the sample stays one point wide.
    for (const Case& c : {Case{2, {150.3, 0.8}, {150.0, 1000 - 100 + 99.0, 0.5, 0.5}},
                          Case{2, {150.7, 0.2}, {150.5, 1000 - 100 + 99.5, 0.5, 0.5}},
                          Case{1, {150.7, 0.2}, {150.0, 1000 - 100 + 99.0, 1, 1}},
                          Case{0.5, {150.7, 0.2}, {150.0, 1000 - 100 + 99.0, 1, 1}}}) {
        screen.backingScaleFactor = c.scale;
        const platform::Rect r = pixelSampleRect(screen, c.pointer, 1000);
        EXPECT_DOUBLE_EQ(r.origin.x, c.expected.origin.x) << c.scale;
        EXPECT_DOUBLE_EQ(r.origin.y, c.expected.origin.y) << c.scale;
        EXPECT_DOUBLE_EQ(r.size.width, c.expected.size.width);
        EXPECT_DOUBLE_EQ(r.size.height, c.expected.size.height);
    }
}

// A view of one colour.
class Fill final : public platform::ui::View {
public:
    QColor colour;
    void drawRect(QPainter& painter, const QRectF&) override { painter.fillRect(bounds(), colour); }
};

// A 160 x 100 display whose desktop is orange, in the in-process world.
class EyedropperTest : public testing::KitTest {
protected:
    // The mode has 320 x 200 pixels for 160 x 100 points, so the display has two pixels to a
    // point.
    EyedropperTest()
        : world(R"({"displays": [{"key": "a", "id": 1, "main": true, "origin": [0, 0],
                     "modes": [{"id": 1, "width": 160, "height": 100, "pixelsWide": 320, "pixelsHigh": 200,
                                "refreshRate": 60, "default": true}]}],
                    "desktop": {"displays": {"a": {"colour": [0.8, 0.4, 0.1]}}},
                    "pointer": {"x": 40, "y": 60}})"),
          me(world.connect(system, "Vistrel")),
          cpu(appDefaults(), system.notificationCenter()) {
        me->install(system);
        picker = std::make_unique<PixelColourPicker>(system, cpu);
    }
    // The picker goes first, while the client connection, cpu and the system it was built with are
    // all still there.
    ~EyedropperTest() override {
        picker.reset();
        me->close();
    }

    // The callbacks can run later from the loop, so they write to fixture members and not to
    // locals. In this world the two reported colours have to be equal.
    void pick() {
        picker->begin(&controls, [this](std::vector<double> rgb, std::vector<double> source) {
            picked = rgb;
            EXPECT_EQ(rgb, source);
        }, [this](const std::string& message) { failures.push_back(message); });
    }
    // Valid only during a pick: panels is emptied when a pick ends, and at() then throws.
    Window& panel() { return *picker->panels.at(0); }

    // Members are built in this order, and me connects to world in its initialiser, so world has
    // to stay above it.
    platform::sim::World world;
    std::shared_ptr<platform::sim::InProcessClient> me;
    CaptureCPUSettings cpu;
    std::unique_ptr<PixelColourPicker> picker;
    // The window a pick starts from, and the one that must be key again after a cancel.
    Window controls{platform::Rect(0, 0, 60, 40), platform::ui::style::titled};
    std::optional<std::vector<double>> picked;
    std::vector<std::string> failures;
};

TEST_F(EyedropperTest, PicksTheDesktopUnderAnOverlayOfAnotherColour) {
    ClickThroughCaptureWindow overlay(platform::Rect(0, 0, 160, 100), platform::ui::style::borderless);
    auto* green = new Fill();
    green->colour = QColor(0, 255, 0);
    green->setFrame(QRectF(0, 0, 160, 100));
    overlay.setContentView(green);
    overlay.orderFront();
    system.runUntilIdle();
    controls.makeKeyAndOrderFront();
    // What the display shows there is the overlay's green.
    std::optional<std::array<int, 3>> shown;
    // Without this check the test could pass with an overlay that was never on screen. The green
    // read here and the orange picked later at the same place together show that the picker looks
    // beneath the overlay.
    system.find<platform::capture::ScreenCapture>()->captureImage(
        platform::Rect(40, 40, 1, 1), [&](platform::Result<std::shared_ptr<platform::gpu::PixelBuffer>> image) {
            // A failed ASSERT leaves only this lambda; shown then stays empty and the wait below
            // fails the test.
            ASSERT_TRUE(image);
            const std::uint8_t* bgra = (*image)->baseAddress();
            // The buffer holds blue, green, red, alpha, so the indices run backwards to give red
            // first.
            shown = std::array<int, 3>{bgra[2], bgra[1], bgra[0]};
        });
    ASSERT_TRUE(system.loop().waitFor([&] { return shown.has_value(); }));
    EXPECT_EQ(*shown, (std::array<int, 3>{0, 255, 0}));

    pick();
    ASSERT_TRUE(picker->active);
    EXPECT_EQ(picker->panels.size(), 1u);
    // A click before the filters are there ends the pick as a failure, so wait for them first.
    ASSERT_TRUE(system.loop().waitFor([&] { return !picker->filters.empty(); }));
    ASSERT_TRUE(system.loop().waitFor([&] { return picker->previewView->colour.has_value(); }));
    EXPECT_EQ(picker->preview->alphaValue(), 1);
    platform::testing::saveArtifact(picker->preview->snapshot(), "controls", "eyedropper-preview");
    platform::ui::testing::click(panel(), QPointF(40, 40));
    ASSERT_TRUE(system.loop().waitFor([&] { return picked.has_value(); }));
    ASSERT_EQ(picked->size(), 3u);
    // The tolerance covers eight-bit rounding: 0.1 x 255 = 25.5 becomes 26 at most, which reads
    // back as about 0.102.
    EXPECT_NEAR((*picked)[0], 0.8, 0.01);
    EXPECT_NEAR((*picked)[1], 0.4, 0.01);
    EXPECT_NEAR((*picked)[2], 0.1, 0.01);
    EXPECT_FALSE(picker->active);
    EXPECT_TRUE(picker->panels.empty());
    EXPECT_TRUE(failures.empty());
}

TEST_F(EyedropperTest, AClickBeforeTheFiltersAreReadyFails) {
    pick();
    // The loop has not run since pick(), so the filters are still empty when the click arrives.
    platform::ui::testing::click(panel(), QPointF(40, 40));
    system.runUntilIdle();
    ASSERT_TRUE(system.loop().waitFor([&] { return !failures.empty(); }));
    EXPECT_EQ(failures, (std::vector<std::string>{kPickSampleMessage}));
    EXPECT_FALSE(picked);
    EXPECT_FALSE(picker->active);
}

TEST_F(EyedropperTest, EscapeRightClickAndSleepCancelAndBringTheWindowBack) {
    // 0 is Escape, 1 a right click and 2 the sleep notification.
    for (int way = 0; way < 3; ++way) {
        controls.makeKeyAndOrderFront();
        pick();
        // The panel must be key during a pick, or Escape would go to the controls window.
        EXPECT_EQ(platform::ui::Application::shared().keyWindow(), &panel());
        if (way == 0) {
            platform::ui::testing::keyDown(panel(), "\x1b", platform::ui::Key::escape);
        } else if (way == 2) {
            system.notificationCenter().post(kWorkspaceWillSleepNotification);
            system.runUntilIdle();
        } else {
            platform::ui::Event right;
            right.type = platform::ui::EventType::rightMouseDown;
            right.window = &panel();
            right.locationInWindow = QPointF(10, 10);
            panel().sendEvent(right);
        }
        // The loop is not run for Escape or the right click, so those two have to cancel within
        // the event itself.
        EXPECT_FALSE(picker->active) << way;
        EXPECT_TRUE(picker->panels.empty());
        EXPECT_EQ(platform::ui::Application::shared().keyWindow(), &controls);
        EXPECT_EQ(picker->preview->alphaValue(), 0.001);
    }
    // Lets work still queued from the cancelled picks finish, so a late result would show up in
    // the two checks below.
    system.runUntilIdle();
    EXPECT_FALSE(picked);
    EXPECT_TRUE(failures.empty());
}

TEST_F(EyedropperTest, StaleResultsAreDroppedAndReducedModesRefuse) {
    pick();
    ASSERT_TRUE(system.loop().waitFor([&] { return !picker->filters.empty(); }));
    platform::ui::testing::click(panel(), QPointF(40, 40));  // the sample is in flight
    // Each new pick raises this number, which lets a result from an earlier pick be told apart.
    const int before = picker->generation;
    pick();  // a new pick: the old sample must not end it
    EXPECT_GT(picker->generation, before);
    // Gives the old sample its chance to arrive; the new pick must stay active and report no
    // colour.
    system.runUntilIdle();
    ASSERT_TRUE(system.loop().waitFor([&] { return !picker->filters.empty(); }));
    EXPECT_TRUE(picker->active);
    EXPECT_FALSE(picked);
    picker->cancel();

    cpu.setMode(CaptureCPUMode::lowerCPU);
    system.runUntilIdle();
    // In a reduced mode begin() does nothing at all: no pick starts and no failure message is
    // sent.
    pick();
    EXPECT_FALSE(picker->active);
    EXPECT_TRUE(failures.empty());
    cpu.setMode(CaptureCPUMode::normal);
    system.runUntilIdle();
    pick();
    EXPECT_TRUE(picker->active);
    cpu.setMode(CaptureCPUMode::veryLowCPU);  // a running pick ends
    system.runUntilIdle();
    EXPECT_FALSE(picker->active);
}

}  // namespace
}  // namespace vistrel
