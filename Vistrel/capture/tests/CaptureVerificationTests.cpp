/*
 * Exercises the command-line driven capture verification: how its switches are parsed, the
 * one-time route failure it can inject, the moving card it draws, and a whole run in simulated
 * time. The run tests go through RunFixture, whose start passes arguments and recording callbacks
 * to the run. Advancing the system clock then makes the run write its JSON report, which
 * readReport loads back from disk.
 */
#include <QImage>
#include <fstream>
#include <sstream>

#include "OverlayFixture.h"
#include "Vistrel/capture/CaptureVerificationRun.h"
#include "Vistrel/capture/VerificationSwitches.h"
#include "platform/core/Clock.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/UiTesting.h"
#include "platform/windows/WindowServer.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using Json = platform::json::Json;
using testing::OverlayFixture;

TEST(VerificationSwitchTest, FirstPrefixWinsAndWholeSwitchesMustBeWhole) {
    const std::vector<std::string> args{"--verify-display=one", "--verify-live-capture=/tmp/a.json",
                                        "--verify-display=two", "--verify-resize-sequence=1",
                                        "--verify-frozen-frame-after=2", "--verify-stalled-presentation-after=x"};
    EXPECT_EQ(switchValue(args, kVerifyDisplaySwitch), "one");
    EXPECT_EQ(switchValue(args, kVerifyLiveCaptureSwitch), "/tmp/a.json");
    // A switch without a value must match the entire argument, so the trailing =1 keeps it from
    // counting as present.
    EXPECT_FALSE(hasSwitch(args, kVerifyResizeSequenceSwitch));
    EXPECT_EQ(verificationDelay(args, kVerifyFrozenFrameSwitch), platform::Seconds(5.0));  // 2 means 5 s
    // Text that is no number gives no delay at all, whereas a number that is too small is raised
    // to 5 s.
    EXPECT_EQ(verificationDelay(args, kVerifyStalledPresentationSwitch), std::nullopt);
    EXPECT_EQ(verificationDelay({"--verify-frozen-frame-after=12.5"}, kVerifyFrozenFrameSwitch), platform::Seconds(12.5));
}

TEST_F(OverlayFixture, WrongRouteInjectionFiresOncePerProcessOnlyWithTheSwitch) {
    setVerificationDeadlinesForTesting(std::nullopt, std::nullopt);
    // The injection state belongs to the process and not to the fixture, so the test sets it first
    // and switches it off again at the end.
    setVerifyWrongDisplayRouteOnceForTesting(false);
    EXPECT_FALSE(takeWrongDisplayRouteInjection());
    setVerifyWrongDisplayRouteOnceForTesting(true);
    int fired = 0;
    // The bool result adds 0 or 1, so a sum of 1 over two captures means that the second found the
    // injection used up.
    for (int capture = 0; capture < 2; ++capture) fired += takeWrongDisplayRouteInjection();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(logCount("verification: injecting one wrong-display route failure after source proof"), 1);
    setVerifyWrongDisplayRouteOnceForTesting(false);
}

TEST(VerificationCardTest, CellsShiftEveryTickAndTheTextIsDrawn) {
    platform::ui::testing::ensureQtApplication();
    CaptureVerificationCard card;
    card.tick = 7;
    const QImage image = card.render(640, 400);
    platform::testing::saveArtifact(image, "capture", "verification-card");
    // Bottom-left cell (row 0, column 0) and top-right cell (row 2, column 3).
    auto expectCell = [&](int x, int y, int row, int column) {
        const QColor pixel = image.pixelColor(x, y);
        const auto colour = CaptureVerificationCard::cellColour(row, column, 7);
        EXPECT_NEAR(pixel.redF(), colour.red, 0.01) << row << column;
        EXPECT_NEAR(pixel.greenF(), colour.green, 0.01) << row << column;
        EXPECT_NEAR(pixel.blueF(), colour.blue, 0.01) << row << column;
    };
    // The card has 4 columns of 160 pixels and 3 rows of about 133, with rows counted from the
    // bottom: y = 300 is 100 above the lower edge and so in row 0, while y = 30 is 370 above it
    // and so in row 2.
    expectCell(150, 300, 0, 0);
    expectCell(600, 30, 2, 3);
    // Every channel stays within 0.1...0.95.
    for (int t : {0, 1, 100})
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) {
                auto colour = CaptureVerificationCard::cellColour(r, c, t);
                for (double v : {colour.red, colour.green, colour.blue}) {
                    EXPECT_GE(v, 0.1);
                    // The slack absorbs floating-point rounding at the upper limit.
                    EXPECT_LE(v, 0.95 + 1e-9);
                }
            }
    EXPECT_NE(CaptureVerificationCard::cellColour(0, 0, 7).red, CaptureVerificationCard::cellColour(0, 0, 8).red);
    // The caption: white glyphs on black near the lower-left corner.
    int white = 0, black = 0;
    // Counts near-white and near-black pixels instead of comparing glyphs, so the check does not
    // depend on the exact font rendering.
    for (int y = 340; y < 372; ++y)
        for (int x = 30; x < 300; ++x) {
            const QRgb p = image.pixel(x, y);
            if (qRed(p) > 240 && qGreen(p) > 240 && qBlue(p) > 240) ++white;
            if (qRed(p) < 10 && qGreen(p) < 10 && qBlue(p) < 10) ++black;
        }
    EXPECT_GT(white, 100);
    EXPECT_GT(black, 100);
}

