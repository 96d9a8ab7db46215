/*
 * Tests a simulated screen capture service through its client interface and, for monitor and
 * screenshot pictures, through raw protocol events. A test puts fake windows into a World, starts
 * a stream, moves virtual time on and then reads what the stream's output and delegate recorded.
 * Nothing waits on real time: samples and completions arrive while the TestSystem runs, so a check
 * must come after an advance or a run until idle. Admin requests go straight to the world and
 * change permissions, displays, the pointer, gamma tables and per-display faults behind the
 * client's back. Pixel checks compare delivered buffers with known window colours, with an
 * independently composed reference or with the picture before.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <unistd.h>

#include "platform/capture/ScreenCapture.h"
#include "platform/core/Dispatch.h"
#include "platform/core/SharedMemory.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/sim/CaptureWorld.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/Compositor.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/sim/tests/FakeSurfaces.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace platform::sim {
namespace {

using namespace capture;
using fakes::Bgra;
using fakes::pixelAt;
using fakes::solid;
using fakes::kBlack, fakes::kBlue, fakes::kGreen, fakes::kRed, fakes::kWhite;

// What an output saw of one sample (the buffer itself only when it keeps them).
struct Seen {
    // Empty when the sample carried no status. Otherwise it is the raw number, so checks cast a
    // FrameStatus to int64 before comparing.
    std::optional<std::int64_t> status;
    HostTime at{};               // virtual host time of arrival
    // Converted from the sample's nanoseconds. A sample without a display time gives -1, which
    // cannot be mistaken for a refresh time.
    double displayTime = 0;      // seconds
    // Both stay 0 when the sample had no image buffer. Recorder::pictures() relies on that to tell
    // pictures from idle, blank or suspended samples.
    int width = 0, height = 0;
    Bgra centre;
    std::optional<Rect> screenRect;
    // Holding this keeps one of the stream's few buffers in use, so a test that wants further
    // pictures must reset it.
    std::shared_ptr<gpu::PixelBuffer> kept;
    std::string queue;           // the queue it ran on
    // Empty means the sample told nothing about changes, which is different from an empty list of
    // rectangles.
    std::optional<std::vector<Rect>> dirty;
};

// Notes the facts of each sample in arrival order while the callback runs. Without the keeps flag
// it drops the buffer when the callback returns, so the stream can use it again; with the flag the
// test decides when each buffer goes back.
class Recorder final : public StreamOutput {
public:
    Recorder(platform::testing::TestSystem& system, bool keeps) : system_(system), keeps_(keeps) {}
    void didOutputSampleBuffer(Stream&, const SampleBuffer& sample, OutputType) override {
        Seen s;
        s.status = sample.status;
        s.at = system_.clock().hostReading();
        s.displayTime = sample.displayTime ? *sample.displayTime / 1e9 : -1;
        s.screenRect = sample.screenRect;
        s.queue = system_.loop().currentLabel();
        s.dirty = sample.dirtyRects;
        if (sample.imageBuffer) {
            s.width = sample.imageBuffer->width();
            s.height = sample.imageBuffer->height();
            // Integer division picks the pixel just right of and below the middle: a 64 by 40
            // picture is read at (32, 20). That one pixel is enough for the tests that fill the
            // whole display with one colour.
            s.centre = pixelAt(*sample.imageBuffer, s.width / 2, s.height / 2);
            if (keeps_) s.kept = sample.imageBuffer;
        }
        seen.push_back(s);
    }
    std::vector<Seen> seen;
    // Returns copies, and a copy's kept pointer holds the buffer too. To give a buffer back, reset
    // the entry in seen itself, and let no returned vector live on past that point.
    std::vector<Seen> pictures() const {
        std::vector<Seen> out;
        for (const Seen& s : seen)
            if (s.width) out.push_back(s);
        return out;
    }
    std::size_t count(FrameStatus status) const {
        return std::size_t(std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.status == std::int64_t(status); }));
    }

private:
    platform::testing::TestSystem& system_;
    bool keeps_;
};

// Collects the errors with which a stream ended by itself. Tests check the number as well as the
// code, so an ending reported twice fails.
class Ends final : public StreamDelegate {
public:
    void streamDidStopWithError(Stream&, const Error& error) override { errors.push_back(error); }
    std::vector<Error> errors;
};

// Shared ground of the tests: one simulated world, one client installed in the test system, and
// helpers that turn asynchronous calls into plain return values by running the loop. Its members
// are public because the knob checks are free lambdas that are handed the fixture.
class Capture : public ::testing::Test {
public:
    // The tests lean on the default scenario's layout: display 1 is 64 by 40 points at the origin,
    // 1x and 60 Hz, with a blue desktop; display 2 is 32 by 20 points at (64, 0), 2x and 30 Hz,
    // with a green one. Changing that scenario shifts most of the numbers below.
    explicit Capture(const char* scenario = fakes::kSmallDisplays) : world(scenario) {}
    void SetUp() override {
        app = world.connect(system, "Vistrel");
        app->install(system);
    }

    ScreenCapture& capture() { return system.get<ScreenCapture>(); }
    Json admin(const Json& request) { return world.admin(request); }

    // Asks for the listing and runs the loop until the answer is in. A refusal or a missing answer
    // is a non-fatal failure and gives empty content, so the caller carries on with no displays
    // and no windows.
    ShareableContent content() {
        std::optional<Result<ShareableContent>> result;
        capture().getShareableContent({}, [&](Result<ShareableContent> r) { result = std::move(r); });
        system.runUntilIdle();
        EXPECT_TRUE(result && result->ok()) << (result && !result->ok() ? result->error().message : "no answer");
        return result && result->ok() ? result->value() : ShareableContent{};
    }
    // Fetches a fresh listing on each call, so it needs the screen recording permission at that
    // moment. Tests that take the permission away must build their filters before.
    ShareableDisplay display(DisplayID id) {
        // Naming the member directly in the range keeps the temporary content alive for the whole
        // loop; the match is returned as a copy, so nothing points into it afterwards.
        for (const ShareableDisplay& d : content().displays)
            if (d.displayID == id) return d;
        ADD_FAILURE() << "display " << id << " is not shareable";
        return {};
    }
    // Looks the window up the same way as display(). A window that shares nothing, or one still
    // inside the listing delay, is not found and counts as a failure.
    ShareableWindow window(std::uint64_t number) {
        for (const ShareableWindow& w : content().windows)
            if (w.windowID == number) return w;
        ADD_FAILURE() << "window " << number << " is not shareable";
        return {};
    }

    // Keeps the stream, its output and its delegate together for as long as the test looks at
    // them.
    struct Running {
        std::shared_ptr<Stream> stream;
        std::shared_ptr<Recorder> recorder;
        std::shared_ptr<Ends> ends;
    };
    // The first display's own pixels, three buffers deep.
    static StreamConfiguration nativeStream() {
        StreamConfiguration configuration;
        configuration.width = 64;
        configuration.height = 40;
        configuration.queueDepth = 3;
        return configuration;
    }
    // The output is added before the start, so the very first sample is recorded as well. Since
    // finish() runs the loop until idle, the recorder may already hold a picture when this
    // returns, before the test has advanced the clock.
    Running start(const ContentFilter& filter, StreamConfiguration configuration = {}, bool keeps = false) {
        Running r;
        r.recorder = std::make_shared<Recorder>(system, keeps);
        r.ends = std::make_shared<Ends>();
        r.stream = capture().makeStream(filter, configuration, r.ends);
        EXPECT_TRUE(r.stream->addStreamOutput(r.recorder, OutputType::screen, samples).ok());
        EXPECT_TRUE(finish([&](auto done) { r.stream->startCapture(done); }).ok());
        return r;
    }
    // Runs an asynchronous call and returns what its completion got.
    Status finish(const std::function<void(std::function<void(Status)>)>& call) {
        // Stays empty until the completion runs. If the loop goes idle without one, the caller
        // gets a "no completion" error, so a lost completion shows up as a failed check and not as
        // a hang.
        std::optional<Status> status;
        call([&](Status s) { status = s; });
        system.runUntilIdle();
        return status.value_or(Status(Error("no completion")));
    }

    // The order of the members matters: windows is built from world, so world must come first, and
    // because destruction runs the other way the system outlives everything below it.
    platform::testing::TestSystem system;
    World world;
    fakes::FakeSurfaces windows{world};
    std::shared_ptr<InProcessClient> app;
    // The queue's label is checked in the frame tests, to show that outputs run on the queue they
    // were added with.
    std::shared_ptr<DispatchQueue> samples = system.makeQueue("test.samples");
};

TEST_F(Capture, ShareableContentListsDisplaysWindowsAndTheirApplications) {
    auto shown = windows.add(Rect(10, 10, 8, 8), solid(8, 8, kWhite));
    auto hidden = windows.add(Rect(70, 5, 8, 8), solid(8, 8, kWhite));
    // This window lies on display 2 and must be missing from the listing, which is why exactly one
    // window is expected below.
    windows.change(hidden, [](CompositeSurface& s) { s.sharingNone = true; });
    windows.change(shown, [](CompositeSurface& s) {
        s.title = "Notes";
        s.ownerBundleIdentifier = "com.example.other";
    });
    ShareableContent c = content();
    ASSERT_EQ(c.displays.size(), 3u);
    EXPECT_EQ(c.displays[1].displayID, 2u);
    // Frames are in points: display 2 starts where the 64 points of display 1 end, and its 32 by
    // 20 points at scale 2 are 64 by 40 pixels.
    EXPECT_EQ(c.displays[1].frame, Rect(64, 0, 32, 20));
    EXPECT_EQ(c.displays[1].pointPixelScale, 2);
    ASSERT_EQ(c.windows.size(), 1u) << "sharing none is never shareable";
    EXPECT_EQ(c.windows[0].windowID, shown);
    EXPECT_EQ(c.windows[0].owningApplication->processID, 4242);
    EXPECT_EQ(c.windows[0].title, "Notes");
    EXPECT_EQ(c.windows[0].owningApplication->bundleIdentifier, "com.example.other");
    ASSERT_EQ(c.applications.size(), 1u);
    EXPECT_EQ(c.applications[0].applicationName, "Other");
    EXPECT_EQ(c.applications[0].bundleIdentifier, "com.example.other");

    // New windows are listed only after the delay; those there before at once.
    admin({{"op", "admin.capture-listing-delay"}, {"seconds", 1.0}});
    // Added after the delay was set to one second. At 600 ms it is still missing, and at 600 + 500
    // = 1100 ms it is listed; the older window stays listed throughout.
    auto late = windows.add(Rect(20, 20, 8, 8), solid(8, 8, kRed));
    EXPECT_EQ(content().windows.size(), 1u);
    system.advance(600ms);
    EXPECT_EQ(content().windows.size(), 1u);
    system.advance(500ms);
    ASSERT_EQ(content().windows.size(), 2u);
    EXPECT_EQ(content().windows[1].windowID, late);

    // With the permission gone the listing answers with an error, so the call is made by hand
    // here: content() would report the refusal as a test failure.
    admin({{"op", "admin.permission-set"}, {"name", "screen-recording"}, {"granted", false}});
    std::optional<Result<ShareableContent>> refused;
    capture().getShareableContent({}, [&](Result<ShareableContent> r) { refused = std::move(r); });
    system.runUntilIdle();
    ASSERT_TRUE(refused && !refused->ok());
    EXPECT_EQ(refused->error().code, std::int64_t(CaptureErrorCode::userDeclined));
}

// An unchanged display still produces a sample per refresh, but only the first one carries a
// picture. A stream's own minimum interval takes over where it is longer than the refresh.
TEST_F(Capture, FramesFollowTheRefreshRateAndAnUnchangedPictureGivesIdleFrames) {
    auto n = windows.add(Rect(0, 0, 64, 40), solid(64, 40, kWhite));
    Running a = start(ContentFilter::display(display(1)));
    // 100 ms hold six refreshes at 60 Hz. One picture is expected and at least four idle samples,
    // which leaves room for where the start falls between refreshes.
    system.advance(100ms);
    ASSERT_EQ(a.recorder->pictures().size(), 1u);
    Seen first = a.recorder->pictures()[0];
    EXPECT_EQ(first.status, std::int64_t(FrameStatus::complete));
    EXPECT_EQ(first.centre, kWhite);
    EXPECT_EQ(first.width, 64);
    EXPECT_EQ(first.queue, "test.samples") << "frames run on the sample-handler queue";
    EXPECT_EQ(first.screenRect, Rect(0, 0, 64, 40));
    EXPECT_GE(a.recorder->count(FrameStatus::idle), 4u);
    // Every frame is one refresh (1/60 s) after the one before.
    for (std::size_t i = 1; i < a.recorder->seen.size(); ++i)
        EXPECT_NEAR(a.recorder->seen[i].displayTime - a.recorder->seen[i - 1].displayTime, 1.0 / 60, 1e-6);

    windows.change(n, [](CompositeSurface& s) { s.content = solid(64, 40, kRed); });
    // 20 ms is longer than one refresh of 16.7 ms, so the change must have been picked up by then.
    system.advance(20ms);
    ASSERT_EQ(a.recorder->pictures().size(), 2u);
    EXPECT_EQ(a.recorder->pictures()[1].centre, kRed);

    // A 30 Hz display, and a minimum interval above its refresh.
    StreamConfiguration slow;
    slow.minimumFrameInterval = Seconds(0.25);
    Running b = start(ContentFilter::display(display(2)));
    Running c = start(ContentFilter::display(display(2)), slow);
    system.advance(1s);
    // Compares samples 1 and 2 and skips sample 0, which is taken at the start and need not lie on
    // a refresh. at() throws when fewer than three samples came, so a stalled stream fails here.
    auto gap = [](const Recorder& r) { return r.seen.at(2).displayTime - r.seen.at(1).displayTime; };
    EXPECT_NEAR(gap(*b.recorder), 1.0 / 30, 1e-6);
    EXPECT_NEAR(gap(*c.recorder), 0.25, 1e-6);
    // One second at an interval of 0.25 s gives four samples, or five when both ends count.
    EXPECT_GE(c.recorder->seen.size(), 4u);
    EXPECT_LE(c.recorder->seen.size(), 5u);
    EXPECT_EQ(b.recorder->pictures().at(0).width, 64) << "display b is 32 points at 2x";
}

// The queue depth is the number of buffers a stream may have out. Once the client holds them all,
// changes of the display are skipped, not stored up.
TEST_F(Capture, AClientHoldingAllItsBuffersGetsNoPictureUntilItReleasesOne) {
    auto n = windows.add(Rect(0, 0, 64, 40), solid(64, 40, kWhite));
    StreamConfiguration two;
    two.queueDepth = 2;
    Running a = start(ContentFilter::display(display(1)), two, /*keeps*/ true);
    // Goes up with each step, so each refresh has a new picture and the blue level tells which
    // step a picture shows.
    int shade = 0;
    auto animate = [&] {
        ++shade;
        windows.change(n, [&](CompositeSurface& s) { s.content = solid(64, 40, {std::uint8_t(shade), 0, 0}); });
        system.advance(Seconds(1.0 / 60));
    };
    for (int i = 0; i < 6; ++i) animate();
    ASSERT_EQ(a.recorder->pictures().size(), 2u) << "two buffers, both kept";
    Json streams = admin({{"op", "admin.capture-streams"}})["result"]["streams"];
    EXPECT_EQ(streams[0]["buffersHeld"], 2);
    // The counter proves that the stream wanted to deliver and had no buffer, rather than having
    // seen no change.
    EXPECT_GT(streams[0]["waitedForBuffers"].get<int>(), 0);

    // Reset in seen itself, because pictures() hands out copies and the recorder's own pointer
    // would go on holding the buffer.
    a.recorder->seen.front().kept.reset();  // the first buffer goes back
    system.runUntilIdle();
    animate();
    ASSERT_EQ(a.recorder->pictures().size(), 3u);
    // Six steps ran before the release and one after it, so shade is 7 and the third picture must
    // show 7, not one of the shades missed while no buffer was free.
    EXPECT_EQ(a.recorder->pictures()[2].centre.b, shade) << "the newest picture, not a queued one";
}

