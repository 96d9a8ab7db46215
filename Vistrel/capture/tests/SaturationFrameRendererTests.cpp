/*
 * Drives the capture renderer from sample intake to presentation on a fake layer, a test GPU
 * device and a virtual clock, then checks what was drawn, skipped or reported. A test typically
 * configures and starts a renderer, delivers frames, and reads metric counters, probe data, the
 * health record or pixels. Faults and layer behaviour have to be arranged before the construction
 * or frame they should affect. Counters accumulate from construction, so the settings redraw
 * queued there is part of the expected numbers. Where work must overlap, samples are enqueued
 * without settling, or the GPU queue is held. The teardown test builds its own system so that it
 * can destroy it first.
 */
#include <QImage>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Vistrel/capture/CaptureOverlayError.h"
#include "Vistrel/capture/CaptureSourceProof.h"
#include "Vistrel/capture/tests/RendererFixture.h"
#include "platform/testing/Artifacts.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using testing_support::GpuHold;
using testing_support::kHeight;
using testing_support::kWidth;
using Metric = CapturePerformance::Metric;

// Adds nothing to the fixture; it gives the plain tests a suite name of their own, while the
// parameterised suites below derive from the same fixture separately.
struct RendererTest : testing_support::RendererFixture {};

// Leaves the retro settings at their defaults, which is what lets the tests using it expect the
// native colour pass.
DisplayAdjustment colourOnly() {
    DisplayAdjustment a;
    a.saturationIndex = 2;
    return a;
}

// Zeroes nine controls before applying the values passed in, so no level that comes with the
// filter can start motion or afterglow a test did not ask for. The order matters: zeroing last
// would erase the requested values. setValue takes the value first and the control second.
DisplayAdjustment retro(RetroFilter filter, std::map<RetroControl, double> values = {}) {
    DisplayAdjustment a;
    a.retro = RetroSettings(filter, false);
    for (RetroControl c : {RetroControl::flicker, RetroControl::beam, RetroControl::vignette, RetroControl::tracking, RetroControl::vhsScan,
                           RetroControl::noise, RetroControl::detunedNoise, RetroControl::persistence, RetroControl::curvature})
        a.retro.setValue(0, c);
    for (auto [control, value] : values) a.retro.setValue(value, control);
    return a;
}

// ---- construction: refresh rate and colour backend ----

struct RefreshCase {
    const char* name;
    double given;
    CaptureCPUMode mode;
    // Compared exactly with EXPECT_EQ, which works because the expected rates are whole numbers a
    // double holds exactly.
    double expected;
};

struct RefreshRateTest : testing_support::RendererFixture, ::testing::WithParamInterface<RefreshCase> {};

// Unusable rates (zero, negative, not a number) become 60, while a positive rate below one is
// raised to 1, so 0.5 gives 1 and not 60. Medium mode is an upper limit and not a fixed rate: 120
// becomes 60, but 50 stays 50. The mode is set before start so that construction already sees it.
TEST_P(RefreshRateTest, IsFiniteAtLeastOneAndCappedInMediumMode) {
    cpu.setMode(GetParam().mode);
    auto c = configuration();
    c.refreshRate = GetParam().given;
    start(c);
    EXPECT_EQ(api().refreshRate(), GetParam().expected);
}

