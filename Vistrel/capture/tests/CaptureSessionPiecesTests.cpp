// The capture session's value pieces: output sizes, the fingerprints and the
// two content checks, and the Dock overview scan.
#include <gtest/gtest.h>

#include "Vistrel/capture/CaptureContentCheck.h"
#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/capture/MissionControlMonitor.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Json.h"
#include "platform/gpu/Device.h"
#include "platform/imaging/Context.h"
#include "platform/imaging/Image.h"

namespace vistrel {
namespace {

// One row of the size table. A raster that is set replaces width and height as the input, while
// the empty braces in the other rows leave the pixel size in charge. The name becomes the test's
// suffix, so it must be unique and hold just letters and digits.
struct SizeCase {
    const char* name;
    double width, height;
    std::optional<platform::Size> raster;
    platform::Size expected;
};
struct CaptureOutputSizeTest : ::testing::TestWithParam<SizeCase> {};

// Each row sets the two size fields the calculation is tested on; the rest of the display record
// keeps its defaults.
TEST_P(CaptureOutputSizeTest, CapsSidesAndArea) {
    DisplayInfo d;
    d.pixelSize = {GetParam().width, GetParam().height};
    d.rasterSize = GetParam().raster;
    EXPECT_EQ(captureOutputSize(d), GetParam().expected);
}

// Both sides shrink by one factor, so the shape is kept. 7680 x 4320 is 33.2 million pixels and
// comes back as 7542 x 4243, about 32.0 million, a factor near 0.982. 10000 x 1000 hits the side
// limit instead: 8192 / 10000 = 0.8192, and 1000 becomes 819. An empty display still yields 1 x 1,
// so a stream or texture made from it has a non-zero size.
INSTANTIATE_TEST_SUITE_P(Cases, CaptureOutputSizeTest,
                         ::testing::Values(SizeCase{"uhd", 3840, 2160, {}, {3840, 2160}},
                                           SizeCase{"eightKAreaLimited", 7680, 4320, {}, {7542, 4243}},
                                           SizeCase{"wideSideLimited", 10000, 1000, {}, {8192, 819}},
                                           SizeCase{"empty", 0, 0, {}, {1, 1}},
                                           SizeCase{"rasterWins", 1920, 1080, platform::Size{2560, 1440}, {2560, 1440}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PreviewOutputSizeTest, CapsTheLongerSideAt2560) {
    // The third argument scales points to pixels first: 1728 x 1117 at 2 is 3456 x 2234. The
    // longer side is then cut to 2560, a factor of 0.7407, and 2234 becomes 1654.8, rounded to
    // 1655.
    EXPECT_EQ(previewOutputSize(1728, 1117, 2), (platform::Size{2560, 1655}));
    // A size that would round to nothing is raised to one pixel a side.
    EXPECT_EQ(previewOutputSize(0.4, 0.4, 1), (platform::Size{1, 1}));
    EXPECT_EQ(previewOutputSize(800, 600, 1), (platform::Size{800, 600}));
}

// Builds a uniform fingerprint with three bytes per cell. The default of 100 cells makes one cell
// exactly one percent, so cell counts in these tests can be read as percentages.
CaptureFingerprint filled(std::uint8_t value, int cells = 100) {
    return CaptureFingerprint(std::vector<std::uint8_t>(std::size_t(cells) * 3, value));
}
// `differing` cells moved by `delta` in each channel.
CaptureFingerprint moved(const CaptureFingerprint& base, int differing, int delta = 100) {
    CaptureFingerprint f = base;
    // Changes the first `differing` cells and leaves the rest equal to the base, so `differing`
    // must not exceed the base's cell count. The clamp limits what a move can achieve: from 40
    // each channel gains 100, a sum of 300, but from 231 it gains 24, a sum of 72, which no longer
    // counts as a difference.
    for (int i = 0; i < differing * 3; ++i) f.rgb[std::size_t(i)] = std::uint8_t(std::clamp(int(f.rgb[std::size_t(i)]) + delta, 0, 255));
    return f;
}

TEST(CaptureFingerprintTest, ACellDiffersAboveSeventyTwoInSum) {
    CaptureFingerprint a = filled(100), b = filled(100);
    EXPECT_EQ(CaptureFingerprint::difference(a, b), 0);
    // Exactly 72 is still the same cell; the limit itself does not count.
    b.rgb[0] = 124, b.rgb[1] = 124, b.rgb[2] = 124;  // 24 + 24 + 24 = 72
    EXPECT_EQ(CaptureFingerprint::difference(a, b), 0);
    b.rgb[2] = 125;  // 73
    // One differing cell out of 100 gives 0.01. The result is a share of cells, not a measure of
    // how far the colours are apart.
    EXPECT_DOUBLE_EQ(CaptureFingerprint::difference(a, b), 0.01);
    // Fingerprints that cannot be compared cell by cell, because one is empty or has 99 cells
    // instead of 100, count as completely different.
    EXPECT_EQ(CaptureFingerprint::difference(a, CaptureFingerprint()), 1);
    EXPECT_EQ(CaptureFingerprint::difference(a, filled(100, 99)), 1);
}

TEST(CaptureFingerprintTest, IsTheSRGBColourOfTenByTenCells) {
    // Left half black, right half white, in linear values.
    std::vector<float> pixels(40 * 20 * 4, 0);
    // Sets colour and alpha together for the white half. The black half has zero colour already
    // and needs its alpha set on its own below, which makes it opaque black and not transparent.
    for (int y = 0; y < 20; ++y)
        for (int x = 20; x < 40; ++x)
            for (int c = 0; c < 4; ++c) pixels[std::size_t((y * 40 + x) * 4 + c)] = 1;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) pixels[std::size_t((y * 40 + x) * 4 + 3)] = 1;
    // Linear 0 and 1 are the end points of the sRGB curve, so the expected bytes are exactly 0 and
    // 255 and need no tolerance.
    platform::imaging::Context context(platform::gpu::Device::create({"fingerprint", 1}));
    CaptureFingerprint f(platform::imaging::Image::fromLinearPixels(40, 20, pixels), context);
    // Ten by ten cells of three bytes, whatever the picture's size; here each cell stands for 4 x
    // 2 pixels.
    ASSERT_EQ(f.rgb.size(), 300u);
    EXPECT_EQ(f.rgb[0], 0);
    // Cells run along a row first, so cell 9 is the right end of the first row and its red byte is
    // at 27. The next check reads the last byte, index 299, the blue of row 9, column 9.
    EXPECT_EQ(f.rgb[9 * 3], 255);
    EXPECT_EQ(f.rgb[(9 * 10 + 9) * 3 + 2], 255);
}

TEST(CaptureContentCheckTest, AFrozenCaptureWhileTheDesktopMovesIsStaleOnTheThirdProbe) {
    CaptureContentCheck check;
    const CaptureFingerprint frozen = filled(40), desktop = filled(40);
    // The first two arguments are the capture at the start and end of a probe, the third is the
    // independent desktop picture. The first call has nothing earlier to compare with, so it sets
    // the baseline and reports a match.
    EXPECT_FALSE(check.update(frozen, frozen, desktop));
    EXPECT_TRUE(check.isConsistent);
    // The desktop moves on (12 % of the cells) while the capture stands still.
    EXPECT_FALSE(check.update(frozen, frozen, moved(desktop, 12)));
    EXPECT_EQ(check.mismatches, 1);
    EXPECT_FALSE(check.isConsistent);
    // The change is measured from the baseline, not from the previous probe. Against the previous
    // probe 20 moved cells would be just 8 % more than 12, below what counts, and the third
    // mismatch would not be reached.
    EXPECT_FALSE(check.update(frozen, frozen, moved(desktop, 20)));
    // A capture change during the probe resets the count.
    CaptureContentCheck reset = check;
    // Runs on a copy, so the count of two in `check` survives for the third probe below. Two
    // changed cells between the capture's own two pictures are enough to show that it is alive.
    EXPECT_FALSE(reset.update(frozen, moved(frozen, 2), moved(desktop, 20)));
    EXPECT_EQ(reset.mismatches, 0);
    EXPECT_TRUE(reset.isConsistent);
    // The third mismatch in a row is the first to return true; the two before it were counted but
    // not reported.
    EXPECT_TRUE(check.update(frozen, frozen, moved(desktop, 30)));
    EXPECT_EQ(check.mismatches, 3);
    // 11 % of the desktop moving is not enough.
    CaptureContentCheck small;
    small.update(frozen, frozen, desktop);
    EXPECT_FALSE(small.update(frozen, frozen, moved(desktop, 11)));
    EXPECT_EQ(small.mismatches, 0);
    // Compares the whole text, so the alphabetical key order and the way numbers are written
    // belong to the expectation. The changes are shares: 11 of 100 cells is 0.11.
    EXPECT_EQ(small.report().dump(), R"({"consistent":true,"mismatches":0,"referenceChange":0.11,"sourceChange":0.0})");
}

TEST(PresentationContentCheckTest, ConfirmsReadableOutputBeforeItCanGoStale) {
    PresentationContentCheck check;
    // An all-black expected output never confirms.
    EXPECT_FALSE(check.update(filled(0), filled(0)));
    EXPECT_FALSE(check.hasConfirmedOutput);
    // A uniform overlay picture has no contrast, but resembles the expected output.
    EXPECT_FALSE(check.update(filled(120), filled(120)));
    EXPECT_TRUE(check.hasConfirmedOutput);
    EXPECT_TRUE(check.isConsistent);
    // The expected output moves, the overlay does not: stale on the third probe.
    EXPECT_FALSE(check.update(moved(filled(120), 15), filled(120)));
    EXPECT_FALSE(check.update(moved(filled(120), 15), filled(120)));
    EXPECT_TRUE(check.update(moved(filled(120), 15), filled(120)));
    // Revision and settle time are set to recognisable values before the reset, to show that it
    // clears the findings but keeps these two. The report must still say 4, and the settle time
    // must still be 7 s.
    check.revision = 4;
    check.settleUntil = platform::HostTime(platform::Seconds(7));
    check.reset();
    EXPECT_EQ(check.report().dump(),
              R"({"consistent":false,"expectedChange":0.0,"mismatches":0,"observedChange":0.0,"readable":false,"revision":4})");
    EXPECT_EQ(check.settleUntil, platform::HostTime(platform::Seconds(7)));
}

// Dock windows over a 1920 x 1080 display, seen by successive scans.
struct OverviewScan {
    // Carries what one scan learned into the next. Sharing it between calls is what makes the
    // incremental scans and the release delay testable.
    MissionControlMonitor::Poll poll;
    std::vector<platform::WindowDescription> windows;
    bool listAvailable = true;
    // The callbacks hold `this` and read the window list when called, so a test can edit `windows`
    // between scans. The returned sources must not outlive this object.
    MissionControlMonitor::Sources sources() {
        MissionControlMonitor::Sources s;
        s.windowNumbers = [this](std::uint32_t) -> std::optional<std::vector<platform::WindowNumber>> {
            if (!listAvailable) return std::nullopt;
            std::vector<platform::WindowNumber> n;
            for (const auto& w : windows) n.push_back(w.number);
            // With no Dock windows the list still holds one number that matches no description.
            // The scan thus sees an available list in which the Dock's window is missing, which
            // differs from an unavailable list.
            return n.empty() ? std::vector<platform::WindowNumber>{999} : n;
        };
        s.windowDescriptions = [this](std::uint32_t) { return windows; };
        s.describeWindows = [this](const std::vector<platform::WindowNumber>& numbers) {
            std::vector<platform::WindowDescription> out;
            // Answers in the order asked and leaves out numbers that no longer exist, so the
            // result can be shorter than the request.
            for (auto n : numbers)
                for (const auto& w : windows)
                    if (w.number == n) out.push_back(w);
            return out;
        };
        // Must equal the owner that dockWindow() sets, or no window would belong to the Dock.
        s.dockProcess = [] { return std::optional<std::int64_t>(77); };
        s.displays = [] {
            return std::vector<std::pair<std::uint32_t, platform::Rect>>{{1, platform::Rect(0, 0, 1920, 1080)},
                                                                         {2, platform::Rect(1920, 0, 300, 200)}};
        };
        return s;
    }
    // No result means there is nothing to report. Uptime is given in seconds and chosen by the
    // test, so delays are checked without waiting.
    std::optional<MissionControlMonitor::ScanResult> scan(double uptime) {
        return MissionControlMonitor::scan(poll, sources(), platform::Uptime(platform::Seconds(uptime)));
    }
};

// Each call takes a new window number. To bring back the same window a test must keep a copy,
// because a second call with equal bounds makes a different window.
platform::WindowDescription dockWindow(platform::Rect bounds, std::optional<double> alpha = std::nullopt, int layer = 20) {
    platform::WindowDescription w;
    static platform::WindowNumber next = 100;
    w.number = next++;
    w.ownerPID = 77;
    w.layer = layer;
    w.alpha = alpha;
    w.bounds = bounds;
    return w;
}

// One window seen by a first scan, and whether it should count as covering a display.
struct CoverCase {
    const char* name;
    platform::WindowDescription window;
    bool covered;
};
struct MissionControlCoverTest : ::testing::TestWithParam<CoverCase> {};

TEST_P(MissionControlCoverTest, ADockWindowCoversADisplayAtEightyPercentBothWays) {
    OverviewScan s;
    s.windows = {GetParam().window};
    auto result = s.scan(100);
    // A first scan returns a result even when nothing is covered, so the uncovered rows also have
    // diagnostics to inspect.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->changed, GetParam().covered);
    EXPECT_EQ(result->covered.size(), GetParam().covered ? 1u : 0u);
    // The fallback is true, so in the uncovered rows a missing key fails instead of passing as
    // inactive.
    EXPECT_EQ(result->diagnostics.value("active", true), GetParam().covered);
}

// 1632 x 918 is 85 % of 1920 x 1080 on each side and covers. 1920 x 810 has the full width but 75
// % of the height, so one long side does not make up for the other. Layers 18 and 20 count and 0
// does not, and the 300 x 200 display is left out even when it is filled completely.
INSTANTIATE_TEST_SUITE_P(Cases, MissionControlCoverTest,
                         ::testing::Values(CoverCase{"eightyFivePercent", dockWindow(platform::Rect(0, 0, 1632, 918)), true},
                                           CoverCase{"missionControlLayer", dockWindow(platform::Rect(0, 0, 1920, 1080), {}, 18), true},
                                           CoverCase{"threeQuartersHigh", dockWindow(platform::Rect(0, 0, 1920, 810)), false},
                                           CoverCase{"nearlyTransparent", dockWindow(platform::Rect(0, 0, 1920, 1080), 0.02), false},
                                           CoverCase{"otherLayer", dockWindow(platform::Rect(0, 0, 1920, 1080), 1.0, 0), false},
                                           CoverCase{"smallDisplayNever", dockWindow(platform::Rect(1920, 0, 300, 200)), false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MissionControlScanTest, ACoveredDisplayIsReleasedOnlyAfterTheDelay) {
    OverviewScan s;
    s.windows = {dockWindow(platform::Rect(0, 0, 1920, 1080))};
    ASSERT_TRUE(s.scan(100)->changed);
    EXPECT_FALSE(s.scan(100.1));  // incremental, nothing changed
    // Copies the window with its number, so restoring it later is the same window coming back.
    const auto cover = s.windows;
    s.windows.clear();
    EXPECT_FALSE(s.scan(100.2));   // gone, still covered
    EXPECT_FALSE(s.scan(100.35));  // 0.15 s
    s.windows = cover;             // back within the delay: no change reported
    EXPECT_FALSE(s.scan(100.4));
    s.windows.clear();
    // The return at 100.4 restarted the delay. Counted from the first loss at 100.2 this would
    // already be 0.3 s and a release; counted from here, 0.2 s have passed at 100.7 and the
    // display is released there.
    EXPECT_FALSE(s.scan(100.5));
    auto released = s.scan(100.7);
    ASSERT_TRUE(released);
    EXPECT_TRUE(released->changed);
    EXPECT_TRUE(released->covered.empty());
    // Without the number list every scan is a full one.
    s.listAvailable = false;
    // Covering takes effect on the first scan that sees the window; just the release is delayed.
    s.windows = cover;
    auto again = s.scan(100.8);
    ASSERT_TRUE(again && again->changed);
    EXPECT_EQ(again->covered, (std::vector<platform::Rect>{platform::Rect(0, 0, 1920, 1080)}));
}

}  // namespace
}  // namespace vistrel