// Buffers come back and are drawn again only where the picture changed; every
// picture delivered must still be the whole picture of its moment, also after
// an update that shows another part of the display in the same buffers.
TEST_F(Capture, APictureRedrawnOnlyWhereItChangedIsTheWholePicture) {
    windows.add(Rect(4, 4, 30, 20), solid(30, 20, kWhite), 0, 0.6);
    auto moving = windows.add(Rect(0, 10, 9, 7), solid(9, 7, kRed));
    StreamConfiguration configuration = nativeStream();
    Running a = start(ContentFilter::display(display(1)), configuration, /*keeps*/ true);
    system.advance(100ms);
    // Giving the buffers back matters twice: the stream has three in all, and only a returned
    // buffer can be drawn again in part, which is what this test is about.
    for (Seen& seen : a.recorder->seen) seen.kept.reset();  // the first picture, before any move
    system.runUntilIdle();
    // Draws the expected picture from the scene into a new buffer at each step, so it cannot
    // inherit stale pixels the way a reused stream buffer could.
    Compositor reference{1};
    int compared = 0;
    for (int step = 0; step < 12; ++step) {
        if (step == 6) {
            configuration.sourceRect = Rect(8, 4, 64, 40);  // shifted, same pixels: nothing scales
            EXPECT_TRUE(finish([&](auto done) { a.stream->updateConfiguration(configuration, done); }).ok());
            // The update may already have delivered a picture with the window at its old place.
            // Compared with the scene after the move it would fail for no reason, so it is
            // dropped.
            for (Seen& seen : a.recorder->seen) seen.kept.reset();  // drawn before this step's move
            system.runUntilIdle();
        }
        // Runs from 2.5 at step 0 to 41 at step 11. Steps of 3.5 alternate half-pixel and
        // whole-pixel positions, so both kinds of window edge are redrawn and compared.
        windows.change(moving, [&](CompositeSurface& s) { s.frame.origin.x = 2.5 + 3.5 * step; });
        system.advance(Seconds(1.0 / 60));
        SceneSelection selection;
        selection.sharingNone = false;
        auto scene = snapshotScene(world, 1, selection);
        ASSERT_TRUE(scene);
        auto expected = gpu::PixelBuffer::make(64, 40);
        // Follows the current source rectangle, so from step 6 on the reference shows the shifted
        // part of the display too.
        reference.compose(*scene, *expected, {configuration.sourceRect, configuration.preservesAspectRatio});
        for (Seen& seen : a.recorder->seen) {
            // Passes over samples without a picture and those already compared and released in an
            // earlier step.
            if (!seen.kept) continue;
            for (int y = 0; y < 40; ++y)
                for (int x = 0; x < 64; ++x)
                    ASSERT_EQ(pixelAt(*seen.kept, x, y), pixelAt(*expected, x, y)) << "step " << step << " at " << x << "," << y;
            seen.kept.reset();  // the buffer goes back
            ++compared;
        }
        // Lets the returned buffers reach the service before the next step needs one.
        system.runUntilIdle();
    }
    // Without this the test would pass when no pictures came at all. Twelve steps should give
    // about one each; ten allows for pictures dropped around the update.
    EXPECT_GE(compared, 10);
}