// The name field becomes the suffix of the test name, so each entry needs a unique one made of
// characters GoogleTest accepts there, hence "notANumber" without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Cases, RefreshRateTest,
                         ::testing::Values(RefreshCase{"zero", 0, CaptureCPUMode::normal, 60},
                                           RefreshCase{"notANumber", std::nan(""), CaptureCPUMode::normal, 60},
                                           RefreshCase{"negative", -30, CaptureCPUMode::normal, 60},
                                           RefreshCase{"half", 0.5, CaptureCPUMode::normal, 1},
                                           RefreshCase{"fast", 120, CaptureCPUMode::normal, 120},
                                           RefreshCase{"fastMedium", 120, CaptureCPUMode::medium, 60},
                                           RefreshCase{"slowMedium", 50, CaptureCPUMode::medium, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls make directly, because the failed result itself is under test: both the message text and
// the error case it matches have to stay as they are.
TEST_F(RendererTest, NoCommandQueueFailsConstruction) {
    device->failures().noCommandQueue = true;
    auto made = SaturationFrameRenderer::make(system, configuration());
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message, "Could not create a Metal command queue.");
    EXPECT_TRUE(CaptureOverlayError::matches(made.error(), CaptureOverlayError::Case::cannotCreateCommandQueue));
}

// The backend in use shows in the probe data in two ways: the reported name, and which content
// probe is set. A native draw sets the oracle and leaves the output empty; an imaging draw does
// the reverse. The single delivered frame serves all three draws, since each blend change redraws
// the latest sample.
TEST_F(RendererTest, ColourOnlyFramesDrawNativelyAndFadesThroughTheImagingPath) {
    start(colourOnly());
    ASSERT_TRUE(api().hasNativePass());
    deliver(frame(120));
    EXPECT_EQ(renderer->probeData().reportedColourBackend, kNativeMetalBackend);
    EXPECT_TRUE(renderer->probeData().contentProbeOracle);
    EXPECT_FALSE(renderer->probeData().contentProbeOutput);

    // The third argument is what moves the draw to the imaging path here: the same blend values
    // with false, further down, go back to the native pass.
    renderer->setFilterBlend(1, 1, true);
    settle();
    EXPECT_EQ(renderer->probeData().reportedColourBackend, kCoreImageBackend);
    EXPECT_TRUE(renderer->probeData().contentProbeOutput);
    EXPECT_FALSE(renderer->probeData().contentProbeOracle);

    // Both routes draw the same grade.
    auto imagingPixel = drawnPixel();
    // The imaging pixel has to be read before this call, because the redraw it queues replaces the
    // picture on the layer.
    renderer->setFilterBlend(1, 1, false);
    settle();
    EXPECT_EQ(renderer->probeData().reportedColourBackend, kNativeMetalBackend);
    auto nativePixel = drawnPixel();
    // Compares the three colour channels and leaves out alpha. A difference of one step is
    // allowed, since the two routes compute the grade separately and may round differently.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(nativePixel[k], imagingPixel[k], 1) << k;
}

// A shader library that does not compile must not fail construction. The renderer logs the reason,
// reports no native pass and still draws the same kind of adjustment through the imaging path. The
// fault is set before start because the native pass is decided at construction.
TEST_F(RendererTest, WithoutANativePassEveryFrameTakesTheImagingPath) {
    device->failures().libraryCompileFails = true;
    start(colourOnly());
    EXPECT_FALSE(api().hasNativePass());
    EXPECT_NE(log().find("native colour backend unavailable: "), std::string::npos);
    deliver(frame(120));
    EXPECT_EQ(count(Metric::freshSubmitted), 1);
    EXPECT_EQ(renderer->probeData().reportedColourBackend, kCoreImageBackend);
}

// The counterpart of the compile failure above: the native pass is missing here too, but the log
// must stay silent, so the two causes have to remain distinguishable in the renderer.
TEST_F(RendererTest, NoTextureCacheMeansNoNativePassAndNoLogLine) {
    device->failures().noTextureCache = true;
    start(colourOnly());
    EXPECT_FALSE(api().hasNativePass());
    EXPECT_EQ(log().find("native colour backend unavailable"), std::string::npos);
}

// ---- settings ----

TEST_F(RendererTest, TemperatureAloneRedrawsOnlyWithARetroFilter) {
    start();
    deliver(frame(100));
    EXPECT_EQ(count(Metric::settingsRedraws), 1);  // the one queued at construction
    // Differs from the default adjustment in temperature and tint alone. Without a retro filter
    // these must not queue a redraw, so the count stays at 1, yet the new values still have to be
    // stored, as the check on adjustment() shows.
    DisplayAdjustment warmer;
    warmer.temperature = 0.4f;
    warmer.tint = -0.1f;
    renderer->setAdjustment(warmer);
    settle();
    EXPECT_EQ(count(Metric::settingsRedraws), 1);
    EXPECT_EQ(api().adjustment().temperature, 0.4f);

    DisplayAdjustment terminal = retro(RetroFilter::greenTerminal);
    renderer->setAdjustment(terminal);
    settle();
    EXPECT_EQ(count(Metric::settingsRedraws), 2);
    // With a retro filter set, the same temperature change does alter the picture, so the count
    // goes from 2 to 3.
    terminal.temperature = 0.4f;
    renderer->setAdjustment(terminal);
    settle();
    EXPECT_EQ(count(Metric::settingsRedraws), 3);
    // Three settings redraws give two cached submissions: the one queued at construction came
    // before there was a captured frame to draw again.
    EXPECT_EQ(count(Metric::cachedSubmitted), 2);
}

TEST_F(RendererTest, BurstsQueueOneRedrawOfEachKindWithTheLastValues) {
    start();
    deliver(frame(100));
    // All ten calls are made before the loop gets to run, so the redraws pile up behind one
    // pending request of each kind. The last pass leaves saturation index 5 and a blend of 5 / 5.0
    // = 1. Settling inside the loop would draw each step and defeat the test.
    for (int i = 1; i <= 5; ++i) {
        DisplayAdjustment a;
        a.saturationIndex = i;
        renderer->setAdjustment(a);
        renderer->setFilterBlend(i / 5.0, 1, true);
    }
    settle();
    // One settings redraw from construction plus one for the whole burst; the blend redraw is not
    // counted here.
    EXPECT_EQ(count(Metric::settingsRedraws), 2);
    EXPECT_EQ(api().adjustment().saturationIndex, 5);
    // One settings redraw and one blend redraw, both of the latest frame.
    EXPECT_EQ(count(Metric::cachedSubmitted), 2);
}

// Four pictures are submitted but one is heard: the cached redraw has no display time, the
// discarded drawable never reached the screen, and the probe is cleared before the last frame.
TEST_F(RendererTest, APresentationProbeHearsEachFreshFramesDisplayAndPresentedTimes) {
    start();
    std::vector<std::pair<platform::HostTime, platform::HostTime>> heard;
    std::mutex lock;
    renderer->setPresentationProbe([&](platform::HostTime displayed, platform::HostTime presented) {
        // Presentation callbacks may arrive on another thread than the test's, so the vector is
        // guarded here and again where it is read.
        std::lock_guard<std::mutex> guard(lock);
        heard.emplace_back(displayed, presented);
    });
    // Display time and presentation time are kept apart on purpose: the frame was displayed 20 ms
    // before this point and is delivered 10 ms after it, so mixing up the two arguments would fail
    // the checks below.
    const platform::HostTime shown = hostNow() - platform::Seconds(0.02);
    system.advance(10ms);
    deliver(frame(100, shown));
    DisplayAdjustment a;
    a.saturationIndex = 3;
    renderer->setAdjustment(a);  // a cached redraw: no display time of its own
    settle();
    layer->discard = true;
    deliver(frame(120));  // never on the screen
    layer->discard = false;
    // Besides testing that a cleared probe is silent, this drops the callback's references to the
    // local vector and mutex, which go away before the fixture does.
    renderer->setPresentationProbe(nullptr);
    deliver(frame(140));
    EXPECT_EQ(count(Metric::cachedSubmitted), 1);
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(heard.size(), 1u);
    // A small tolerance, because the display time passes through the sample's tick format on its
    // way to the probe.
    EXPECT_NEAR(platform::secondsOf(heard[0].first), platform::secondsOf(shown), 1e-6);
    // Exact equality holds because the virtual clock does not move between the first presentation
    // and this line. An advance added after that delivery would break the check.
    EXPECT_EQ(heard[0].second, hostNow());
}

TEST_F(RendererTest, ReduceMotionTurnsMotionOffAndStopsTheTimer) {
    start(retro(RetroFilter::colourCRT, {{RetroControl::flicker, 0.5}}));
    deliver(frame(100));
    EXPECT_TRUE(api().hasTimer());
    // Changing the appearance alone is not expected to do anything yet. Setting the adjustment
    // again, even with equal values, makes the renderer read the reduce-motion state anew, turn
    // motion off and drop the timer that flicker had started.
    appearance->reduce = true;
    renderer->setAdjustment(api().adjustment());  // unchanged settings
    system.runUntilIdle();
    EXPECT_FALSE(api().motionAllowed());
    EXPECT_FALSE(api().hasTimer());
    // The redraw from construction plus one for the repeated adjustment: equal settings still
    // redraw when the motion state has changed.
    EXPECT_EQ(count(Metric::settingsRedraws), 2);
}

// ---- intake ----

TEST_F(RendererTest, FramesArrivingWhileADrainIsQueuedCoalesceToTheNewest) {
    start();
    // All three samples are built first and then enqueued back to back without running the loop,
    // so the drain queued by the first has not started when the other two arrive.
    auto first = frame(10), second = frame(20), third = frame(30);
    renderer->enqueueSample(first);
    renderer->enqueueSample(second);
    renderer->enqueueSample(third);
    // Checked before the loop runs: replacing a waiting sample is counted at intake, so three
    // captures with two replaced leave one for the drain.
    EXPECT_EQ(count(Metric::coalesced), 2);
    EXPECT_EQ(count(Metric::captured), 3);
    settle();
    EXPECT_EQ(count(Metric::freshSubmitted), 1);
    EXPECT_EQ(api().latestSample(), third);
    // Replaced samples never reach the frame comparison, so one complete frame is counted and not
    // three. The health record's queued stamp must be gone after the drain, or waiting work would
    // still be on record.
    EXPECT_EQ(renderer->probeData().frameChanges.complete, 1);
    EXPECT_EQ(RenderHealth::TestApi(*renderer->health()).stamps().queuedAt, std::nullopt);
}

TEST_F(RendererTest, TheStreamOutputTakesOnlyScreenSamples) {
    // The callback takes a stream by reference, so something has to stand in for it. Its methods
    // report success or do nothing, because the test passes it along and makes no call on it.
    struct Unused final : platform::capture::Stream {
        platform::Status addStreamOutput(std::shared_ptr<platform::capture::StreamOutput>, platform::capture::OutputType,
                                         std::shared_ptr<platform::DispatchQueue>) override {
            return platform::Status::success();
        }
        platform::Status removeStreamOutput(const std::shared_ptr<platform::capture::StreamOutput>&, platform::capture::OutputType) override {
            return platform::Status::success();
        }
        void startCapture(std::function<void(platform::Status)>) override {}
        void stopCapture(std::function<void(platform::Status)>) override {}
        void updateConfiguration(const platform::capture::StreamConfiguration&, std::function<void(platform::Status)>) override {}
    } stream;
    start();
    auto sample = frame(33);
    // The same sample is sent under both output types, so the type alone decides: as audio it is
    // not even counted as captured.
    renderer->didOutputSampleBuffer(stream, *sample, platform::capture::OutputType::audio);
    EXPECT_EQ(count(Metric::captured), 0);
    renderer->didOutputSampleBuffer(stream, *sample, platform::capture::OutputType::screen);
    settle();
    EXPECT_EQ(count(Metric::freshSubmitted), 1);
}

TEST_F(RendererTest, AFrameIdenticalToThePictureOnScreenIsSkippedUntilTheOverlayReturns) {
    start();
    deliver(frame(50));
    deliver(frame(50));  // another buffer with the same bytes
    auto changes = renderer->probeData().frameChanges;
    // The first frame had nothing to be compared with, so two deliveries give one comparison, and
    // that one ends in a skip.
    EXPECT_EQ(changes.compared, 1);
    EXPECT_EQ(changes.skipped, 1);
    EXPECT_EQ(count(Metric::freshSubmitted), 1);
    deliver(frame(51));
    EXPECT_EQ(count(Metric::freshSubmitted), 2);

    // The second argument is a generation number that rises with each change of visibility; the
    // first-frame callback reports it. Hiding makes the picture on screen unusable for comparison,
    // even though the overlay returns before the loop has run.
    renderer->setPresentationVisible(false, 1, std::nullopt);
    renderer->setPresentationVisible(true, 2, std::nullopt);
    system.runUntilIdle();
    deliver(frame(51));  // the picture is no longer current: drawn, not compared
    EXPECT_EQ(count(Metric::freshSubmitted), 3);
    // The comparisons are those of the second frame with grey 50 and the first with grey 51. The
    // repeated 51 after the return adds none.
    EXPECT_EQ(renderer->probeData().frameChanges.compared, 2);
}

// Rows in a pixel buffer may be longer than the picture is wide. Ten pixels of 4 bytes make 40
// visible bytes; what follows is padding with undefined content, so a comparison of whole rows
// would see changes that nobody can see.
TEST_F(RendererTest, PaddedRowsCompareOnlyTheirVisibleBytes) {
    auto padded = [&](std::uint8_t grey, std::uint8_t padding) {
        auto image = gpu::PixelBuffer::make(10, 4);
        for (int y = 0; y < 4; ++y) {
            std::uint8_t* row = image->baseAddress() + image->bytesPerRow() * y;
            std::memset(row, grey, 40);
            std::memset(row + 40, padding, image->bytesPerRow() - 40);
        }
        return withImage(image);
    };
    auto c = configuration();
    // The expected size and the drawable must match the small buffers, otherwise the frames would
    // be turned away for their geometry before any comparison.
    c.expectedPixelSize = {10, 4};
    layer->setDrawableSize({10, 4});
    start(c);
    // Makes sure there is padding at all; with rows of exactly 40 bytes the test would pass
    // without testing anything.
    ASSERT_GT(padded(1, 2)->imageBuffer->bytesPerRow(), 40u);
    deliver(padded(70, 0));
    deliver(padded(70, 0xff));
    EXPECT_EQ(renderer->probeData().frameChanges.skipped, 1);
    deliver(padded(71, 0xff));
    EXPECT_EQ(renderer->probeData().frameChanges.skipped, 1);
    EXPECT_EQ(count(Metric::freshSubmitted), 2);
}

// A frame showing the pattern's marker at its place on a kWidth x kHeight capture.
SampleRef markedFrame(testing_support::RendererFixture& f, const CaptureSourcePattern& pattern, bool marker,
                      platform::HostTime displayedAt) {
    // The fixture hands out samples as const, but the marker has to be painted into this one's
    // pixels before it is delivered.
    auto sample = std::const_pointer_cast<platform::capture::SampleBuffer>(f.frame(40, displayedAt));
    if (marker) {
        const int n = 8;
        for (int i = 0; i < 64; ++i) {
            const int c = i % n, r = i / n;
            // Takes the centre of a cell from desktop units to capture pixels. The vertical axis
            // is turned over, since the desktop counts upwards from the bottom and buffer rows run
            // down from the top. With the 32 x 32 rectangle at (16, 16) on a 64 x 64 desktop and a
            // 64 x 36 capture, cell 0 lies at x = 16 + 32 * 0.5 / 8 = 18 and y = (64 - 48 + 2) /
            // 64 * 36 = 10.125, so row 10.
            const double x = (pattern.rect.minX() + pattern.rect.width() * (c + 0.5) / n) / pattern.desktop.width * kWidth;
            const double y =
                (pattern.desktop.height - pattern.rect.maxY() + pattern.rect.height() * (r + 0.5) / n) / pattern.desktop.height * kHeight;
            std::uint8_t* p = sample->imageBuffer->baseAddress() + sample->imageBuffer->bytesPerRow() * int(y) + 4 * int(x);
            // A cell is reduced to on or off: any non-zero colour becomes white, zero becomes
            // black. Alpha keeps the value the frame came with.
            p[0] = p[1] = p[2] = pattern.colours[i] ? 255 : 0;
        }
    }
    return sample;
}

// Walks the proof through its states: 0 while no marker has been found, 1 once it is seen, 2 set
// by the test for the withdrawn marker, and verified after a suitable frame without it. Up to that
// last step frames serve as evidence and must neither be drawn nor counted as complete.
TEST_F(RendererTest, NothingIsDrawnUntilTheSourceProofVerifies) {
    start();
    CaptureSourcePattern pattern;
    pattern.colours.assign(64, 0);
    for (int i = 0; i < 64; i += 3) pattern.colours[i] = 7;
    pattern.rect = platform::Rect(16, 16, 32, 32);
    pattern.desktop = {64, 64};  // each cell lands on its own capture pixel
    auto proof = std::make_shared<CaptureSourceProof>(pattern, platform::Rect(0, 0, 64, 64));
    int seen = 0;
    // The fields are reached through withLock because the renderer works on the same proof. The
    // callback is installed before the proof is handed over, so the first sighting cannot be
    // missed.
    proof->withLock([&](CaptureSourceProof::Fields& f) { f.onMarkerSeen = [&seen] { ++seen; }; });
    renderer->setSourceProof(proof);

    deliver(markedFrame(*this, pattern, false, hostNow()));
    EXPECT_EQ(proof->withLock([](auto& f) { return f.state; }), 0);
    deliver(markedFrame(*this, pattern, true, hostNow()));
    EXPECT_EQ(proof->withLock([](auto& f) { return f.state; }), 1);
    EXPECT_EQ(seen, 1);
    // A second marked frame in state 1 must not call the callback again.
    deliver(markedFrame(*this, pattern, true, hostNow()));
    EXPECT_EQ(seen, 1);

    const platform::HostTime withdrawnAt = hostNow() + platform::Seconds(1);
    // Plays the part of whoever takes the marker off the desktop. From here a frame counts if it
    // lacks the marker and was displayed no earlier than cleanAfter; the next two frames each fail
    // one of these conditions.
    proof->withLock([&](CaptureSourceProof::Fields& f) {
        f.state = 2;
        f.cleanAfter = withdrawnAt;
    });
    deliver(markedFrame(*this, pattern, true, withdrawnAt + platform::Seconds(1)));    // still the whole marker
    deliver(markedFrame(*this, pattern, false, withdrawnAt - platform::Seconds(0.1)));  // displayed before the withdrawal
    EXPECT_EQ(count(Metric::freshSubmitted), 0);
    EXPECT_EQ(renderer->probeData().frameChanges.complete, 0);
    // Displayed exactly at cleanAfter, so the limit itself is accepted. This frame both completes
    // the proof and is the first to be drawn.
    deliver(markedFrame(*this, pattern, false, withdrawnAt));
    EXPECT_TRUE(proof->verified());
    EXPECT_EQ(count(Metric::freshSubmitted), 1);
    EXPECT_EQ(proof->report()["bestMarkerCells"], 64);
}

TEST_F(RendererTest, ThreeMismatchingScreenRectanglesInARowLatchAWrongRoute) {
    start();
    CaptureSourcePattern pattern;
    pattern.colours.assign(64, 7);
    pattern.rect = platform::Rect(16, 16, 32, 32);
    pattern.desktop = {640, 360};
    auto proof = std::make_shared<CaptureSourceProof>(pattern, platform::Rect(0, 0, 640, 360));
    // State 3 is the verified state, set directly here to skip the marker exchange. The pattern
    // itself is never painted into a frame in this test.
    proof->withLock([](CaptureSourceProof::Fields& f) { f.state = 3; });
    renderer->setSourceProof(proof);
    auto at = [&](double x) {
        // The grey level follows the offset, so at(3) has grey 63 and at(0) has grey 60. That
        // keeps the last frame different from the one drawn first, and its absence cannot be put
        // down to the skipping of identical pictures.
        auto sample = std::const_pointer_cast<platform::capture::SampleBuffer>(frame(static_cast<std::uint8_t>(60 + x)));
        sample->screenRect = platform::Rect(x, 0, 640, 360);
        return SampleRef(sample);
    };
    // While verified the rectangles are not looked at.
    deliver(at(3));
    EXPECT_EQ(count(Metric::freshSubmitted), 1);
    proof->withLock([](CaptureSourceProof::Fields& f) { f.state = 2; });
    deliver(at(3));
    deliver(at(3));
    // Half a unit off still counts as a match and puts the run of two mismatches back to 0. The
    // run then starts afresh: two more do not latch, the third does.
    deliver(at(0.5));
    EXPECT_EQ(proof->withLock([](auto& f) { return f.wrongRouteFrames; }), 0);
    deliver(at(3));
    deliver(at(3));
    EXPECT_FALSE(proof->withLock([](auto& f) { return f.wrongRouteLatched; }));
    deliver(at(3));
    EXPECT_TRUE(proof->withLock([](auto& f) { return f.wrongRouteLatched; }));
    // The latch outranks the state: even when the proof is verified and the rectangle matches
    // again, nothing more is drawn and the count stays at 1.
    proof->withLock([](CaptureSourceProof::Fields& f) { f.state = 3; });
    deliver(at(0));
    EXPECT_EQ(count(Metric::freshSubmitted), 1);
    EXPECT_EQ(proof->report()["wrongDisplayRoute"], true);
}

TEST_F(RendererTest, AnIdleFrameAfterTheGateConfirmsTheUnchangedPicture) {
    start();
    deliver(frame(90));
    renderer->setPresentationVisible(false, 1, std::nullopt);
    system.runUntilIdle();
    const platform::HostTime returnedAt = hostNow();
    // The gate holds the time of the return and readyAt, 0.2 s later. Until a sample passes it,
    // the overlay waits and does not show a picture that may be out of date.
    renderer->setPresentationVisible(true, 2, OverlayResumeGate{returnedAt, returnedAt + platform::Seconds(0.2)});
    system.runUntilIdle();
    deliver(frame(90));  // received before readyAt: refused by the gate
    EXPECT_EQ(count(Metric::resumeFrameSkipped), 1);
    EXPECT_EQ(count(Metric::freshSubmitted), 1);

    system.advance(300ms);
    // Moving the clock past readyAt is not enough. The sample is received at 0.3 s but was
    // displayed at 0.1 s, so it is counted as idle and draws nothing.
    deliver(idleFrame(returnedAt + platform::Seconds(0.1)));  // displayed before readyAt
    EXPECT_EQ(count(Metric::freshSubmitted), 1);
    EXPECT_EQ(count(Metric::idle), 1);
    // Displayed at 0.25 s, after readyAt at 0.2 s, so it confirms the picture: a fresh submission
    // is counted and the wait ends, although no new complete frame has arrived.
    deliver(idleFrame(returnedAt + platform::Seconds(0.25)));
    EXPECT_EQ(count(Metric::freshSubmitted), 2);
    EXPECT_FALSE(api().waitingForFreshFrame());
    deliver(idleFrame(returnedAt + platform::Seconds(0.3)));  // the gate is gone: nothing more to confirm
    EXPECT_EQ(count(Metric::freshSubmitted), 2);
}

TEST_F(RendererTest, StatusesOtherThanCompleteOrIdleAreOnlyCounted) {
    start();
    // These three statuses each raise otherStatus by one and draw nothing, which accounts for the
    // whole count of 3 below.
    for (int status : {2, 3, 5}) {
        auto sample = std::const_pointer_cast<platform::capture::SampleBuffer>(frame(10));
        sample->status = status;
        deliver(sample);
    }
    auto started = std::const_pointer_cast<platform::capture::SampleBuffer>(frame(11));
    started->status = 4;
    deliver(started);
    // A sample with neither status nor display time is treated as drawable and not as an unknown
    // status. Together with status 4 it makes the two submissions. The greys 11 and 12 differ, so
    // the second is not skipped as identical.
    auto noAttachments = std::const_pointer_cast<platform::capture::SampleBuffer>(frame(12));
    noAttachments->status.reset();
    noAttachments->displayTime.reset();
    deliver(noAttachments);
    EXPECT_EQ(count(Metric::otherStatus), 3);
    EXPECT_EQ(count(Metric::freshSubmitted), 2);
}

// ---- renderFrame gates ----

TEST_F(RendererTest, HiddenAndWaitingRedrawsDrawNothing) {
    start();
    deliver(frame(100));
    renderer->setPresentationVisible(false, 1, std::nullopt);
    system.runUntilIdle();
    deliver(frame(101));
    EXPECT_EQ(count(Metric::hiddenFrameSkipped), 1);
    renderer->setPresentationVisible(true, 2, std::nullopt);
    system.runUntilIdle();
    deliver(frame(102));  // latest sample again
    EXPECT_FALSE(api().waitingForFreshFrame());
    const auto before = count(Metric::cachedSubmitted);
    // Hide and show follow each other without running the loop. The hide must still take effect,
    // dropping the latest sample and starting a new wait, or the redraws requested next would show
    // an old picture.
    renderer->setPresentationVisible(false, 3, std::nullopt);
    renderer->setPresentationVisible(true, 4, std::nullopt);
    renderer->requestPointerRedraw();
    renderer->setFilterBlend(1, 1, false);  // latest sample dropped on hide: nothing to redraw
    // Gives the pointer redraw, which may be delayed by up to a refresh interval, ample time to
    // fall due before the count is checked.
    system.advance(100ms);
    settle();
    EXPECT_EQ(count(Metric::cachedSubmitted), before);
    EXPECT_TRUE(api().waitingForFreshFrame());
}

TEST_F(RendererTest, AWrongSizedFrameReportsInvalidGeometryOnce) {
    start();
    int calls = 0;
    renderer->setOnInvalidGeometry([&] { ++calls; });
    // One frame is wrong in width and the next in height. Both are refused, but the callback fires
    // once for the two, and both GPU slots are free afterwards.
    deliver(frame(10, std::nullopt, kWidth + 2, kHeight));
    deliver(frame(11, std::nullopt, kWidth, kHeight + 2));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(count(Metric::freshSubmitted), 0);
    EXPECT_EQ(api().freeSlots(), 2);
}

TEST_F(RendererTest, CachedRedrawsArePacedToTheAnimationIntervalWhileFreshFramesAreNot) {
    auto c = configuration(retro(RetroFilter::colourCRT, {{RetroControl::persistence, 0.5}}));
    c.refreshRate = 120;  // a pointer redraw may follow 8.3 ms after a draw
    start(c);
    // The timer depends on this frame: persistence alone starts it after a picture has been drawn,
    // and the pacing tested here uses the timer's interval.
    deliver(frame(100));
    ASSERT_TRUE(api().hasTimer());
    EXPECT_DOUBLE_EQ(api().animationInterval(), 1.0 / 60);
    const auto cached = count(Metric::cachedSubmitted);
    system.advance(10ms);
    renderer->requestPointerRedraw();  // 10 ms < 0.96 x 16.7 ms: paced out
    settle();
    EXPECT_EQ(count(Metric::cachedSubmitted), cached);
    renderer->enqueueSample(frame(101));  // a fresh frame at the same moment is drawn
    settle();
    EXPECT_EQ(count(Metric::freshSubmitted), 2);
}

TEST_F(RendererTest, AThirdFrameWaitsForASlotAndACachedRedrawDoesNotDisplaceIt) {
    start();
    {
        // Holds up the command queue so that submitted frames stay in flight. Frames 1 and 2 take
        // the two slots and keep them until this block ends, which forces the third to be
        // deferred.
        GpuHold hold(api().commandQueue());
        renderer->enqueueSample(frame(1));
        system.runUntilIdle();
        renderer->enqueueSample(frame(2));
        system.runUntilIdle();
        auto third = frame(3);
        renderer->enqueueSample(third);
        system.runUntilIdle();
        EXPECT_EQ(count(Metric::inFlightBusy), 1);
        // Marks the deferred draw as a fresh one. If the cached redraw requested next took its
        // place, this flag would turn true and frame 3 would be lost.
        EXPECT_EQ(api().deferredCached(), false);
        renderer->setFilterBlend(1, 1, true);  // a cached redraw of the latest frame
        system.runUntilIdle();
        EXPECT_EQ(api().deferredSample(), third);
        EXPECT_EQ(api().deferredCached(), false);
    }
    settle();
    // Drawn once a slot freed: the cached redraw had flushed it once already.
    EXPECT_EQ(count(Metric::deferredDraws), 2);
    EXPECT_EQ(count(Metric::freshSubmitted), 3);
    EXPECT_EQ(api().freeSlots(), 2);
}

TEST_F(RendererTest, ANewerSampleArrivingDuringTheDrawableWaitIsDrawnInstead) {
    start();
    auto newer = frame(222);
    // Enqueues the newer sample while the renderer is in the middle of asking for a drawable for
    // frame 111. The renderer has to look for a newer sample after that wait, and then draws 222
    // into the drawable it already has: one submission, with 222 as the latest sample.
    layer->onNextDrawable = [&] {
        layer->onNextDrawable = nullptr;
        renderer->enqueueSample(newer);
    };
    deliver(frame(111));
    EXPECT_EQ(count(Metric::supersededDuringDrawableWait), 1);
    EXPECT_EQ(api().latestSample(), newer);
    EXPECT_EQ(count(Metric::freshSubmitted), 1);
    EXPECT_EQ(renderer->probeData().frameChanges.complete, 1);  // the drain found the mailbox empty
}

struct AbortCase {
    const char* name;
    // Brings about one reason to give up. It runs after start, so construction succeeds and the
    // frame delivered next is the one affected.
    std::function<void(testing_support::RendererFixture&)> arrange;
    Metric counted;
};

struct RenderAbortTest : testing_support::RendererFixture, ::testing::WithParamInterface<AbortCase> {};

// A draw given up halfway must leave no trace: the slot goes back and the health record keeps no
// open request. With two slots, a leak on any of these paths would stop drawing after two such
// frames.
TEST_P(RenderAbortTest, ReturnsTheGpuSlot) {
    start();
    GetParam().arrange(*this);
    deliver(frame(77));
    EXPECT_EQ(count(GetParam().counted), 1);
    EXPECT_EQ(count(Metric::freshSubmitted), 0);
    EXPECT_EQ(api().freeSlots(), 2);
    EXPECT_TRUE(RenderHealth::TestApi(*renderer->health()).stamps().requests.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderAbortTest,
    ::testing::Values(AbortCase{"noDrawable", [](auto& f) { f.layer->withhold = 1; }, Metric::drawableUnavailable},
                      AbortCase{"noCommandBuffer", [](auto& f) { f.device->failures().noCommandBuffer = true; },
                                Metric::commandUnavailable},
                      AbortCase{"newerSampleBeforeTheGate",
                                [](auto& f) {
                                    // The hook set below runs after this function has returned, so
                                    // it carries its own pointer to the fixture and a copy of the
                                    // time.
                                    auto* fixture = &f;
                                    f.renderer->setPresentationVisible(false, 1, std::nullopt);
                                    const platform::HostTime now = f.hostNow();
                                    f.renderer->setPresentationVisible(
                                        true, 2, OverlayResumeGate{now - platform::Seconds(1), now - platform::Seconds(0.5)});
                                    f.system.runUntilIdle();
                                    f.layer->onNextDrawable = [fixture, now] {
                                        fixture->layer->onNextDrawable = nullptr;
                                        // The sample displayed at now - 0.9 s arrives during the
                                        // drawable wait but is older than readyAt at now - 0.5 s.
                                        // The renderer has already let frame 77 through, so it
                                        // must apply the gate again to the sample that replaces
                                        // it.
                                        fixture->renderer->enqueueSample(fixture->frame(78, now - platform::Seconds(0.9)));
                                    };
                                },
                                Metric::resumeFrameSkipped}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RendererTest, MissingDrawablesStampTheHealthRecordUntilOneArrives) {
    start();
    // The next two requests for a drawable come back empty, the third succeeds.
    layer->withhold = 2;
    deliver(frame(1));
    auto stamps = RenderHealth::TestApi(*renderer->health()).stamps();
    ASSERT_TRUE(stamps.unavailableSince);
    const platform::HostTime since = *stamps.unavailableSince;
    system.advance(1s);
    deliver(frame(2));
    // The stamp keeps the time of the first miss. If each miss renewed it, a long outage would
    // look like a recent one. The 1 s advance makes the two times differ.
    EXPECT_EQ(RenderHealth::TestApi(*renderer->health()).stamps().unavailableSince, since);
    deliver(frame(3));
    // Fetched again because the earlier stamps are a snapshot. The arriving drawable clears the
    // stamp, and the two misses add nothing to the submitted or presented counts.
    stamps = RenderHealth::TestApi(*renderer->health()).stamps();
    EXPECT_FALSE(stamps.unavailableSince);
    EXPECT_EQ(stamps.presentation.submitted, 1u);
    EXPECT_EQ(stamps.presentation.presented, 1u);
    EXPECT_TRUE(stamps.presentedOnce);
    EXPECT_TRUE(stamps.gpu.empty());
    EXPECT_TRUE(stamps.completedAt);
    EXPECT_TRUE(stamps.lastCaptureFrame);
}

// Late calls after stop must be harmless, as samples and pointer moves can still be under way. The
// health record must not report a stall even 100 s later, since silence is expected then, and the
// probe sample is let go.
TEST_F(RendererTest, AfterStopLateSamplesAndRedrawsDoNothing) {
    start();
    deliver(frame(1));
    renderer->stop();
    settle();
    deliver(frame(2));
    renderer->requestPointerRedraw();
    renderer->setFilterBlend(0.5, 1, false);
    system.advance(100ms);
    settle();
    EXPECT_EQ(count(Metric::freshSubmitted), 1);
    EXPECT_EQ(count(Metric::cachedSubmitted), 0);
    EXPECT_EQ(renderer->health()->stallDescription(hostNow() + platform::Seconds(100)), std::nullopt);
    EXPECT_FALSE(renderer->probeData().contentProbeSample);
}

// ---- completion and timed redraws ----

TEST_F(RendererTest, AGpuErrorIsLoggedMarksTheRecordFailedAndPublishesNothing) {
    start();
    int firstFrames = 0;
    renderer->setOnFirstFrame([&](int) { ++firstFrames; });
    // The frame is still submitted and completes, so completed rises together with gpuError; the
    // error shows up in the finished command buffer. The first-frame callback has to stay silent
    // because no good picture exists.
    device->failures().commandBufferError = true;
    deliver(frame(5));
    EXPECT_EQ(count(Metric::gpuError), 1);
    EXPECT_EQ(count(Metric::completed), 1);
    EXPECT_EQ(firstFrames, 0);
    EXPECT_NE(log().find("GPU command failed: Command buffer execution failed"), std::string::npos);
    EXPECT_EQ(renderer->health()->stallDescription(hostNow()), "GPU failure");
    device->failures().commandBufferError = false;
    deliver(frame(6));
    EXPECT_EQ(firstFrames, 1);
    // The failure sticks: a later good frame delivers the first-frame callback but does not clear
    // the health record.
    EXPECT_EQ(renderer->health()->stallDescription(hostNow()), "GPU failure");
}

TEST_F(RendererTest, FirstFrameOncePerGenerationAndNoneForAFrameCompletingAfterAHide) {
    start();
    std::vector<int> generations;
    int presentations = 0;
    renderer->setOnFirstFrame([&](int g) { generations.push_back(g); });
    renderer->setOnFirstPresentation([&] { ++presentations; });
    deliver(frame(1));
    deliver(frame(2));
    EXPECT_EQ(generations, std::vector<int>{0});
    {
        // Frame 3 is submitted in generation 2 and held on the GPU while the overlay hides under
        // generation 3. It completes when the block ends, too late to count as a first frame, so
        // the list still holds just 0.
        GpuHold hold(api().commandQueue());
        renderer->setPresentationVisible(false, 1, std::nullopt);
        renderer->setPresentationVisible(true, 2, std::nullopt);
        system.runUntilIdle();
        renderer->enqueueSample(frame(3));
        system.runUntilIdle();
        renderer->setPresentationVisible(false, 3, std::nullopt);
        system.runUntilIdle();
    }
    settle();
    EXPECT_EQ(generations, std::vector<int>{0});
    renderer->setPresentationVisible(true, 4, std::nullopt);
    system.runUntilIdle();
    deliver(frame(4));
    EXPECT_EQ(generations, (std::vector<int>{0, 4}));
    // First presentation is reported once for the renderer's lifetime, unlike the first frame,
    // which is reported for generation 0 and again for 4.
    EXPECT_EQ(presentations, 1);
    EXPECT_NE(log().find("first frame 64x36 expected=64x36"), std::string::npos);
    // Searches again from one character after the first hit, so finding nothing proves the log
    // line was written once, despite two first-frame callbacks.
    EXPECT_EQ(log().find("first frame", log().find("first frame") + 1), std::string::npos);
}

TEST_F(RendererTest, DiscardedDrawablesAreOnlyCounted) {
    start();
    // The layer accepts the drawable but never shows it. Submission succeeds, so this must not
    // pass for a presentation in either the metrics or the health record.
    layer->discard = true;
    deliver(frame(1));
    EXPECT_EQ(count(Metric::discardedDrawable), 1);
    EXPECT_EQ(count(Metric::presented), 0);
    EXPECT_EQ(RenderHealth::TestApi(*renderer->health()).stamps().presentation.presented, 0u);
}

struct TimerCase {
    const char* name;
    double refreshRate;
    std::map<RetroControl, double> controls;
    double interval;
};

struct AnimationTimerTest : testing_support::RendererFixture, ::testing::WithParamInterface<TimerCase> {};

// The frame is delivered before the timer is checked, since persistence needs a drawn picture to
// fade from.
TEST_P(AnimationTimerTest, RunsAtTheIntervalOfWhatMoves) {
    auto c = configuration(retro(RetroFilter::colourCRT, GetParam().controls));
    c.refreshRate = GetParam().refreshRate;
    start(c);
    deliver(frame(100));
    ASSERT_TRUE(api().hasTimer());
    EXPECT_DOUBLE_EQ(api().animationInterval(), GetParam().interval);
}

// Flicker follows the refresh rate within 24 to 240 per second: 120 stays, 360 is cut to 240, 20
// is raised to 24. Noise runs at 30 even on a 120 Hz display. With persistence added, which runs
// at 60, the faster of the two sets the interval.
INSTANTIATE_TEST_SUITE_P(Cases, AnimationTimerTest,
                         ::testing::Values(TimerCase{"flicker120", 120, {{RetroControl::flicker, 0.5}}, 1.0 / 120},
                                           TimerCase{"flicker360", 360, {{RetroControl::flicker, 0.5}}, 1.0 / 240},
                                           TimerCase{"flicker20", 20, {{RetroControl::flicker, 0.5}}, 1.0 / 24},
                                           TimerCase{"noise", 120, {{RetroControl::noise, 0.5}}, 1.0 / 30},
                                           TimerCase{"noisePersistence", 120,
                                                     {{RetroControl::noise, 0.5}, {RetroControl::persistence, 0.5}}, 1.0 / 60}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RendererTest, PersistenceKeepsTheTimerOnlyWhileTheAfterglowDecays) {
    start(retro(RetroFilter::colourCRT, {{RetroControl::persistence, 0.25}}));
    EXPECT_FALSE(api().hasTimer());
    deliver(frame(100));
    ASSERT_TRUE(api().hasTimer());
    EXPECT_DOUBLE_EQ(api().animationInterval(), 1.0 / 60);
    // The afterglow is followed for 14 half-lives, by which time it is down to 1/16384 of its
    // start, far less than one step of an 8-bit channel.
    const double fadeWindow = 14 * PhosphorPersistence::halfLife(0.25);
    // Stops about 0.1 s before the window closes, when the timer must still be running. The 12
    // further ticks last 0.2 s and so end about 0.1 s after it, when the timer must be gone. The
    // redraws along the way must not restart the window, or the timer would never stop.
    const int ticks = static_cast<int>((fadeWindow - 0.1) * 60);
    for (int i = 0; i < ticks; ++i) {
        system.advance(platform::Seconds(1.0 / 60));
        settle();
    }
    EXPECT_TRUE(api().hasTimer());
    // Loose on purpose: it shows that the ticks really draw without fixing how many of them pacing
    // lets through.
    EXPECT_GT(count(Metric::cachedSubmitted), ticks / 2);
    for (int i = 0; i < 12; ++i) {
        system.advance(platform::Seconds(1.0 / 60));
        settle();
    }
    EXPECT_FALSE(api().hasTimer());
}

// The moves come 2 ms and 7 ms after the fresh draw and are held back. By 17 ms one redraw has
// covered both. The last request then shows that a new redraw can be scheduled once the earlier
// one has fired.
TEST_F(RendererTest, PointerMovesWithinOneRefreshIntervalProduceOneRedrawAtItsEnd) {
    start();
    deliver(frame(100));
    system.advance(2ms);
    renderer->requestPointerRedraw();
    system.runUntilIdle();
    system.advance(5ms);
    renderer->requestPointerRedraw();
    system.runUntilIdle();
    EXPECT_EQ(count(Metric::cachedSubmitted), 0);
    system.advance(10ms);
    settle();
    EXPECT_EQ(count(Metric::cachedSubmitted), 1);
    renderer->requestPointerRedraw();
    system.advance(50ms);
    settle();
    EXPECT_EQ(count(Metric::cachedSubmitted), 2);
}

// Checks the grade on a gradient and saves source and result as pictures for viewing. The drawable
// and the expected size are set to 160 x 90 so that the larger picture passes the geometry check.
TEST_F(RendererTest, TheGradedOverlayIsKeptAsAPicture) {
    DisplayAdjustment a;
    a.saturationIndex = 3;
    auto c = configuration(a);
    c.expectedPixelSize = {160, 90};
    layer->setDrawableSize({160, 90});
    start(c);
    auto image = gpu::PixelBuffer::make(160, 90);
    image->setAttachment(gpu::PixelBufferAttachment::colourSpace, gpu::ColourSpace::sRGB());
    for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 160; ++x) {
            std::uint8_t* p = image->baseAddress() + image->bytesPerRow() * y + 4 * x;
            p[0] = static_cast<std::uint8_t>(60 + y);   // blue down
            p[1] = static_cast<std::uint8_t>(90);
            p[2] = static_cast<std::uint8_t>(x * 255 / 159);  // red across
            p[3] = 255;
        }
    deliver(withImage(image));
    ASSERT_TRUE(layer->last);
    // These images wrap existing pixel memory and do not own it, hence copy() before saving.
    // ARGB32 matches the blue, green, red, alpha byte order written above on a little-endian
    // machine.
    QImage source(image->baseAddress(), 160, 90, int(image->bytesPerRow()), QImage::Format_ARGB32);
    QImage drawn(layer->last->row(0), 160, 90, int(layer->last->bytesPerRow()), QImage::Format_ARGB32);
    platform::testing::saveArtifact(source.copy(), "capture", "renderer-source");
    platform::testing::saveArtifact(drawn.copy(), "capture", "renderer-graded");
    // More saturation: the red end grows redder, the grey-green start loses red.
    const std::uint8_t* end = layer->last->row(45) + 4 * 159;
    const std::uint8_t* sourceEnd = image->baseAddress() + image->bytesPerRow() * 45 + 4 * 159;
    // The source pixel at the right end of row 45 has red 255, green 90 and blue 105. Red is
    // already at its limit and can only stay there, so the visible effect is green falling below
    // 90.
    EXPECT_GE(end[2], sourceEnd[2]);
    EXPECT_LT(end[1], sourceEnd[1]);
}

// Drawables that keep their pixels are written only where the picture
// changed since they were drawn, and whole again after a frame drawn the
// imaging way: every presented picture equals the plain native pass's.
TEST_F(RendererTest, KeptDrawablesShowThePlainPassPictureAcrossAnImagingFrame) {
    constexpr int kW = 320, kH = 192;  // 5 x 3 tiles
    DisplayAdjustment a = colourOnly();
    a.colourWheels = {{0.3, 0.2}, {-0.2, 0.4}, {0.1, -0.3}, {0.5, 0.2}, {-0.4, -0.1}};
    auto c = configuration(a);
    c.nativeSize = c.expectedPixelSize = {kW, kH};
    layer->setDrawableSize({kW, kH});
    // Set before start so that drawables keep their earlier content from the first frame on;
    // otherwise partial writing would have nothing to build on.
    layer->keepsPixels = true;
    start(c);
    // A desktop with a square that moves one tile a frame.
    auto picture = [](int square) {
        auto image = gpu::PixelBuffer::make(kW, kH);
        image->setAttachment(gpu::PixelBufferAttachment::colourSpace, gpu::ColourSpace::sRGB());
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                std::uint8_t* p = image->baseAddress() + image->bytesPerRow() * y + 4 * x;
                // The square fills one 64-pixel tile of the middle row and returns to the first
                // column after five steps. A drawable may be several frames old: one last drawn at
                // step 0 and used again at step 2 needs tiles 0 and 2 rewritten, while comparing
                // with step 1 alone would give tiles 1 and 2 and leave the old square in tile 0.
                const bool inside = x / 64 == square % 5 && y / 64 == 1;
                p[0] = static_cast<std::uint8_t>(inside ? 240 : 40 + y);
                p[1] = static_cast<std::uint8_t>(inside ? 30 : 90 + x % 97);
                p[2] = static_cast<std::uint8_t>(x * 255 / (kW - 1));
                p[3] = 255;
            }
        return image;
    };
    // A second pass, separate from the renderer's and with its own queue, supplies the reference.
    // It is prepared from the renderer's effective adjustment, so a difference in the result comes
    // from how the picture was written and not from the settings.
    auto pass = NativeColourPass::make(device, gpu::TextureCache::create(device));
    ASSERT_TRUE(pass.ok());
    const DisplayAdjustment effective = SaturationFrameRenderer::effectiveAdjustment(a);
    const ColourGrade::Prepared grade = ColourGrade::prepare(effective);
    auto prepared = (*pass)->prepare(effective, grade.arguments, grade.custom.arguments);
    ASSERT_TRUE(prepared);
    auto queue = device->makeCommandQueue();
    // Draws the whole picture into a new texture, waits for the GPU, and compares it with the
    // layer's last picture. The match is exact to the byte, and covers just the 4 * kW visible
    // bytes of a row.
    auto shownAsThePlainPass = [&](const std::shared_ptr<gpu::PixelBuffer>& image) {
        auto want = device->makeTexture({gpu::PixelFormat::bgra8Unorm, kW, kH, gpu::TextureUsage::shaderWrite});
        auto buffer = queue->makeCommandBuffer();
        if (!(*pass)->encode(image, want, *prepared, gpu::ColourSpace::deviceRGB(), buffer)) return false;
        buffer->commit();
        buffer->waitUntilCompleted();
        for (int y = 0; y < kH; ++y)
            if (std::memcmp(layer->last->row(y), want->row(y), 4 * kW) != 0) return false;
        return true;
    };
    for (int step = 0; step < 10; ++step) {
        SCOPED_TRACE(::testing::Message() << "step " << step);
        auto image = picture(step);
        // Comes in the middle of the run, when drawables with kept pixels are already in use.
        // After the imaging draw the renderer must not take that drawable's content for a native
        // picture.
        if (step == 5) {
            // A fade through the imaging path draws the last picture into the next drawable.
            renderer->setFilterBlend(1, 1, true);
            settle();
            EXPECT_EQ(renderer->probeData().reportedColourBackend, kCoreImageBackend);
            renderer->setFilterBlend(1, 1, false);
            settle();
            // Frame 5 has not been delivered yet, so the redraw still shows the picture of step 4.
            EXPECT_TRUE(shownAsThePlainPass(picture(step - 1)));
        }
        deliver(withImage(image));
        EXPECT_EQ(renderer->probeData().reportedColourBackend, kNativeMetalBackend);
        EXPECT_TRUE(shownAsThePlainPass(image));
    }
    QImage drawn(layer->last->row(0), kW, kH, int(layer->last->bytesPerRow()), QImage::Format_ARGB32);
    platform::testing::saveArtifact(drawn.copy(), "capture", "renderer-kept-drawables");
}

// ---- teardown ----

// At exit the System can go while a frame is still on the GPU: its completion
// and presentation then come on the GPU's thread after the System, its clock
// and the renderer are gone, and must touch only what they hold.
TEST(RendererTeardown, AFrameCompletingAfterTheSystemAndTheRendererAreGoneTouchesNothingOfThem) {
    platform::testing::VirtualClock layerClock;  // the fake layer's own: it outlives the System
    auto device = gpu::Device::create({"renderer teardown test", 1});
    // Layer, device, hold, queue and health record are declared outside the inner block because
    // they have to outlive the system and the renderer. The test does without the fixture for the
    // same reason: it needs control over the order of destruction.
    auto layer = std::make_shared<testing_support::FakeMetalLayer>(device, layerClock, platform::Size{kWidth, kHeight});
    std::optional<GpuHold> hold;
    std::shared_ptr<gpu::CommandQueue> queue;
    std::shared_ptr<RenderHealth> health;
    {
        auto system = std::make_unique<platform::testing::TestSystem>();
        auto cpu = std::make_unique<CaptureCPUSettings>(*system->defaults("renderer.teardown.tests"), system->notificationCenter());
        SaturationFrameRenderer::Configuration c;
        c.device = device;
        c.metalLayer = layer;
        c.nativeSize = c.expectedPixelSize = {kWidth, kHeight};
        c.logicalSize = {kWidth / 2.0, kHeight / 2.0};
        // Passed as a plain pointer, so the settings have to stay alive as long as the renderer;
        // the resets at the end of the block follow that order.
        c.cpuSettings = cpu.get();
        auto made = SaturationFrameRenderer::make(*system, c);
        ASSERT_TRUE(made.ok()) << made.error().message;
        auto renderer = std::move(made).value();
        health = renderer->health();
        // Lets the work queued by construction finish before the queue is held, so that the frame
        // below is the one thing waiting behind the hold.
        system->runUntilIdle();
        queue = SaturationFrameRenderer::TestApi(*renderer).commandQueue();
        hold.emplace(queue);
        auto image = gpu::PixelBuffer::make(kWidth, kHeight);
        image->setAttachment(gpu::PixelBufferAttachment::colourSpace, gpu::ColourSpace::sRGB());
        auto sample = std::make_shared<platform::capture::SampleBuffer>();
        sample->imageBuffer = image;
        sample->status = 0;
        // Samples carry display times in Mach ticks, so the virtual clock's reading is converted
        // to look like a real capture time.
        sample->displayTime = MachClock{}.ticks(system->clock().hostReading());
        renderer->enqueueSample(sample);
        system->runUntilIdle();
        ASSERT_EQ(layer->presents.load(), 1) << "the frame is committed behind the hold";
        // An orderly shutdown with the frame still on the GPU: stop, run what the loop still
        // holds, then destroy the renderer, the settings and, at the end of the block, the system.
        renderer->stop();
        system->runUntilIdle();
        renderer.reset();
        cpu.reset();
    }
    // From here the frame can complete. Its handlers run with no renderer, loop or system clock
    // left, so anything they use must be owned by them or by the objects kept outside the block.
    hold->release();
    // No loop is left to run: the frame's handlers run on the GPU's thread,
    // before a marker committed behind it completes.
    auto marker = queue->makeCommandBuffer();
    marker->commit();
    // Waiting for the marker also waits for the frame, as buffers on one queue complete in the
    // order they were committed. Without it the checks below would race with the GPU's thread.
    marker->waitUntilCompleted();
    EXPECT_EQ(layer->finished.load(), 1);
    // No command buffer may be left in flight, and the frame's entry in the health record must be
    // closed even though the renderer that opened it is gone.
    EXPECT_EQ(device->buffersInFlight(), 0u);
    EXPECT_TRUE(RenderHealth::TestApi(*health).stamps().gpu.empty()) << "the completion reached the health record";
}

}  // namespace
}  // namespace vistrel
