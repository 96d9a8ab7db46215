// The mirror refresh flash on the in-process world, on the virtual clock,
// and the status item's picture.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "Vistrel/controls/MirrorRefreshFlash.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "platform/display/DisplayServices.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/Artifacts.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

// Connects a client to a simulated world with the "laptop-4k" displays, so window calls land in a
// log the tests can count. The world is declared before the client because members are initialised
// in that order and the client is made from it.
class MirrorRefreshFlashTest : public testing::KitTest {
protected:
    void SetUp() override {
        me->install(system);
        pointer = &platform::ui::testing::providePointer(system);
    }
    // Counts log lines that begin with the given text; rfind with position 0 can match at the very
    // start only, so text further along a line does not count.
    int lines(const std::string& start) const {
        int n = 0;
        for (const std::string& line : world.actionLog()) n += line.rfind(start, 0) == 0;
        return n;
    }
    platform::sim::World world{"laptop-4k"};
    std::shared_ptr<platform::sim::InProcessClient> me = world.connect(system, "Vistrel");
};

TEST_F(MirrorRefreshFlashTest, OneWindowPerDisplayPaintsTwiceAndGoes) {
    MirrorRefreshFlash flash(system);
    flash.flashMirrorRefreshWindows(2);
    // An ASSERT, because the next line dereferences the entry for display 2.
    ASSERT_EQ(flash.windows.size(), 1u);
    MirrorRefreshSurface& surface = *flash.windows[2];
    ClickThroughCaptureWindow& w = surface.window();
    // The 4K display's bottom-left corner, in the screens' convention.
    auto& services = system.get<platform::DisplayServices>();
    const platform::Rect bounds = services.bounds(2);
    const double mainHeight = services.bounds(services.mainDisplayID()).height();
    // Display bounds grow downwards and window frames upwards, so the bottom edge is flipped about
    // the main display's height: a main height of 1000 and a maxY of 1400 would give y = -400.
    EXPECT_EQ(w.frame(), platform::Rect(bounds.minX(), mainHeight - bounds.maxY(), 2, 2));
    EXPECT_EQ(w.level(), 999);
    EXPECT_TRUE(w.ignoresMouseEvents());
    EXPECT_EQ(w.sharingType(), platform::ui::SharingType::none);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(surface.paintedAlpha(), 0) << "the painting waits for the next pass";
    system.runUntilIdle();
    EXPECT_EQ(surface.paintedAlpha(), 0.011);
    // The second paint comes a thirtieth of a second after the first, with a slightly different
    // alpha, so the surface's content really changes.
    system.advance(platform::Seconds(1.0 / 30));
    EXPECT_EQ(surface.paintedAlpha(), 0.012);
    // This brings the clock to 99 ms after the first paint, just before the window goes; the next
    // 2 ms take it to 101 ms.
    system.advance(platform::Seconds(0.1 - 1.0 / 30 - 0.001));
    EXPECT_TRUE(w.isVisible());
    system.advance(2ms);
    EXPECT_FALSE(w.isVisible()) << "ordered out a tenth of a second after the first paint";
    system.runUntilIdle();
    EXPECT_EQ(lines("create-window"), 1);
    EXPECT_GE(lines("order-front"), 1);
    EXPECT_GE(lines("order-out"), 1);

    // Again: the same window; an unknown display (no bounds) gets none.
    const int fronts = lines("order-front");
    flash.flashMirrorRefreshWindows(2);
    // 200 ms outlasts the whole tenth of a second, so this second flash has run to its end before
    // the log is counted.
    system.advance(200ms);
    system.runUntilIdle();
    EXPECT_EQ(flash.windows.size(), 1u);
    EXPECT_EQ(lines("create-window"), 1);
    EXPECT_EQ(lines("order-front"), fronts + 1);
    flash.flashMirrorRefreshWindows(77);
    EXPECT_EQ(flash.windows.size(), 1u);
}

TEST(StatusItemImage, TheMarkIsDrawnInPlainBlack) {
    platform::ui::testing::ensureQtApplication();
    // Sizes are rounded up to whole points and drawn at four times the scale, giving more pixels
    // to inspect while the handler still works in points.
    QImage image(int(std::ceil(kStatusItemImageWidth)) * 4, int(std::ceil(kStatusItemImageHeight)) * 4,
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.scale(4, 4);
    EXPECT_TRUE(statusItemImageHandler(painter, QRectF(0, 0, kStatusItemImageWidth, kStatusItemImageHeight)));
    painter.end();
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() == 0) continue;
            ++inked;
            EXPECT_EQ(c.red() + c.green() + c.blue(), 0) << x << "," << y;
            // One coloured pixel ends the test, so a wrong colour does not report a failure for
            // every pixel.
            if (c.red() + c.green() + c.blue()) return;
        }
    // Guards against an empty picture, which would pass the colour check without testing anything.
    EXPECT_GT(inked, 100);
    platform::testing::saveArtifact(image, "controls", "status-item-image");
}

}  // namespace
}  // namespace vistrel