// The small displays, a scenario window's moving picture on the first.
class CaptureAhead : public Capture {
public:
    // One 64 by 40 display at 1x and 60 Hz, with a window whose picture changes by itself. The
    // pointer stands at (500, -500), outside the display, so no cursor gets into the pictures
    // compared with the reference.
    CaptureAhead() : Capture(R"({
  "displays": [
    {"key": "a", "id": 1, "main": true, "origin": [0, 0],
     "modes": [{"id": 1, "width": 64, "height": 40, "pixelsWide": 64, "pixelsHigh": 40, "refreshRate": 60, "default": true}]}
  ],
  "desktop": {"displays": {"a": {"colour": [0, 0, 1]}}},
  "pointer": {"x": 500, "y": -500},
  "apps": [{"pid": 701, "bundleIdentifier": "com.example.player", "name": "Player",
            "windows": [{"title": "Moving", "frame": [20, 6, 40, 26], "fill": [0.8, 0.35, 0.2], "animated": true}]}]
})") {}
};

// Drawn a quarter refresh ahead, a picture goes at its refresh as drawn when
// the display still shows the same then (the moving picture at that refresh's
// step), and is drawn again where it differs when not (a window moved after
// the drawing ahead): either way each picture is the display's at its refresh.
TEST_F(CaptureAhead, APictureDrawnAheadIsTheDisplaysAtItsRefresh) {
    // Set before the stream starts, so the stream draws ahead from its beginning.
    setCaptureDrawsAhead(world, true);
    auto moving = windows.add(Rect(0, 10, 9, 7), solid(9, 7, kRed));
    StreamConfiguration configuration = nativeStream();
    Running a = start(ContentFilter::display(display(1)), configuration, /*keeps*/ true);
    // To the middle between two refreshes.
    const double now = secondsOf(system.clock().hostReading());
    // Goes to the middle of the next refresh interval. With now at 0.010 s, now * 60 is 0.6, its
    // floor 0 and the target 1.5 / 60 = 0.025 s. The extra 100 ms are exactly six refreshes, so
    // the half-way position stays. The wait is never negative, as the target lies at least half a
    // refresh ahead.
    system.advance(Seconds((std::floor(now * 60) + 1.5) / 60 - now) + 100ms);
    for (Seen& seen : a.recorder->seen) seen.kept.reset();
    system.runUntilIdle();
    // Reads the service's own count for the single stream. A field not there reads as 0; any other
    // number of streams gives -1.
    auto drawnAhead = [&] {
        Json streams = admin({{"op", "admin.capture-streams"}})["result"]["streams"];
        return streams.size() == 1 ? streams[0].value("drawnAhead", 0) : -1;
    };
    // Pictures drawn ahead while settling must not count, so the check at the end uses the
    // difference.
    const int before = drawnAhead();
    Compositor reference{1};
    int compared = 0;
    for (int step = 0; step < 12; ++step) {
        const bool afterDrawing = step % 2 == 1;  // past the drawing ahead, a quarter refresh before the refresh
        // Each step starts half-way between refreshes. Odd steps go to 0.5 + 0.375 = 0.875 of the
        // interval, past the drawing at 0.75, and only then move the window, so the picture drawn
        // ahead is out of date. Even steps move it at 0.5, before the drawing.
        if (afterDrawing) system.advance(Seconds(0.375 / 60));
        windows.change(moving, [&](CompositeSurface& s) { s.frame.origin.x = 2.5 + 3.5 * step; });
        // 0.375 + 0.625 makes one whole refresh, the same as in an even step, so each step ends
        // half-way again and holds one refresh.
        system.advance(Seconds((afterDrawing ? 0.625 : 1.0) / 60));
        SceneSelection selection;
        selection.sharingNone = false;
        auto scene = snapshotScene(world, 1, selection);  // half a refresh on: the same step
        ASSERT_TRUE(scene);
        auto expected = gpu::PixelBuffer::make(64, 40);
        reference.compose(*scene, *expected);
        for (Seen& seen : a.recorder->seen) {
            if (!seen.kept) continue;
            for (int y = 0; y < 40; ++y)
                for (int x = 0; x < 64; ++x)
                    ASSERT_EQ(pixelAt(*seen.kept, x, y), pixelAt(*expected, x, y)) << "step " << step << " at " << x << "," << y;
            // Being drawn early must not show in the delivery: the sample arrives at the time it
            // claims to show, not a quarter refresh before.
            EXPECT_NEAR(secondsOf(seen.at), seen.displayTime, 1e-6) << "sent at its refresh";
            seen.kept.reset();  // the buffer goes back
            ++compared;
        }
        system.runUntilIdle();
    }
    // Exact, not a lower bound: each of the twelve steps moves the window and must deliver one
    // picture.
    EXPECT_EQ(compared, 12);
    // Steps 0, 2, 4, 6, 8 and 10 could send the picture as drawn ahead. The six odd ones had to be
    // corrected at the refresh and are not counted.
    EXPECT_EQ(drawnAhead() - before, 6) << "the steps that moved the window before the drawing ahead";
}

