/*
 * Feeds synthetic checkerboard frames and a hand-moved clock to the arcade grid tracker, to pin
 * down when it locks on a pixel grid, keeps the lock and drops it. observe hands over a frame at
 * the time in now. The sample it may start waits on a queue that the tests drain with
 * system.runUntilIdle, so the effect shows in report() after that and in the result of a later
 * observe. Nothing here sleeps: the sampling rhythm is crossed by adding to now. Two tests go
 * round the tracker and call the measuring functions directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/retro/ArcadeGridTracker.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/testing/TestSystem.h"

namespace vistrel {
namespace {

namespace gpu = platform::gpu;

// A BGRA frame: black outside a centred 3:4 column (for landscape captures)
// that shows a black-and-white checkerboard of `cell`-pixel squares.
std::shared_ptr<gpu::PixelBuffer> checkerboard(int width, int height, double cellWidth, double cellHeight,
                                               gpu::PixelBufferFormat format = gpu::PixelBufferFormat::bgra32) {
    auto buffer = gpu::PixelBuffer::make(width, height, format);
    // A 1920x1080 frame gets a column of 0.75 * 1080 = 810 pixels, which starts at x0 = 555. A
    // frame no wider than it is high is used over its full width.
    const double columnWidth = width > height ? std::min(0.75 * height, double(width)) : width;
    const double x0 = (width - columnWidth) / 2;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = buffer->baseAddress() + y * buffer->bytesPerRow();
        for (int x = 0; x < width; ++x) {
            const bool inside = x >= x0 && x < x0 + columnWidth;
            // Squares are counted from the column's left edge and the frame's top, and white where
            // the two indices add up to an even number. A cell size of 1e9 puts each pixel in
            // square 0, so the column comes out evenly white, with no edge inside it.
            const bool white = inside && ((int(std::floor((x - x0) / cellWidth)) + int(std::floor(y / cellHeight))) % 2 == 0);
            const std::uint8_t v = white ? 255 : 0;
            // Only bgra32 pixels are written; in another format the buffer keeps the content it
            // was made with.
            if (format == gpu::PixelBufferFormat::bgra32) {
                row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = v;
                row[4 * x + 3] = 255;
            }
        }
    }
    return buffer;
}

struct TrackerTest : ::testing::Test {
    platform::testing::TestSystem system;
    ArcadeFullscreenGrids grids;
    // Members are built in the order of declaration: the tracker takes its queue from system and a
    // pointer to grids, so both must stand above it.
    ArcadeGridTracker tracker{system.makeQueue("Vistrel.arcade-pixel-grid"), &grids};
    double now = 100;
    std::shared_ptr<gpu::PixelBuffer> board = checkerboard(1920, 1080, 5, 5);

    // The defaults describe an active arcadePortrait display with nothing known about a portrait
    // game, so a test names only what it varies.
    std::optional<ArcadeSourceGrid> observe(std::shared_ptr<gpu::PixelBuffer> frame, std::optional<bool> portrait = std::nullopt,
                                            RetroFilter filter = RetroFilter::arcadePortrait, bool active = true,
                                            std::optional<std::string> display = std::string("DISPLAY")) {
        return tracker.observe(std::move(frame), filter, active, display, portrait, platform::testing::uptimeAt(now));
    }
    void SetUp() override { configureAppLog(system.root() + "/app.log", LogAppender::rotating); }
    std::string log() {
        std::ifstream in(system.root() + "/app.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// The spikes at 5, 10, 15 and so on are also whole multiples of 2.5, so both periods fit them and
// the longer one is expected. A period of 10 does not fit: every second spike would fall halfway.
TEST(PixelGridPeriod, FindsTheLongerOfNearEqualPeriods) {
    std::vector<double> profile(600, 0.0);
    for (std::size_t i = 5; i < profile.size(); i += 5) profile[i] = 1;
    auto found = detectPixelGridPeriod(profile);
    ASSERT_TRUE(found);
    EXPECT_NEAR(found->period, 5, 0.01);
    // The phase wraps round at the period: 4.995 is as close to a grid line as 0.005, so the
    // shorter way to either end counts.
    EXPECT_LT(std::min(found->phase, found->period - found->phase), 0.01);
    EXPECT_GT(found->score, 0.99);
    EXPECT_FALSE(detectPixelGridPeriod(std::vector<double>(239, 0.5)));  // too short
    EXPECT_FALSE(detectPixelGridPeriod(std::vector<double>(600, 0.0)));  // flat
    std::vector<double> noise(600);
    // A fixed sequence that repeats only after 97 steps, so it looks irregular and is the same on
    // each run.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = double((i * 7919) % 97) / 97;
    EXPECT_FALSE(detectPixelGridPeriod(noise));
    const auto c = gridCoherence({0, 4, 8, 12}, {1, 1, 1, 1}, 4, 4);
    EXPECT_NEAR(c.score, 1, 1e-12);
}

TEST_F(TrackerTest, CheckerboardLocksOnTheSecondSampleThenSamplesEveryThreeSeconds) {
    EXPECT_FALSE(observe(board));
    // The key joins the filter, the capture size and the fullscreen Space. No Space has been set
    // in grids, hence "desktop".
    EXPECT_EQ(tracker.key(), "arcadePortrait:1920x1080:desktop");
    system.runUntilIdle();
    EXPECT_EQ(tracker.report().samples, 1);
    EXPECT_FALSE(tracker.report().locked);
    now += 0.5;
    observe(board);  // before the 0.8 s rhythm: no sample
    system.runUntilIdle();
    EXPECT_EQ(tracker.report().samples, 1);
    now += 0.3;
    EXPECT_FALSE(observe(board));  // the sample it starts does not change this result
    system.runUntilIdle();
    auto report = tracker.report();
    ASSERT_TRUE(report.locked);
    EXPECT_NEAR(*report.pitch, 5, 0.02);
    EXPECT_NEAR(*report.horizontalPitch, 5, 0.02);
    auto grid = observe(board);
    ASSERT_TRUE(grid);
    // The returned grid is in fractions of the capture's height and width, while the report above
    // gives pixels: 5 pixels become 5/1080 and 5/1920.
    EXPECT_NEAR(grid->pitch, 5.0 / 1080, 1e-4);
    EXPECT_NEAR(grid->horizontalPitch, 5.0 / 1920, 1e-4);
    EXPECT_NE(log().find("arcade grid locked capture=1920x1080 columns=5"), std::string::npos);
    // The sample after the lock keeps the 0.8 s rhythm it was scheduled
    // with; from then on, with the lock held, one every 3 s.
    now += 0.8;
    observe(board);
    system.runUntilIdle();
    EXPECT_EQ(tracker.report().samples, 3);
    // These steps end 2.9 s after the third sample, just short of the 3 s rhythm; the 0.2 s that
    // follow make it 3.1 s and bring the fourth.
    for (double step : {1.0, 1.0, 0.9}) {
        now += step;
        observe(board);
        system.runUntilIdle();
    }
    EXPECT_EQ(tracker.report().samples, 3);
    now += 0.2;
    observe(board);
    system.runUntilIdle();
    EXPECT_EQ(tracker.report().samples, 4);
    // A confirming sample writes no second log line.
    const std::string text = log();
    // The first and the last match are at the same place only if the line was written once; the
    // search above has already shown that it is there.
    EXPECT_EQ(text.find("arcade grid locked"), text.rfind("arcade grid locked"));
}

TEST_F(TrackerTest, MissesDropOnlyAnUnqualifiedLock) {
    struct Row {
        const char* name;
        std::shared_ptr<gpu::PixelBuffer> frame;
    };
    // The 3 s step exceeds both rhythms, so the first frame is sampled whatever came before, and
    // the second follows 0.8 s later. ASSERT_TRUE returns from the lambda only, so the test itself
    // goes on after a failed lock.
    auto lock = [&](std::optional<bool> portrait) {
        now += 3;
        observe(board, portrait);
        system.runUntilIdle();
        now += 0.8;
        observe(board, portrait);
        system.runUntilIdle();
        ASSERT_TRUE(tracker.report().locked);
    };
    lock(std::nullopt);
    // Misses of the same size keep the key: flat, too coarse horizontally, too noisy.
    const auto black = checkerboard(1920, 1080, 1e9, 1e9);
    // All three rows share one frame; the names only tell the misses apart in a failure message.
    const std::vector<Row> misses = {{"first", black}, {"second", black}, {"third", black}};
    for (std::size_t i = 0; i < misses.size(); ++i) {
        now += 3;
        observe(misses[i].frame);
        system.runUntilIdle();
        // The lock outlives two misses in a row and falls with the third.
        EXPECT_EQ(tracker.report().locked, i < 2) << misses[i].name;
    }
    // A portrait-qualified lock survives.
    lock(true);
    // One miss more than was enough to drop the unqualified lock. These frames say nothing about a
    // portrait game, and the qualification stands all the same.
    for (int i = 0; i < 4; ++i) {
        now += 3;
        observe(misses[0].frame);
        system.runUntilIdle();
    }
    EXPECT_TRUE(tracker.report().locked);
    EXPECT_TRUE(tracker.report().portraitQualified);
}

TEST_F(TrackerTest, FramesThatCannotBeMeasuredAreMisses) {
    struct Row {
        const char* name;
        std::shared_ptr<gpu::PixelBuffer> frame;
        RetroFilter filter;
    };
    // Each row spoils one thing. The 400x300 frame leaves a column of only 225 pixels, and cells
    // of 6.3 by 3 make the columns 2.1 times as wide as the rows.
    for (const Row& r : {Row{"narrow", checkerboard(319, 1000, 5, 5), RetroFilter::arcadeLandscape},
                         Row{"short", checkerboard(1000, 239, 5, 5), RetroFilter::arcadeLandscape},
                         Row{"smallPortrait", checkerboard(400, 300, 5, 5), RetroFilter::arcadePortrait},
                         Row{"columnsTwiceRows", checkerboard(1920, 1080, 6.3, 3), RetroFilter::arcadePortrait},
                         Row{"uniformBlack", checkerboard(1920, 1080, 1e9, 1e9), RetroFilter::arcadePortrait},
                         Row{"notBGRA", checkerboard(1920, 1080, 5, 5, gpu::PixelBufferFormat::rgba64Half), RetroFilter::arcadePortrait}})
        EXPECT_FALSE(measureArcadeGrid(*r.frame, r.filter)) << r.name;
    // Evenly spaced boards of sufficient size do measure, one for each filter, so the refusals
    // above are not a function that refuses everything.
    EXPECT_TRUE(measureArcadeGrid(*checkerboard(1920, 1080, 5, 5), RetroFilter::arcadePortrait));
    EXPECT_TRUE(measureArcadeGrid(*checkerboard(1920, 1080, 6, 6), RetroFilter::arcadeLandscape));
}

TEST_F(TrackerTest, StaleResultsAreDiscardedAndInactiveIsOff) {
    observe(board);
    // The capture size changes before the sample returns.
    observe(checkerboard(1280, 1024, 5, 5));
    system.runUntilIdle();
    // The first frame's sample belongs to the 1920x1080 key, which is gone by the time the queue
    // runs, so it must not be counted for the new key.
    EXPECT_EQ(tracker.report().samples, 0);
    EXPECT_EQ(tracker.key(), "arcadePortrait:1280x1024:desktop");
    EXPECT_FALSE(observe(board, std::nullopt, RetroFilter::arcadePortrait, false));
    EXPECT_EQ(tracker.key(), "off");
    system.runUntilIdle();
    EXPECT_EQ(tracker.report().samples, 0);
}

TEST_F(TrackerTest, ThreeDesktopProbesWithoutAPortraitGameResetOnce) {
    observe(board, true);
    system.runUntilIdle();
    now += 0.8;
    observe(board, true);
    system.runUntilIdle();
    ASSERT_TRUE(tracker.report().locked);
    // now stands still from here on, so the third sample below can only come from the reset and
    // not from the 0.8 s rhythm.
    observe(board, false);
    observe(board, false);
    EXPECT_TRUE(tracker.report().portraitQualified);
    observe(board, false);
    EXPECT_FALSE(tracker.report().portraitQualified);
    EXPECT_FALSE(tracker.report().locked);
    // The reset samples again at once; one agreeing sample does not lock.
    system.runUntilIdle();
    EXPECT_EQ(tracker.report().samples, 3);
    EXPECT_FALSE(tracker.report().locked);
    observe(board, false);  // the fourth changes nothing more
    EXPECT_FALSE(tracker.report().portraitQualified);
    EXPECT_EQ(tracker.report().samples, 3);
}

TEST_F(TrackerTest, AFullscreenGridIsBackOnTheFirstFrame) {
    const std::string space = "12:AAAA-BBBB";
    // The first argument maps a display to the fullscreen Space it shows, the second lists the
    // Spaces that still exist. The tracker's memory depends on the second: a Space that is merely
    // out of sight stays listed.
    grids.setSpaces({{"DISPLAY", space}}, {space});
    observe(board, true);
    EXPECT_EQ(tracker.key(), "arcadePortrait:1920x1080:" + space);
    system.runUntilIdle();
    now += 0.8;
    observe(board, true);
    system.runUntilIdle();
    ASSERT_TRUE(tracker.report().locked);
    // To the desktop: a new key, no lock.
    grids.setSpaces({}, {space});
    now += 1;
    EXPECT_FALSE(observe(board));
    system.runUntilIdle();
    // Back: the remembered grid on the first frame, before any sample.
    grids.setSpaces({{"DISPLAY", space}}, {space});
    now += 0.1;
    auto back = observe(board);
    // The queue has not run since the return, so this grid cannot come from a new sample.
    ASSERT_TRUE(back);
    EXPECT_NEAR(back->pitch, 5.0 / 1080, 1e-4);
    // The Space ends: the memory forgets it.
    grids.setSpaces({}, {});
    EXPECT_FALSE(grids.rememberedGrid({"DISPLAY", space, 1920, 1080}, true, back, true));
}

}  // namespace
}  // namespace vistrel
