// Vistrel as a real program on the laptop-4k world with the 4K display
// filtered, and the world's capture knobs turned while the filter shows: a
// stream that turns to the laptop's picture is withdrawn as a wrong route
// before the laptop's desktop is ever shown on the 4K display; a stream that
// keeps repeating an old picture while scrolling changes the desktop is
// withdrawn as unresponsive; and a retro look that the processor draws
// slowly keeps showing, new pictures arriving, without being taken for a
// stalled presentation.
#include <gtest/gtest.h>

#include <QImage>

#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "platform/core/Defaults.h"
#include "platform/core/Files.h"
#include "platform/testing/Artifacts.h"
#include "tests/integration/support/LaunchedApp.h"
#include "tests/integration/support/SimEnvironment.h"
#include "tests/integration/support/WorkerRequests.h"

namespace {

namespace files = platform::files;
namespace plist = platform::plist;

struct CaptureSafety : integration::LaunchedAppTest {

    void SetUp() override { startWorld("laptop-4k"); }
    // The 4K display selected with this adjustment: what the controls window would have saved.
    void store(const vistrel::DisplayAdjustment& adjustment) {
        platform::Defaults settings(env->folder() + "/home/.config/vistrel/Preferences", vistrel::kSettingsDomain);
        settings.set("selectedDisplayKey", std::string(integration::kLaptop4kExternalUUID));
        settings.set("adjustmentsByDisplayKey", plist::Dictionary{{integration::kLaptop4kExternalUUID, adjustment.propertyList()}});
        ASSERT_TRUE(settings.lastWriteStatus().ok()) << settings.lastWriteStatus().error().message;
    }
    void storeSaturation() {
        vistrel::DisplayAdjustment adjustment;
        adjustment.saturationIndex = 2;
        store(adjustment);
    }
    // Launches Vistrel and waits until the 4K display's filter has faded in.
    void launchUntilShown() {
        app = env->spawn(integration::mainProgramPath(), {});
        ASSERT_TRUE(waitForLog("capture verified first on-screen presentation physical=2", 120)) << logText();
        ASSERT_TRUE(waitForLog("overlay transition complete visible=true bypass=false", 60)) << logText();
    }
    QImage screenshot(const std::string& name) const {
        const std::string path = env->folder() + "/" + name + ".png";
        if (env->sim({"screenshot", "2", path}, 60).exitCode != 0) return {};
        return QImage(QString::fromStdString(path));
    }
    // The mean colour of a square of points of a 4K screenshot (2 pixels a point).
    static QColor meanAt(const QImage& image, int x, int y, int side = 40) {
        double r = 0, g = 0, b = 0;
        int n = 0;
        for (int py = y * 2; py < (y + side) * 2; ++py)
            for (int px = x * 2; px < (x + side) * 2; ++px) {
                const QColor c = image.pixelColor(px, py);
                r += c.red(), g += c.green(), b += c.blue();
                ++n;
            }
        return QColor(int(r / n), int(g / n), int(b / n));
    }
};

// Where the 4K display shows its pale blue browser window, the laptop's
// picture stretched over it would show the yellow notes window.
constexpr int kProbeX = 560, kProbeY = 300;

TEST_F(CaptureSafety, AStreamCrossedToTheLaptopIsWithdrawnWithoutShowingTheLaptopsDesktop) {
    storeSaturation();
    launchUntilShown();
    ASSERT_EQ(env->sim({"capture", "4k", "cross", "laptop"}).exitCode, 0);
    // Until the session is withdrawn, and after, the 4K display shows its own desktop.
    bool failed = false;
    QImage last;
    integration::waitUntil([&] {
        last = screenshot("crossed");
        EXPECT_FALSE(last.isNull());
        if (last.isNull()) return true;
        const QColor c = meanAt(last, kProbeX, kProbeY);
        EXPECT_GE(c.blue(), c.red()) << "the laptop's notes window on the 4K display";
        failed = logText().find("capture unavailable; will retry with current display: macOS returned a different display") !=
                 std::string::npos;
        return failed || c.blue() < c.red();
    }, 30, integration::Looks::backToBack);
    if (!last.isNull()) platform::testing::saveArtifact(last, "capture-safety", "laptop-4k-display-2-crossed-route");
    ASSERT_TRUE(failed) << logText();
    EXPECT_NE(logText().find("capture binding needs verification physical=2 source=2 wrongRoute=true"), std::string::npos);
}

TEST_F(CaptureSafety, AStaleStreamIsWithdrawnOnceScrollingChangesTheDesktop) {
    storeSaturation();
    launchUntilShown();
    ASSERT_EQ(env->sim({"capture", "4k", "stale", "on"}).exitCode, 0);
    const std::string timeout = "capture freshness timeout; removing overlay before retry display=2";
    // Every scroll moves the focus to another window, so the desktop changes each time.
    const bool caught = integration::waitUntil([&] {
        (void)env->sim({"input", "scroll", "0", "1", "--at", "2400", "500"});
        return logText().find(timeout) != std::string::npos;
    }, 20);
    ASSERT_TRUE(caught) << logText();
    EXPECT_NE(logText().find("capture unavailable; will retry with current display: Screen activity stopped producing fresh pictures."),
              std::string::npos);
}

// A retro look on the whole 4K display, drawn by the processor: a few new
// pictures a second, the next frame queued on the GPU behind the one being
// drawn. It keeps showing, new pictures arriving, and is not taken off: a
// frame that takes longer than the watchdog's limit on a loaded machine is
// still being drawn, which its progress shows.
TEST_F(CaptureSafety, ASlowRetroLookKeepsPresentingWithoutBeingTakenForAStall) {
    vistrel::DisplayAdjustment adjustment;
    adjustment.retro = vistrel::RetroSettings(vistrel::RetroFilter::greenTerminal, true);
    store(adjustment);
    launchUntilShown();
    // Presented pictures keep coming: the animated player window moves on in each.
    int changes = 0;
    QImage previous, last;
    const std::string stalled = "capture presentation progress stalled display=2";
    integration::waitUntil([&] {
        last = screenshot("retro");
        if (last.isNull() || logText().find(stalled) != std::string::npos) return true;
        const QColor c = meanAt(last, 900, 500, 200);
        const bool green = c.green() > c.red() + 10 && c.green() > c.blue() + 10;
        if (green && !previous.isNull() && last != previous) ++changes;
        if (green) previous = last;
        return changes >= 3;
    }, 120, integration::Looks::backToBack);
    if (!last.isNull()) platform::testing::saveArtifact(last, "capture-safety", "laptop-4k-display-2-green-terminal");
    EXPECT_EQ(logText().find(stalled), std::string::npos) << logText();
    EXPECT_GE(changes, 3) << logText();
}

}  // namespace