// Dirty rectangles are a promise that everything outside them is unchanged. The test holds each
// picture against the one before and looks for differing pixels that no rectangle covers; a
// rectangle that is too large is only caught by the size check on small moves.
TEST_F(Capture, EachPictureTellsWhereItCanDifferFromTheOneBefore) {
    auto moving = windows.add(Rect(0, 10, 9, 7), solid(9, 7, kRed));
    StreamConfiguration configuration = nativeStream();
    Running a = start(ContentFilter::display(display(1)), configuration, /*keeps*/ true);
    std::shared_ptr<gpu::PixelBuffer> previous;  // a copy: buffers go back to the pool
    int told = 0;
    // Takes the pictures since the last call in order. An ASSERT in here leaves only the lambda,
    // so the test itself goes on after a failure.
    auto check = [&](const char* step) {
        for (Seen& seen : a.recorder->seen) {
            if (!seen.kept) continue;
            // A picture without dirty rectangles promises nothing and is not checked, but it still
            // becomes the base for the next one.
            if (previous && seen.dirty) {
                ++told;
                for (int y = 0; y < seen.height; ++y)
                    for (int x = 0; x < seen.width; ++x)
                        if (!(pixelAt(*seen.kept, x, y) == pixelAt(*previous, x, y))) {
                            // Tests the middle of the pixel, so a rectangle that only touches the
                            // pixel's edge does not count: pixel (3, 10) needs one that contains
                            // (3.5, 10.5).
                            ASSERT_TRUE(std::any_of(seen.dirty->begin(), seen.dirty->end(), [&](const Rect& r) { return r.contains(Point{x + 0.5, y + 0.5}); }))
                                << step << ": changed outside the dirty rectangles at " << x << "," << y;
                        }
            }
            previous = gpu::PixelBuffer::make(seen.width, seen.height);
            // Copies row by row, since the two buffers may pad their rows differently; a pixel
            // takes four bytes.
            for (int y = 0; y < seen.height; ++y)
                std::memcpy(previous->baseAddress() + y * previous->bytesPerRow(), seen.kept->baseAddress() + y * seen.kept->bytesPerRow(), 4u * seen.width);
            seen.kept.reset();
        }
        // The next call must see new samples only. It also drops the idle ones, which have no
        // buffer to release.
        a.recorder->seen.clear();
        system.runUntilIdle();
    };
    system.advance(50ms);
    ASSERT_FALSE(a.recorder->pictures().empty());
    EXPECT_FALSE(a.recorder->pictures().front().dirty) << "the first picture has nothing before it";
    check("first");
    for (int step = 0; step < 6; ++step) {
        windows.change(moving, [&](CompositeSurface& s) { s.frame.origin.x = 2.5 + 3.5 * step; });
        system.advance(Seconds(1.0 / 60));
        for (const Seen& seen : a.recorder->pictures())
            if (seen.dirty) {
                // The 9 by 7 window moves by at most 3.5 points, so its old and new places
                // together cover about 12.5 by 7, some 88 pixels. The limit is 64 * 40 / 4 = 640,
                // which a rectangle of the whole picture would break.
                for (const Rect& r : *seen.dirty) EXPECT_LT(r.width() * r.height(), seen.width * seen.height / 4.0) << "a small move";
            }
        check("move");
    }
    // Guards against a stream that leaves the rectangles out: of the six moves at least five must
    // have told where they changed.
    EXPECT_GE(told, 5);
    // Another part of the display: every pixel may change, and the check
    // runs across the update.
    configuration.sourceRect = Rect(8, 4, 64, 40);
    EXPECT_TRUE(finish([&](auto done) { a.stream->updateConfiguration(configuration, done); }).ok());
    windows.change(moving, [&](CompositeSurface& s) { s.frame.origin.y = 20; });
    system.advance(50ms);
    // previous still holds the last picture from before the update, so the first picture with the
    // new source rectangle is held against the old view. It must either mark what differs or give
    // no rectangles.
    check("updated");
    windows.change(moving, [&](CompositeSurface& s) { s.frame.origin.y = 24; });
    system.advance(Seconds(1.0 / 60));
    check("moved after the update");
}

// Walks a stream through its states: an update while running, a refused second start, a stop, a
// refused second stop and a new start of the same object.
TEST_F(Capture, UpdateStopAndStartAgain) {
    windows.add(Rect(0, 0, 32, 40), solid(32, 40, kWhite));
    Running a = start(ContentFilter::display(display(1)));
    system.advance(50ms);
    StreamConfiguration small;
    small.width = 16;
    small.height = 10;
    small.minimumFrameInterval = Seconds(0.5);
    // Clears the samples at the old size, so the counts below belong to the updated configuration.
    a.recorder->seen.clear();
    EXPECT_TRUE(finish([&](auto done) { a.stream->updateConfiguration(small, done); }).ok());
    system.advance(1200ms);
    // With nothing moving, only the first sample after the update has a picture, redrawn at the
    // new size.
    ASSERT_EQ(a.recorder->pictures().size(), 1u);
    EXPECT_EQ(a.recorder->pictures()[0].width, 16);
    // In 1.2 s with an interval of 0.5 s there is room for three samples, at about 0, 0.5 and 1.0
    // s.
    EXPECT_EQ(a.recorder->seen.size(), 3u) << "frames every half second";

    EXPECT_EQ(finish([&](auto done) { a.stream->startCapture(done); }).error().code,
              std::int64_t(CaptureErrorCode::attemptToStartStreamState));
    EXPECT_TRUE(finish([&](auto done) { a.stream->stopCapture(done); }).ok());
    std::size_t seen = a.recorder->seen.size();
    system.advance(1s);
    EXPECT_EQ(a.recorder->seen.size(), seen);
    EXPECT_EQ(finish([&](auto done) { a.stream->stopCapture(done); }).error().code,
              std::int64_t(CaptureErrorCode::attemptToStopStreamState));
    EXPECT_TRUE(finish([&](auto done) { a.stream->startCapture(done); }).ok());
    system.advance(50ms);
    EXPECT_GT(a.recorder->seen.size(), seen);
    auto log = world.actionLog();
    // Counts the first start and the restart. The refused start in between leaves no line in the
    // log.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("capture-start", 0) == 0; }), 2);
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) {
                                // Size and interval come from the update; the depth of 3 is the
                                // configuration's default, as small does not set one.
                                return l.rfind("capture-update", 0) == 0 && l.find("display=1 size=16x10 interval=0.5 depth=3") != std::string::npos;
                            }),
              1);
}

// Losing the display is reported through the delegate, once, and leaves the stream in the stopped
// state, so stopping it afterwards is an error like any other second stop.
TEST_F(Capture, AnUnpluggedDisplayEndsItsStreamsWithAnError) {
    Running a = start(ContentFilter::display(display(2)));
    system.advance(50ms);
    admin({{"op", "admin.unplug"}, {"display", 2}});
    system.advance(100ms);
    ASSERT_EQ(a.ends->errors.size(), 1u);
    EXPECT_EQ(a.ends->errors[0].code, std::int64_t(CaptureErrorCode::noCaptureSource));
    std::size_t seen = a.recorder->seen.size();
    system.advance(500ms);
    EXPECT_EQ(a.recorder->seen.size(), seen);
    EXPECT_EQ(finish([&](auto done) { a.stream->stopCapture(done); }).error().code,
              std::int64_t(CaptureErrorCode::attemptToStopStreamState))
        << "a stream that stopped with an error is not running";
}

TEST_F(Capture, PermissionTakenBackEndsStreamsAndRefusesNewOnes) {
    // Built while the permission is still there, because display() needs the listing. The same
    // filter then serves for the refused stream at the end.
    ContentFilter filter = ContentFilter::display(display(1));
    Running a = start(filter);
    admin({{"op", "admin.permission-set"}, {"name", "screen-recording"}, {"granted", false}});
    system.advance(50ms);
    ASSERT_EQ(a.ends->errors.size(), 1u);
    EXPECT_EQ(a.ends->errors[0].code, std::int64_t(CaptureErrorCode::userDeclined));
    // Making a stream succeeds without the permission; the refusal comes from starting it.
    auto again = capture().makeStream(filter, {}, {});
    EXPECT_EQ(finish([&](auto done) { again->startCapture(done); }).error().code, std::int64_t(CaptureErrorCode::userDeclined));
}

// This client talks to the service in protocol calls and has no Stream object that could stop the
// capture when it goes. The service itself has to end the streams of a closed connection.
TEST_F(Capture, AClosedConnectionsStreamsEnd) {
    auto other = world.connect(system, "Other");
    ASSERT_TRUE(other->core()
                    ->call("capture.start", Json{{"stream", 7},
                                                 {"filter", toJson(ContentFilter::display(display(1)))},
                                                 {"configuration", toJson(StreamConfiguration{})}})
                    .ok());
    EXPECT_EQ(admin({{"op", "admin.capture-streams"}})["result"]["streams"].size(), 1u);
    other->close();
    // Asked without running the loop in between, so the stream must be gone as soon as close()
    // returns.
    EXPECT_EQ(admin({{"op", "admin.capture-streams"}})["result"]["streams"].size(), 0u);
    // Moves on past several refreshes with the connection gone. No check follows; getting through
    // it is the point.
    system.advance(100ms);
}