// Two 640 x 400 displays side by side. The external one starts at x = 640, so a window's minX
// tells which display it is on.
const char* kWorld = R"({"displays": [
  {"id": 1, "key": "builtin", "uuid": "11111111-1111-4111-8111-111111111111", "builtIn": true, "main": true, "origin": [0, 0],
   "modes": [{"id": 1, "width": 640, "height": 400, "pixelsWide": 640, "pixelsHigh": 400, "default": true}]},
  {"id": 2, "key": "external", "uuid": "22222222-2222-4222-8222-222222222222", "origin": [640, 0],
   "modes": [{"id": 1, "width": 640, "height": 400, "pixelsWide": 640, "pixelsHigh": 400, "default": true}]}
]})";

// Runs a verification against a simulated two-display world and records the requested widths and
// status reads, so tests can see whether the run used its callbacks.
struct RunFixture : OverlayFixture {
    platform::sim::World world{kWorld};
    std::shared_ptr<platform::sim::InProcessClient> me;
    std::vector<DisplayInfo> displays{display("builtin", 1), display("external", 2)};
    std::string report = system.root() + "/report.json";
    std::vector<int> widths;
    int statusReads = 0;

    RunFixture() {
        platform::ui::testing::ensureQtApplication();
        me = world.connect(system, "Vistrel");
        me->install(system);
    }
    // Returns null when args hold no report switch. The callbacks capture this, so a run must not
    // call them once the fixture is gone.
    std::shared_ptr<CaptureVerificationRun> start(std::vector<std::string> args) {
        CaptureVerificationRun::Resizer resizer;
        resizer.canAdjustSelected = [] { return true; };
        resizer.requestWidth = [this](int width) { widths.push_back(width); };
        return CaptureVerificationRun::startIfRequested(
            system, args, [this] { return displays; },
            [this] {
                ++statusReads;
                // sessionsByDisplay and seconds are here to be stripped: the report test expects
                // neither of them in the row written.
                return Json{{"active", true},
                            {"sessionsByDisplay", Json::object()},
                            {"session", {{"recentPerformance", {{"seconds", 5}, {"frames", 9}}}}}};
            },
            resizer);
    }
    Json readReport() const {
        std::ifstream in(report);
        std::stringstream text;
        text << in.rdbuf();
        // With exceptions turned off, missing or malformed text yields a discarded value, which
        // the is_array check rejects instead of the parse throwing.
        return Json::parse(text.str(), nullptr, false);
    }
    std::vector<platform::WindowDescription> cardWindows() {
        std::vector<platform::WindowDescription> found;
        // The card is recognised by its exact title. If that title changes, this must change too,
        // or the tests that expect no card would pass without checking anything.
        for (auto& w : system.find<platform::WindowServer>()->windowDescriptions(platform::window_list::all))
            if (w.name == "Vistrel verification pattern") found.push_back(w);
        return found;
    }
};

TEST_F(RunFixture, NothingWithoutTheReportSwitch) {
    EXPECT_EQ(start({"--verify-resize-sequence", "--verify-display=external"}), nullptr);
    // Taken after start, so an equal count ten seconds later shows that the refused run left no
    // timer ticking.
    const std::size_t timers = system.loop().pendingTimers();
    system.advance(10s);
    EXPECT_EQ(system.loop().pendingTimers(), timers);
    EXPECT_TRUE(cardWindows().empty());
    EXPECT_EQ(statusReads, 0);
}

TEST_F(RunFixture, ReportsEveryTwoSecondsForTwoAndAHalfMinutes) {
    auto run = start({"--verify-live-capture=" + report, "--verify-resize-sequence"});
    ASSERT_TRUE(run);
    system.advance(2s);
    Json rows = readReport();
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NEAR(rows[0]["elapsed"].get<double>(), 2.0, 1e-6);
    EXPECT_FALSE(rows[0]["capture"].contains("sessionsByDisplay"));
    EXPECT_EQ(rows[0]["capture"]["session"]["recentPerformance"], (Json{{"frames", 9}}));
    // The card sits on the first display that is not built in.
    auto windows = cardWindows();
    ASSERT_EQ(windows.size(), 1u);
    ASSERT_TRUE(windows[0].bounds);
    EXPECT_EQ(windows[0].bounds->minX(), 640);

    // 162 s in total runs past the end: one row per 2 s up to 150 s makes 75 rows, after which the
    // timer and the card are gone.
    system.advance(160s);
    rows = readReport();
    EXPECT_EQ(rows.size(), 75u);
    EXPECT_NEAR(rows.back()["elapsed"].get<double>(), 150.0, 1e-6);
    EXPECT_FALSE(run->timer);
    EXPECT_TRUE(cardWindows().empty());
    // The fixture's resizer merely records the widths, so this checks the order of the requests
    // and not an actual resize.
    EXPECT_EQ(widths, (std::vector<int>{1856, 1920, 1904, 1792}));
    EXPECT_EQ(logCount("verification: moving pattern finished"), 1);
    EXPECT_EQ(logCount("verification: requesting width 1856"), 1);
}

// A display key that matches nothing costs the card but not the reporting: 4 s still give two
// rows. No width is requested because the resize switch is absent.
TEST_F(RunFixture, AbsentDisplayStillReports) {
    auto run = start({"--verify-live-capture=" + report, "--verify-display=gone"});
    system.advance(4s);
    EXPECT_TRUE(cardWindows().empty());
    EXPECT_EQ(readReport().size(), 2u);
    EXPECT_TRUE(widths.empty());
}

}  // namespace
}  // namespace vistrel
