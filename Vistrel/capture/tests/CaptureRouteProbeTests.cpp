/*
 * Runs the capture route probe against a simulated world. startRouteProbe() puts up a marker
 * window, looks for it by screen region and by display ID, reports one result through the callback
 * and returns a cleanup function. The caller has to run that cleanup, which takes the marker down
 * and also serves to cancel a probe under way. The virtual clock decides when the checks answer or
 * time out.
 */
#include "OverlayFixture.h"
#include "Vistrel/capture/CaptureRouteDiagnosis.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/windows/WindowServer.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using Result = CaptureRouteDiagnosis::Result;
using testing::OverlayFixture;

// Display 3 is just 60 points wide, which is too small for a probe.
const char* kProbeWorld = R"({"displays": [
  {"id": 1, "key": "one", "uuid": "11111111-1111-4111-8111-111111111111", "main": true, "origin": [0, 0],
   "modes": [{"id": 1, "width": 640, "height": 400, "pixelsWide": 640, "pixelsHigh": 400, "default": true}]},
  {"id": 2, "key": "two", "uuid": "22222222-2222-4222-8222-222222222222", "mirrorOf": 1,
   "modes": [{"id": 1, "width": 640, "height": 400, "pixelsWide": 640, "pixelsHigh": 400, "default": true}]},
  {"id": 3, "key": "small", "uuid": "33333333-3333-4333-8333-333333333333", "origin": [640, 0],
   "modes": [{"id": 1, "width": 60, "height": 400, "pixelsWide": 60, "pixelsHigh": 400, "default": true}]}
]})";

struct ProbeFixture : OverlayFixture {
    platform::sim::World world{kProbeWorld};
    std::shared_ptr<platform::sim::InProcessClient> me;
    std::vector<Result> results;
    // Belongs to the latest probe; a further call of probe() replaces it without running it.
    std::function<void()> cleanup;

    ProbeFixture() {
        me = world.connect(system, "Vistrel");
        me->install(system);
    }
    DisplayInfo on(std::uint32_t id, std::string key, double width = 640) {
        DisplayInfo d = display(std::move(key), id);
        d.frame = platform::Rect(0, 0, width, 400);
        // The modes have as many pixels as points, so the scale has to be 1.
        d.backingScaleFactor = 1;
        return d;
    }
    void probe(const DisplayInfo& d) {
        cleanup = startRouteProbe(system, d, [this](const Result& r) { results.push_back(r); });
    }
    int markerWindows() {
        int count = 0;
        // The marker is recognised by its window layer, 999.
        for (const auto& w : system.find<platform::WindowServer>()->windowDescriptions(platform::window_list::all))
            if (w.layer == 999) ++count;
        return count;
    }
};

TEST_F(ProbeFixture, BothChecksSeeTheMarker) {
    probe(on(1, "one"));
    // The marker is up before the clock has moved.
    EXPECT_EQ(markerWindows(), 1);
    system.advance(1s);
    ASSERT_EQ(results, (std::vector<Result>{Result::verified(64, 64)}));
    EXPECT_EQ(logCount("capture route probe display=one stage=region-cells-64 elapsed="), 1);
    EXPECT_EQ(logCount("stage=display-ID-cells-64"), 1);
    cleanup();
    EXPECT_EQ(markerWindows(), 0);
}

TEST_F(ProbeFixture, SlowScreenshotsTimeOutTheDisplayIDCheck) {
    // 1.6 s is just over the 1.5 s a snapshot may take. The region check still passes, so the
    // result keeps its 64 cells.
    world.admin({{"op", "admin.capture-knob"}, {"display", 1}, {"knob", "slow-screenshots"}, {"seconds", 1.6}});
    probe(on(1, "one"));
    system.advance(10s);
    ASSERT_EQ(results, (std::vector<Result>{Result::displaySnapshotTimedOut(64)}));
    EXPECT_EQ(logCount("stage=display-ID-snapshot-timeout"), 1);
}

TEST_F(ProbeFixture, UnavailableWithoutAccessOrOnASmallOrMisroutedDisplay) {
    probe(on(3, "small", 60));
    DisplayInfo misrouted = on(1, "one");
    // Display 1 would be captured through display 3, a route that does not belong to it.
    misrouted.captureID = 3;
    probe(misrouted);
    // Access is withdrawn last, so the two probes before it fail for their own reasons.
    world.admin({{"op", "admin.permission-set"}, {"name", "screen-recording"}, {"granted", false}});
    probe(on(1, "one"));
    // The clock never moved: an unavailable result is delivered at once.
    EXPECT_EQ(results, (std::vector<Result>(3, Result::unavailable())));
    EXPECT_EQ(markerWindows(), 0);
}

TEST_F(ProbeFixture, CancelledProbeEndsSilently) {
    probe(on(1, "one"));
    system.advance(100ms);
    cleanup();
    // Long enough for a late answer or time-out to show itself if cancelling had not stopped it.
    system.advance(5s);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(markerWindows(), 0);
}

}  // namespace
}  // namespace vistrel