// Three windows side by side cover all of display 1: red from 0 to 20, green from 20 to 40, white
// from 40 to 64. Where a filter leaves one out, the blue desktop shows.
TEST_F(Capture, FiltersLeaveOutWindowsAndApplicationsOrShowOneWindow) {
    auto mine = windows.add(Rect(0, 0, 20, 40), solid(20, 40, kRed));
    auto marker = windows.add(Rect(20, 0, 20, 40), solid(20, 40, kGreen));
    auto theirs = windows.add(Rect(40, 0, 24, 40), solid(24, 40, kWhite));
    // The same process for both windows makes them one application, which the second filter leaves
    // out as a whole except for the marker window.
    for (auto n : {mine, marker}) windows.change(n, [](CompositeSurface& s) { s.ownerPid = 99; s.ownerName = "Vistrel"; });
    // Hides the cursor, so that it cannot cover a pixel that is checked.
    auto cursorless = [] {
        StreamConfiguration c;
        c.showsCursor = false;
        return c;
    };
    // Runs a stream just long enough for a picture and stops it. The returned pointer keeps that
    // buffer after the stream and its recorder are gone; null means that no picture came.
    auto firstPicture = [&](const ContentFilter& filter, StreamConfiguration configuration) {
        Running r = start(filter, configuration, true);
        system.advance(50ms);
        r.stream->stopCapture(nullptr);
        system.runUntilIdle();
        auto pictures = r.recorder->pictures();
        return pictures.empty() ? nullptr : pictures[0].kept;
    };
    auto withoutMine = firstPicture(ContentFilter::display(display(1), {window(mine)}), cursorless());
    ASSERT_TRUE(withoutMine);
    EXPECT_EQ(pixelAt(*withoutMine, 10, 20), kBlue);
    EXPECT_EQ(pixelAt(*withoutMine, 30, 20), kGreen);

    ShareableApplication vistrel;
    for (const auto& a : content().applications)
        if (a.processID == 99) vistrel = a;
    // The window list means the opposite of the one above: next to an excluded application it
    // names the windows that stay. So red at x = 10 gives way to the desktop, while green at x =
    // 30 is still there.
    auto exceptMarker = firstPicture(ContentFilter::display(display(1), {vistrel}, {window(marker)}), cursorless());
    ASSERT_TRUE(exceptMarker);
    EXPECT_EQ(pixelAt(*exceptMarker, 10, 20), kBlue);
    EXPECT_EQ(pixelAt(*exceptMarker, 30, 20), kGreen);
    EXPECT_EQ(pixelAt(*exceptMarker, 50, 20), kWhite);
    fakes::saveArtifact(*exceptMarker, "sim/capture", "DisplayWithoutAnApplicationExceptOneWindow");

    ContentFilter one = ContentFilter::desktopIndependentWindow(window(theirs));
    // The rectangle has the window's size but starts at (0, 0), not at the window's place at x =
    // 40. That size also gives the picture its 24 pixels of width.
    EXPECT_EQ(one.contentRect, Rect(0, 0, 24, 40));
    auto alone = firstPicture(one, cursorless());
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->width(), 24);
    EXPECT_EQ(pixelAt(*alone, 12, 20), kWhite);

    // The window goes: its stream ends.
    Running r = start(one);
    windows.remove(theirs);
    system.advance(50ms);
    ASSERT_EQ(r.ends->errors.size(), 1u);
    EXPECT_EQ(r.ends->errors[0].code, std::int64_t(CaptureErrorCode::noCaptureSource));
}

// Changes the picture four times per refresh for one second. The stream must keep to the display's
// 60 pictures and its refresh times, although it started 7 ms off them.
TEST_F(Capture, FramesKeepToTheDisplaysRefreshFromAStreamStartedBetweenThem) {
    auto n = windows.add(Rect(0, 0, 64, 40), solid(64, 40, kWhite));
    system.advance(7ms);  // between two refreshes of display a (60 Hz)
    Running a = start(ContentFilter::display(display(1)));
    for (int i = 0; i < 240; ++i) {
        windows.change(n, [&](CompositeSurface& s) { s.content = solid(64, 40, {0, 0, std::uint8_t(i)}); });
        system.advance(Seconds(1.0 / 240));
    }
    auto pictures = a.recorder->pictures();
    // 240 steps of 1/240 s are one second, so about 60 pictures; one more or less depends on how
    // the ends fall.
    ASSERT_GE(pictures.size(), 59u);
    EXPECT_LE(pictures.size(), 61u);
    // After the first (taken at the start), every picture is of a refresh: where
    // Metal layers latch, so a graded frame presents one refresh after its picture.
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        // Refreshes lie at whole multiples of 1/60 s, so the display time counted in refreshes
        // must be a whole number.
        const double refreshes = pictures[i].displayTime * 60;
        EXPECT_NEAR(refreshes, std::round(refreshes), 1e-6) << "picture " << i << " at " << pictures[i].displayTime;
        // The gap after the first picture is left out: that one was taken at the start, between
        // two refreshes, so its distance to the next is not a full refresh.
        if (i > 1) {
            EXPECT_NEAR(pictures[i].displayTime - pictures[i - 1].displayTime, 1.0 / 60, 1e-6) << "picture " << i;
        }
    }
}

// Stamps must come from the refresh a tick was due at, not from the time the loop got to run it.
TEST_F(Capture, APictureTheLoopGetsToLateStillCarriesTheRefreshItShows) {
    auto n = windows.add(Rect(0, 0, 64, 40), solid(64, 40, kWhite));
    Running a = start(ContentFilter::display(display(1)));
    system.advance(Seconds(0.5 / 60));  // halfway between two refreshes
    a.recorder->seen.clear();
    for (int i = 0; i < 12; ++i) {
        windows.change(n, [&](CompositeSurface& s) { s.content = solid(64, 40, {0, 0, std::uint8_t(i)}); });
        // The loop is busy until 3 ms past the refresh, then runs the tick that was due at it.
        system.loop().clock().step(Seconds(0.5 / 60) + 3ms);
        // The step before moved the clock to 3 ms past the refresh without running anything. This
        // runs the overdue tick and covers the rest, so each round adds up to 1/60 s and ends
        // half-way between refreshes again.
        system.advance(Seconds(0.5 / 60) - 3ms);
    }
    auto pictures = a.recorder->pictures();
    ASSERT_EQ(pictures.size(), 12u);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const double refreshes = pictures[i].displayTime * 60;
        // A stamp taken when the tick ran would be 3 ms late, or 0.18 of a refresh, far outside
        // the tolerance.
        EXPECT_NEAR(refreshes, std::round(refreshes), 1e-6) << "picture " << i << " at " << pictures[i].displayTime;
        // The pictures match the rounds one to one: being late neither skips a change nor shows
        // the one after it.
        EXPECT_EQ(pictures[i].centre, (Bgra{0, 0, std::uint8_t(i)})) << "picture " << i;
    }
}

TEST_F(Capture, SamplesCarryColourAndFrameInformation) {
    StreamConfiguration p3;
    p3.colourSpaceName = "displayP3";
    p3.width = 32;
    p3.height = 32;
    Running a = start(ContentFilter::display(display(2)), p3, true);
    system.advance(50ms);
    ASSERT_FALSE(a.recorder->pictures().empty());
    auto buffer = a.recorder->pictures()[0].kept;
    EXPECT_EQ(buffer->colourSpace(), gpu::ColourSpace::displayP3());
    auto primaries = buffer->attachment(gpu::PixelBufferAttachment::colourPrimaries);
    ASSERT_TRUE(primaries);
    EXPECT_EQ(std::get<std::string>(*primaries), gpu::attachment::primariesP3D65);
    // Stays the display's whole frame in points, though the configuration asked for a picture of
    // 32 by 32 pixels.
    EXPECT_EQ(a.recorder->pictures()[0].screenRect, Rect(64, 0, 32, 20));
}

// ---- Knobs ---------------------------------------------------------------------------

struct KnobCase {
    // Becomes part of the test's name through knobName, so it has to be unique and made of letters
    // and digits only.
    const char* name;
    Json knob;  // admin.capture-knob fields besides the display (1)
    // Gets what was recorded over the fifteen changes made after the knob was set.
    std::function<void(const Recorder&, Capture&)> check;
};

// Runs one body for each KnobCase: start a stream, set the knob, change the picture at each
// refresh and let the case judge the result.
class CaptureKnobs : public Capture, public ::testing::WithParamInterface<KnobCase> {};

TEST_P(CaptureKnobs, ChangeWhatTheStreamDelivers) {
    const KnobCase& c = GetParam();
    auto n = windows.add(Rect(0, 0, 64, 40), solid(64, 40, kWhite));
    Running a = start(ContentFilter::display(display(1)));
    system.advance(50ms);  // the white picture is delivered first
    // Drops the white picture from before the knob, so a case that expects silence can ask for an
    // empty list.
    a.recorder->seen.clear();
    Json knob = c.knob;
    knob["op"] = "admin.capture-knob";
    knob["display"] = 1;
    // The text after << is evaluated only when the check fails; the request is then sent once more
    // to show its reply.
    ASSERT_EQ(admin(knob)["result"]["error"], 0) << admin(knob).dump();
    // Half a refresh on, so each step below holds exactly one of the display's refreshes.
    system.advance(Seconds(0.5 / 60));
    // The picture changes every refresh for a quarter second.
    for (int i = 0; i < 15; ++i) {
        // Red goes from 100 to 114, so each picture tells which refresh it shows, and none can be
        // taken for the white one from before.
        windows.change(n, [&](CompositeSurface& s) { s.content = solid(64, 40, {0, 0, std::uint8_t(100 + i)}); });
        system.advance(Seconds(1.0 / 60));
    }
    c.check(*a.recorder, *this);
    // Only the stop knob may end the stream. For the others, an error here means that a fault in
    // delivery was turned into a fault of the stream.
    if (c.knob["knob"] == "stop") {
        ASSERT_EQ(a.ends->errors.size(), 1u);
        EXPECT_EQ(a.ends->errors[0].code, std::int64_t(CaptureErrorCode::systemStoppedStream));
    } else {
        EXPECT_TRUE(a.ends->errors.empty());
    }
}

std::string knobName(const ::testing::TestParamInfo<KnobCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    PerDisplay, CaptureKnobs,
    ::testing::Values(
        KnobCase{"Freeze", {{"knob", "freeze"}, {"on", true}},
                 [](const Recorder& r, Capture&) { EXPECT_TRUE(r.seen.empty()); }},
        KnobCase{"Blank", {{"knob", "blank"}, {"on", true}},
                 [](const Recorder& r, Capture&) {
                     // One blank sample for each of the fifteen refreshes, less one for the ends.
                     // The stream keeps its rhythm but sends no image buffer.
                     EXPECT_GE(r.count(FrameStatus::blank), 14u);
                     EXPECT_TRUE(r.pictures().empty());
                 }},
        KnobCase{"Suspend", {{"knob", "suspend"}, {"on", true}},
                 [](const Recorder& r, Capture&) {
                     EXPECT_GE(r.count(FrameStatus::suspended), 14u);
                     EXPECT_TRUE(r.pictures().empty());
                 }},
        KnobCase{"StaleRepeatsThePictureOfWhenItWasSet", {{"knob", "stale"}, {"on", true}},
                 [](const Recorder& r, Capture&) {
                     auto pictures = r.pictures();
                     ASSERT_GE(pictures.size(), 12u) << "new frames keep coming";
                     // 100 is the shade at the first refresh after the knob was set. The window
                     // goes on to 114, but each later picture repeats the first.
                     for (const Seen& s : pictures) EXPECT_EQ(s.centre, (Bgra{0, 0, 100}));
                 }},
        KnobCase{"DropDeliversOneOfEveryFew", {{"knob", "drop"}, {"every", 2}},
                 [](const Recorder& r, Capture&) {
                     // With every set to 2, fifteen changing refreshes give five pictures: one is
                     // delivered, then two are left out.
                     EXPECT_EQ(r.pictures().size(), 5u);
                 }},
        KnobCase{"CrossWithItsOwnScreenRectangle", {{"knob", "cross"}, {"source", 2}, {"rect", "own"}},
                 [](const Recorder& r, Capture&) {
                     ASSERT_FALSE(r.pictures().empty());
                     // Green is the desktop of display 2, while the stream was started for display
                     // 1 with its white window.
                     EXPECT_EQ(r.pictures()[0].centre, kGreen);
                     EXPECT_EQ(r.pictures()[0].width, 64) << "in the captured display's size";
                     // The rectangle tells the truth about the source here, so a client can notice
                     // the mix-up. In the next case it is the captured display's own, and only the
                     // pixels give it away.
                     EXPECT_EQ(r.pictures()[0].screenRect, Rect(64, 0, 32, 20));
                 }},
        KnobCase{"CrossWithTheExpectedScreenRectangle", {{"knob", "cross"}, {"source", 2}, {"rect", "expected"}},
                 [](const Recorder& r, Capture&) {
                     ASSERT_FALSE(r.pictures().empty());
                     EXPECT_EQ(r.pictures()[0].centre, kGreen);
                     EXPECT_EQ(r.pictures()[0].screenRect, Rect(0, 0, 64, 40));
                 }},
        KnobCase{"StopEndsTheStreamWithAnError", {{"knob", "stop"}},
                 [](const Recorder& r, Capture&) { EXPECT_TRUE(r.seen.empty()); }}),
    knobName);

TEST_F(Capture, SlowScreenshotsAndScreenshotsOfAFilterOrARectangle) {
    // Covers x from 56 to 72 and y from 4 to 12, so the border between the displays at x = 64 cuts
    // it in half.
    windows.add(Rect(56, 4, 16, 8), solid(16, 8, kWhite));  // across displays a and b
    // A quarter of the display's size, so one pixel stands for 4 by 4 points: pixel (2, 2) shows
    // the desktop around (10, 10), and pixel (15, 2) the window around (62, 10).
    StreamConfiguration probe;
    probe.width = 16;
    probe.height = 10;
    probe.scalesToFit = true;
    std::optional<Result<SampleBuffer>> shot;
    capture().captureSampleBuffer(ContentFilter::display(display(1)), probe, [&](Result<SampleBuffer> r) { shot = std::move(r); });
    system.runUntilIdle();
    ASSERT_TRUE(shot && shot->ok());
    ASSERT_TRUE((*shot)->imageBuffer);
    EXPECT_EQ((*shot)->imageBuffer->width(), 16);
    EXPECT_EQ(pixelAt(*(*shot)->imageBuffer, 2, 2), kBlue);
    EXPECT_EQ(pixelAt(*(*shot)->imageBuffer, 15, 2), kWhite);

    // The rectangle from (56, 0) to (72, 16): 8 points of "a" at 1x and 8 of
    // "b" at 2x, drawn at the 2x scale of "b" under its centre.
    std::optional<Result<std::shared_ptr<gpu::PixelBuffer>>> image;
    // Takes x from 60 to 68, four points on either side of the border, and 8 by 16 points at 2x
    // make 16 by 32 pixels. Pixel (2, 2) is point (61, 1), above the window on display 1; (2, 12)
    // is (61, 6), inside it; (12, 2) and (12, 12) are the same heights at x = 66 on display 2.
    capture().captureImage(Rect(60, 0, 8, 16), [&](auto r) { image = std::move(r); });
    system.runUntilIdle();
    ASSERT_TRUE(image && image->ok());
    auto picture = image->value();
    fakes::saveArtifact(*picture, "sim/capture", "RectangleAcrossTwoDisplays");
    EXPECT_EQ(picture->width(), 16);
    EXPECT_EQ(picture->height(), 32);
    EXPECT_EQ(pixelAt(*picture, 2, 2), kBlue);
    EXPECT_EQ(pixelAt(*picture, 2, 12), kWhite);
    EXPECT_EQ(pixelAt(*picture, 12, 2), kGreen);
    EXPECT_EQ(pixelAt(*picture, 12, 12), kWhite);

    admin({{"op", "admin.capture-knob"}, {"display", 1}, {"knob", "slow-screenshots"}, {"seconds", 3}});
    // Clears the earlier answer, which would otherwise pass for the delayed one.
    shot.reset();
    capture().captureSampleBuffer(ContentFilter::display(display(1)), probe, [&](Result<SampleBuffer> r) { shot = std::move(r); });
    // Just short of the three seconds nothing may have come; 200 ms later, at 3.1 s, the picture
    // must be there.
    system.advance(2900ms);
    EXPECT_FALSE(shot);
    system.advance(200ms);
    EXPECT_TRUE(shot && shot->ok());
}

// Two streams of the same display differ only in whether they show the cursor. That must affect
// both their pixels and what counts as a change for them.
TEST_F(Capture, TheCursorShowsInStreamsThatAskForIt) {
    admin({{"op", "admin.pointer-move"}, {"x", 32}, {"y", 20}});  // the middle of display a
    StreamConfiguration without;
    without.showsCursor = false;
    Running with = start(ContentFilter::display(display(1)), {}, true);
    Running plain = start(ContentFilter::display(display(1)), without, true);
    system.advance(50ms);
    ASSERT_FALSE(with.recorder->pictures().empty());
    ASSERT_FALSE(plain.recorder->pictures().empty());
    // Reads both buffers over the size of the first, so it needs two of equal size, as the streams
    // here give.
    auto differs = [](const gpu::PixelBuffer& a, const gpu::PixelBuffer& b) {
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                if (!(pixelAt(a, x, y) == pixelAt(b, x, y))) return true;
        return false;
    };
    EXPECT_TRUE(differs(*with.recorder->pictures()[0].kept, *plain.recorder->pictures()[0].kept));
    // The pointer moves: only the stream that shows it gets a new picture.
    admin({{"op", "admin.pointer-move"}, {"x", 10}, {"y", 20}});
    system.advance(50ms);
    // For the stream without a cursor a pointer move leaves the picture as it was, so it gets idle
    // samples and no second picture.
    EXPECT_EQ(with.recorder->pictures().size(), 2u);
    EXPECT_EQ(plain.recorder->pictures().size(), 1u);
}

}  // namespace
}  // namespace platform::sim

namespace platform::sim {
namespace {

// Frames a client reads are the server's words: a descriptor that is no
// sealed memory file, or one smaller than the frame claims, is refused and
// the buffer given back; nothing reaches the output.
TEST_F(Capture, AFrameWithABadMemoryFileIsRefusedHarmlessly) {
    StreamConfiguration frozen;
    Running a = start(ContentFilter::display(display(1)), frozen);
    // Silences the real stream, so whatever reaches the output afterwards can only come from the
    // frames made up below.
    admin({{"op", "admin.capture-knob"}, {"display", 1}, {"knob", "freeze"}, {"on", true}});
    system.advance(50ms);
    a.recorder->seen.clear();
    // Builds a frame event as the service would send it and passes the descriptors on by move. The
    // world's mutex is held while its connection is written to.
    auto send = [&](Json frame, Descriptors fds) {
        frame["event"] = "capture.frame";
        frame["stream"] = 1;
        frame["status"] = 0;
        std::lock_guard lock(world.mutex());
        world.send(app->connection(), frame, std::move(fds));
    };
    // Agrees with itself: 64 pixels of four bytes make rows of 256 bytes, and 40 rows make 10240.
    // So the first two frames can only be refused for their descriptors.
    Json claim{{"buffer", 900}, {"width", 64}, {"height", 40}, {"bytesPerRow", 256}, {"bytes", 256 * 40}};
    int pipe[2];
    // A pipe is a valid descriptor but no memory. Its read end goes to the client, and the write
    // end stays here and is closed by hand.
    ASSERT_EQ(::pipe(pipe), 0);
    Descriptors notMemory;
    notMemory.emplace_back(pipe[0]);
    send(claim, std::move(notMemory));
    ::close(pipe[1]);
    // 4096 bytes are less than the 10240 claimed, so using the mapping by the frame's word would
    // read past its end.
    auto small = SharedMemory::create(4096, "small");
    ASSERT_TRUE(small);
    Descriptors tooSmall;
    // Sends a duplicate, as small still owns and closes its own descriptor.
    tooSmall.push_back(UniqueFd::duplicateOf((*small)->fd()));
    // Each frame has its own buffer number, so none is judged by what an earlier one left behind.
    claim["buffer"] = 901;
    send(claim, std::move(tooSmall));
    Json huge = claim;
    huge["buffer"] = 902;
    // 1048576 pixels cannot fit into the rows of 256 bytes that the frame still claims.
    huge["width"] = 1 << 20;
    send(huge, {});
    claim["buffer"] = 903;  // never sent with a memory file
    send(claim, {});
    system.runUntilIdle();
    EXPECT_TRUE(a.recorder->pictures().empty());
    EXPECT_EQ(a.recorder->seen.size(), 0u);
}

// What vistrel-sim's picture words get: a person's screenshots and the
// viewer's person streams, read as they come (in-process, under the world's
// lock) and mapped afterwards.
class PersonPictures : public Capture {
public:
    // The base must run first, as it sets up the ordinary client. The viewer is a second
    // connection and is not installed in the system, so it shares nothing with that client but the
    // world.
    void SetUp() override {
        Capture::SetUp();
        viewer = world.connect(system, "vistrel-sim view");
        for (const char* name : {"capture.screenshot-done", "view.frame"})
            viewer->core()->setDirectEventHandler(name, [this](const Json& event, Descriptors&& fds) {
                // Only stores the event and its descriptors; mapping and copying wait for
                // arrived(), which keeps the work done under the world's lock short.
                std::lock_guard lock(mutex);
                events.push_back({event, std::move(fds)});
            });
        viewer->core()->setEventHandler("view.stopped", [this](const Json& event) { stopped.push_back(event); });
    }
    // The pictures that came since the last call, mapped (buffers kept by number).
    std::vector<std::pair<Json, std::shared_ptr<gpu::PixelBuffer>>> arrived() {
        std::vector<std::pair<Json, Descriptors>> taken;
        {
            std::lock_guard lock(mutex);
            // Swapped out under the lock, so the slow part below runs without it and new events
            // can still come in.
            taken.swap(events);
        }
        std::vector<std::pair<Json, std::shared_ptr<gpu::PixelBuffer>>> out;
        for (auto& [event, fds] : taken) {
            const int w = event.value("width", 0), h = event.value("height", 0);
            const std::size_t row = event.value("bytesPerRow", std::size_t(0)), bytes = event.value("bytes", std::size_t(0));
            const std::uint64_t buffer = event.value("buffer", std::uint64_t(0));
            // A memory file comes with the first frame that uses a buffer; later frames give only
            // the number. A screenshot has no buffer number, so it is copied at once and its
            // mapping is not kept.
            if (!fds.empty()) {
                auto memory = SharedMemory::adopt(std::move(fds.front()), row * std::size_t(h), bytes);
                EXPECT_TRUE(memory) << (memory ? "" : memory.error().message);
                if (!memory) continue;
                if (event.contains("buffer")) mapped[buffer] = *memory;
                else out.push_back({event, copy(**memory, w, h, row)});
            }
            if (event.contains("buffer")) {
                EXPECT_TRUE(mapped.count(buffer)) << "buffer " << buffer << " came without its memory file before";
                // Copied right away, since the service may draw into the same memory again once
                // the buffer is released.
                if (mapped.count(buffer)) out.push_back({event, copy(*mapped[buffer], w, h, row)});
            }
        }
        return out;
    }
    // Rows are row bytes apart in the shared memory but may be spaced differently in the new
    // buffer, so they go over one at a time. The memory must hold h such rows, and row must be at
    // least four bytes per pixel of w.
    static std::shared_ptr<gpu::PixelBuffer> copy(const SharedMemory& memory, int w, int h, std::size_t row) {
        auto out = gpu::PixelBuffer::make(w, h);
        for (int y = 0; y < h; ++y)
            std::memcpy(out->baseAddress() + std::size_t(y) * out->bytesPerRow(), memory.data() + std::size_t(y) * row, std::size_t(w) * 4);
        return out;
    }
    // Takes one picture of display 1 with a new token. It expects exactly one event, so call
    // arrived() first when a view stream may have left pictures waiting.
    std::shared_ptr<gpu::PixelBuffer> screenshot(Json options) {
        options["display"] = 1;
        options["token"] = ++token;
        EXPECT_TRUE(viewer->core()->call("admin.screenshot", options).ok());
        system.runUntilIdle();
        auto got = arrived();
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? nullptr : got.front().second;
    }
    // Gives red the curve redGain * level ^ exponent and leaves green and blue as they are, in 256
    // entries from 0 to 1. With 0.5 and 2, level 200 becomes 0.5 * 0.615 = 0.308. The display goes
    // by its scenario key, such as "a".
    void setGamma(const char* display, double redGain, double exponent) {
        std::vector<double> red, same;
        for (int i = 0; i < 256; ++i) {
            red.push_back(redGain * std::pow(i / 255.0, exponent));
            same.push_back(i / 255.0);
        }
        ASSERT_EQ(admin({{"op", "admin.set-gamma"}, {"display", display}, {"table", {{"red", red}, {"green", same}, {"blue", same}}}})
                      .value("result", Json())
                      .value("error", -1),
                  0);
    }

    std::shared_ptr<InProcessClient> viewer;
    std::mutex mutex;
    std::vector<std::pair<Json, Descriptors>> events;
    std::vector<Json> stopped;
    // Mappings stay here between calls, by buffer number alone, because later frames refer to them
    // without sending the file again.
    std::map<std::uint64_t, std::shared_ptr<SharedMemory>> mapped;
    std::uint64_t token = 0;
};

// A person sees the gamma table's effect and click-through windows. The option without gamma drops
// only the first; the option that mimics a capture drops both.
TEST_F(PersonPictures, AScreenshotPassesTheGammaTableAndTheCaptureAndNoGammaOnesDoNot) {
    const Bgra grey{200, 200, 200};
    windows.add(Rect(0, 0, 32, 40), solid(32, 40, grey));  // the left half of "a"
    auto clickThrough = windows.add(Rect(40, 0, 8, 8), solid(8, 8, kWhite));
    windows.change(clickThrough, [](CompositeSurface& s) { s.clickThrough = true; });
    setGamma("a", 0.5, 2);
    auto person = screenshot({});
    auto noGamma = screenshot({{"gamma", false}});
    auto asCaptured = screenshot({{"capture", true}});
    ASSERT_TRUE(person && noGamma && asCaptured);
    fakes::saveArtifact(*person, "sim/screenshot", "ThroughGamma");
    fakes::saveArtifact(*noGamma, "sim/screenshot", "NoGamma");
    fakes::saveArtifact(*asCaptured, "sim/screenshot", "AsCaptured");

    // Red: half of its level squared; green and blue pass unchanged.
    const int red = int(std::lround(0.5 * std::pow(200 / 255.0, 2) * 255));  // 78
    // 200 is 0.784 of full; squared and halved that is 0.308, or 78 of 255. One level of tolerance
    // allows for rounding in the table.
    EXPECT_NEAR(pixelAt(*person, 10, 10).r, red, 1);
    EXPECT_EQ(pixelAt(*person, 10, 10).g, 200);
    EXPECT_EQ(pixelAt(*person, 10, 10).b, 200);
    EXPECT_EQ(pixelAt(*person, 50, 30), kBlue) << "the blue desktop has no red to lower";
    EXPECT_NEAR(pixelAt(*person, 44, 4).r, 128, 1) << "white's red halved";
    EXPECT_EQ(pixelAt(*noGamma, 10, 10), grey);
    EXPECT_EQ(pixelAt(*noGamma, 44, 4), kWhite) << "--no-gamma keeps click-through windows";
    EXPECT_EQ(pixelAt(*asCaptured, 10, 10), grey);
    EXPECT_EQ(pixelAt(*asCaptured, 44, 4), kBlue) << "--capture leaves click-through windows out as before";
    // A capture stream still sees the picture before the table.
    Running stream = start(ContentFilter::display(display(1)), {}, true);
    system.advance(50ms);
    ASSERT_FALSE(stream.recorder->pictures().empty());
    // The table belongs to the display's output, so a stream started after it was set still gets
    // the plain grey.
    EXPECT_EQ(pixelAt(*stream.recorder->pictures().back().kept, 10, 10), grey);
}

// View streams are a monitor's way to see a display: they need no recording permission, include
// windows that share nothing, apply gamma unless told not to, and send a picture only when
// something changed.
TEST_F(PersonPictures, AViewStreamShowsWhatAPersonSeesAtItsSizeWhenItChanges) {
    admin({{"op", "admin.permission-set"}, {"name", "screen-recording"}, {"granted", false}});  // a monitor needs none
    auto own = windows.add(Rect(0, 0, 16, 20), solid(16, 20, kWhite));
    windows.change(own, [](CompositeSurface& s) { s.sharingNone = true; });  // an overlay captures leave out
    setGamma("b", 0.5, 1);
    auto core = viewer->core();
    // Half the display's size, so pixel (4, 5) is near point (8, 10), inside the 16 by 20 window,
    // and pixel (20, 10) is near (40, 20) on the bare desktop.
    ASSERT_TRUE(core->call("admin.view-start", Json{{"stream", 1}, {"display", "a"}, {"width", 32}, {"height", 20}}).ok());
    ASSERT_TRUE(core->call("admin.view-start", Json{{"stream", 2}, {"display", "b"}}).ok());
    ASSERT_TRUE(core->call("admin.view-start", Json{{"stream", 3}, {"display", "b"}, {"gamma", false}}).ok());
    EXPECT_FALSE(core->call("admin.view-start", Json{{"stream", 3}, {"display", "b"}}).ok()) << "one stream a number";
    system.advance(100ms);
    auto first = arrived();
    // Streams 1, 2 and 3 have one picture each. The refused second stream 3 neither adds one nor
    // disturbs the stream that holds the number.
    ASSERT_EQ(first.size(), 3u) << "one picture each, none again while nothing changes";
    std::map<std::uint64_t, std::shared_ptr<gpu::PixelBuffer>> by;
    for (auto& [event, picture] : first) {
        EXPECT_EQ(event.value("event", ""), "view.frame");
        by[event.value("stream", std::uint64_t(0))] = picture;
    }
    ASSERT_EQ(by[1]->width(), 32);
    EXPECT_EQ(by[1]->height(), 20);
    EXPECT_EQ(pixelAt(*by[1], 4, 5), kWhite) << "the sharing-none window a person sees";
    EXPECT_EQ(pixelAt(*by[1], 20, 10), kBlue);
    // Stream 2 asked for no size, so it gets 32 points at 2x, which is 64 pixels.
    EXPECT_EQ(by[2]->width(), 64) << "0: the display's own pixels";
    EXPECT_EQ(pixelAt(*by[2], 10, 10), kGreen) << "green has no red to halve";
    fakes::saveArtifact(*by[1], "sim/view-stream", "a-32x20");

    // Streams are no capture streams, and they follow the picture.
    EXPECT_TRUE(admin({{"op", "admin.capture-streams"}})["result"]["streams"].empty());
    windows.add(Rect(64, 0, 32, 20), solid(32, 20, kRed));  // all of "b"
    system.advance(100ms);
    auto next = arrived();
    // The new window lies on display 2 alone, so stream 1, which watches display 1, sends nothing.
    ASSERT_EQ(next.size(), 2u) << "only b's two streams have a new picture";
    for (auto& [event, picture] : next) {
        const bool gamma = event.value("stream", 0) == 2;
        // Half of 255 is 127.5, rounded up to 128 in the stream with gamma; stream 3 was started
        // without it and keeps the full 255.
        EXPECT_EQ(pixelAt(*picture, 10, 10).r, gamma ? 128 : 255) << event.dump();
    }
    // Buffers go back; a stopped stream sends nothing more; an unplugged display ends its stream.
    for (auto& [event, picture] : next)
        core->call("admin.view-release", Json{{"stream", event["stream"]}, {"buffer", event["buffer"]}});
    ASSERT_TRUE(core->call("admin.view-stop", Json{{"stream", 3}}).ok());
    windows.add(Rect(64, 0, 8, 8), solid(8, 8, kWhite));
    system.advance(100ms);
    auto last = arrived();
    // Both remaining changes of interest are in this one event: stream 2 goes on, and stream 3
    // stays silent after its stop.
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].first.value("stream", 0), 2);
    admin({{"op", "admin.unplug"}, {"display", "b"}});
    system.advance(100ms);
    // Only stream 2 is reported. Stream 3 was stopped on request and gives no such event, and
    // stream 1 lives on with display 1.
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].value("stream", 0), 2);
    // Tests elsewhere count capture lines in this log, as the restart test does, so a monitor
    // looking on must not add to them.
    for (const std::string& line : world.actionLog())
        EXPECT_EQ(line.find("capture-"), std::string::npos) << "a viewer leaves the action log alone: " << line;
}

}  // namespace
}  // namespace platform::sim
