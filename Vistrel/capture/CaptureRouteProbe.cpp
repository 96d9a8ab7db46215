// The route probe: a random marker on the display's real desktop, looked for
// in a screenshot of its region and through the display-ID content filter.
// Every step runs on the main run loop and ends silently once cancelled.
#include <cmath>
#include <cstdio>

#include "Vistrel/capture/CaptureRouteDiagnosis.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/core/Clock.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/permissions/Permissions.h"
#include "platform/windows/Layer.h"
#include "platform/windows/WindowServer.h"

namespace vistrel {
namespace {

using Result = CaptureRouteDiagnosis::Result;
using Outcome = CaptureRouteSnapshot::Outcome;
namespace capture = platform::capture;

// Wait between ordering the marker window front and the first screenshot, so that the marker can
// reach the screen.
constexpr platform::Seconds kMarkerSettle{0.15};
constexpr platform::Seconds kSnapshotTimeout{1.5};
constexpr int kMarkerLevel = 999;
namespace collection = platform::window_collection;
constexpr std::uint32_t kMarkerCollection = collection::canJoinAllSpaces | collection::canJoinAllApplications |
                                            collection::stationary | collection::ignoresCycle |
                                            collection::fullScreenAuxiliary;

// The marker's cells drawn black and white at `scale` pixels per point.
std::shared_ptr<platform::gpu::PixelBuffer> markerPicture(const CaptureSourcePattern& pattern, double scale) {
    // 32 points at scale 2 give 64 pixels; the minimum of 8 leaves each of the 8 rows and columns
    // at least one pixel.
    const int side = std::max(8, static_cast<int>(std::lround(32 * scale)));
    auto picture = platform::gpu::PixelBuffer::make(side, side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            // Integer division maps a pixel to its cell, row by row: with side 64, y 20 and x 50
            // give row 2 and column 6, so cell 2 * 8 + 6 = 22. The order of the operators matters,
            // since y * 8 / side must be truncated before it is multiplied by 8.
            const std::size_t cell = static_cast<std::size_t>(y * 8 / side * 8 + x * 8 / side);
            const std::uint8_t c = pattern.colours[cell];
            std::uint8_t* p = picture->baseAddress() + picture->bytesPerRow() * static_cast<std::size_t>(y) + x * 4;
            // Each of the low three bits turns one colour byte fully on or off, so 7 gives white
            // and 0 gives black.
            p[0] = (c & 4) ? 255 : 0;
            p[1] = (c & 2) ? 255 : 0;
            p[2] = (c & 1) ? 255 : 0;
            p[3] = 255;
        }
    return picture;
}

// begin() shows the marker, regionCheck(false) must find all 64 cells, then listDisplays() and
// displaySnapshot() look for it through the filter; a count other than 64 leads on to
// regionCheck(true) and finishAfterRecheck(). Pending steps hold the probe weakly, so it lives as
// long as the cleanup returned by startRouteProbe(). Reporting a result does not close the marker;
// cancel() does.
class RouteProbe : public std::enable_shared_from_this<RouteProbe> {
public:
    RouteProbe(platform::System& system, const DisplayInfo& display, std::function<void(const Result&)> completion)
        : system_(system), display_(display), completion_(std::move(completion)) {}

    // False (and the completion called) when the probe cannot start.
    bool begin() {
        auto* services = system_.find<platform::DisplayServices>();
        auto* permissions = system_.find<platform::Permissions>();
        auto* windows = system_.find<platform::WindowServer>();
        capture_ = system_.find<capture::ScreenCapture>();
        const platform::Rect frame = display_.frame;
        // A display without a captureID is not misrouted; with one, the ID must equal what
        // mirrorsDisplay() reports now. Missing services leave this false and are caught by the
        // next condition.
        const bool misrouted = display_.captureID && services && *display_.captureID != services->mirrorsDisplay(display_.id);
        // 64 points hold the 32-point marker with a 16-point margin on both sides. The finite
        // tests are needed as well, since NaN would pass both size comparisons.
        if (!services || !permissions || !windows || !capture_ || !permissions->preflightScreenCaptureAccess() ||
            !services->isOnline(display_.id) || misrouted || !std::isfinite(frame.width()) ||
            !std::isfinite(frame.height()) || frame.width() < 64 || frame.height() < 64) {
            complete(Result::unavailable());
            return false;
        }
        pattern_ = CaptureSourcePattern::random(frame.size);
        // Both screenshots are cropped to the marker, so the pattern used for counting is a copy
        // that treats the 32 by 32 marker as the whole desktop.
        probePattern_ = pattern_;
        probePattern_.rect = platform::Rect(0, 0, 32, 32);
        probePattern_.desktop = platform::Size{32, 32};
        const platform::Rect bounds = services->bounds(display_.id);  // global points, top-left origin
        // 16 points in from the left and bottom edges: bounds of 1920 by 1080 at the origin give
        // (16, 1032), and the marker ends at y 1064.
        region_ = platform::Rect(bounds.minX() + 16, bounds.minY() + bounds.height() - 48, 32, 32);
        displayHeight_ = bounds.height();

        platform::WindowAttributes attributes;
        attributes.frame = region_;
        attributes.level = kMarkerLevel;
        attributes.ignoresMouseEvents = true;
        attributes.backgroundColor = platform::LayerColour{0, 0, 0, 1};
        attributes.collectionBehavior = kMarkerCollection;
        attributes.sharingType = platform::WindowSharingType::readOnly;
        marker_ = windows->makeWindow(attributes);
        if (marker_) {
            marker_->contentLayer()->setContents(markerPicture(pattern_, std::max(1.0, display_.backingScaleFactor)));
            marker_->orderFront();
            marker_->display();
        }
        began_ = system_.clock().hostReading();
        after(kMarkerSettle, [](RouteProbe& p) { p.regionCheck(false); });
        return true;
    }

    void cancel() {
        // Set first, so pending steps and complete() stay silent from here on. A second call finds
        // no marker and does nothing more.
        cancelled_ = true;
        if (marker_) marker_->close();
        marker_.reset();
    }

private:
    void stage(const std::string& name) {
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, "%.3f", (system_.clock().hostReading() - began_).count());
        appLog("capture route probe display=" + display_.key + " stage=" + name + " elapsed=" + elapsed);
    }

    void complete(const Result& result) {
        if (cancelled_ || done_) return;
        done_ = true;
        if (completion_) completion_(result);
    }

    void unavailable(const platform::Error& error) {
        if (cancelled_) return;
        appLog("independent region diagnostic unavailable: " + error.message);
        complete(Result::unavailable());
    }

    // Runs `step` on the main run loop after `delay`, unless cancelled by then.
    void after(platform::Seconds delay, std::function<void(RouteProbe&)> step) {
        std::weak_ptr<RouteProbe> weak = weak_from_this();
        system_.mainRunLoop().scheduleOnce(platform::Seconds(delay), [weak, step] {
            if (auto self = weak.lock(); self && !self->cancelled_) step(*self);
        });
    }
    // Hands a callback's result to the main run loop.
    template <typename T>
    std::function<void(T)> onMain(std::function<void(RouteProbe&, T)> step) {
        // The loop is captured by itself because the probe may be gone when the answer comes. The
        // probe is locked only inside the posted step, so the answering thread does not touch it.
        std::weak_ptr<RouteProbe> weak = weak_from_this();
        platform::RunLoop& loop = system_.mainRunLoop();
        return [weak, step, &loop](T value) {
            // std::function needs a copyable callable, so the value sits behind a shared pointer;
            // the posted step runs once and can move it out.
            auto shared = std::make_shared<T>(std::move(value));
            loop.post([weak, step, shared] {
                if (auto self = weak.lock(); self && !self->cancelled_) step(*self, std::move(*shared));
            });
        };
    }

    void regionCheck(bool recheck) {
        stage(recheck ? "region-recheck-start" : "region-start");
        using Shot = platform::Result<std::shared_ptr<platform::gpu::PixelBuffer>>;
        capture_->captureImage(region_, onMain<Shot>([recheck](RouteProbe& p, Shot shot) {
                                   if (!shot.ok()) return p.unavailable(shot.error());
                                   const int cells = shot.value() ? p.probePattern_.matchingCells(*shot.value()) : 0;
                                   p.stage((recheck ? "region-recheck-cells-" : "region-cells-") + std::to_string(cells));
                                   if (recheck) return p.finishAfterRecheck(cells);
                                   // A single wrong cell ends the probe here: at 63 of 64 the
                                   // marker is not proven visible, so a count through the display
                                   // ID would say nothing.
                                   if (cells != 64) return p.complete(Result::unavailable());
                                   p.listDisplays();
                               }));
    }

    void listDisplays() {
        stage("display-list-start");
        capture::ShareableContentOptions options;
        options.excludeDesktopWindows = false;
        options.onScreenWindowsOnly = false;
        using Listing = platform::Result<capture::ShareableContent>;
        capture_->getShareableContent(options, onMain<Listing>([](RouteProbe& p, Listing listing) {
                                          if (!listing.ok()) return p.unavailable(listing.error());
                                          p.stage("display-list-ready");
                                          p.displaySnapshot(listing.value());
                                      }));
    }

    void displaySnapshot(const capture::ShareableContent& content) {
        const std::uint32_t wanted = display_.captureID.value_or(display_.id);
        const capture::ShareableDisplay* found = nullptr;
        for (const auto& d : content.displays)
            if (d.displayID == wanted) found = &d;
        // Without a listed display there is no filter to build. The region is read again, and if
        // it still shows 64 cells the result is verified with a display count of -1.
        if (!found) {
            displayCount_ = -1;
            return regionCheck(true);
        }
        stage("display-ID-snapshot-start");
        capture::StreamConfiguration configuration;
        // The 32-point source fills 64 pixels, so each cell is 8 pixels wide whatever the
        // display's scale.
        configuration.width = 64;
        configuration.height = 64;
        configuration.showsCursor = false;
        configuration.capturesAudio = false;
        // The same spot as region_, but measured from the display's own corner, so the minX and
        // minY of its bounds are left out: a height of 1080 gives (16, 1032).
        configuration.sourceRect = platform::Rect(16, displayHeight_ - 48, 32, 32);
        snapshot_ = std::make_shared<CaptureRouteSnapshot>([this](platform::Seconds delay, std::function<void()> action) {
            system_.mainRunLoop().scheduleOnce(delay, std::move(action));
        });
        std::weak_ptr<RouteProbe> weak = weak_from_this();
        // The probe owns the snapshot, so a strong reference back would let the two keep each
        // other alive.
        snapshot_->completion = [weak](const Outcome& outcome) {
            if (auto self = weak.lock(); self && !self->cancelled_) self->snapshotOutcome(outcome);
        };
        // Armed before the capture is requested, so a capture that never answers still ends in an
        // outcome.
        snapshot_->start(kSnapshotTimeout);
        std::weak_ptr<CaptureRouteSnapshot> weakSnapshot = snapshot_;
        // A copy, because the cells are counted on the answering thread without touching the
        // probe.
        const CaptureSourcePattern pattern = probePattern_;
        platform::RunLoop& loop = system_.mainRunLoop();
        capture_->captureSampleBuffer(capture::ContentFilter::display(*found), configuration,
                                      [weakSnapshot, pattern, &loop](platform::Result<capture::SampleBuffer> sample) {
                                          // Counted on the answering thread, delivered on the main one.
                                          Outcome outcome = Outcome::failed();
                                          if (sample.ok() && sample.value().imageBuffer)
                                              outcome = Outcome::captured(pattern.matchingCells(*sample.value().imageBuffer));
                                          loop.post([weakSnapshot, outcome] {
                                              if (auto snapshot = weakSnapshot.lock()) snapshot->deliver(outcome);
                                          });
                                      });
    }

    void snapshotOutcome(const Outcome& outcome) {
        switch (outcome.kind) {
            case Outcome::Kind::timedOut:
                stage("display-ID-snapshot-timeout");
                displayCount_ = -1;
                snapshotTimedOut_ = true;
                break;
            case Outcome::Kind::failed:
                stage("display-ID-snapshot-failed");
                displayCount_ = -1;
                break;
            case Outcome::Kind::captured:
                stage("display-ID-cells-" + std::to_string(outcome.cells));
                displayCount_ = outcome.cells;
                break;
        }
        // 64 cells settle it at once. A lower count may also come from a marker that has since
        // been covered, so the region is read again before the display-ID route is judged.
        if (displayCount_ == 64) return complete(Result::verified(64, 64));
        regionCheck(true);
    }

    void finishAfterRecheck(int cells) {
        // If the recheck still sees 64 cells, a display count of 0 is reported as verified(64, 0):
        // the marker was visible but the filter missed it. If it sees 50, the display count proves
        // nothing and the result is unavailable.
        if (cells != 64) return complete(Result::unavailable());
        complete(snapshotTimedOut_ ? Result::displaySnapshotTimedOut(64) : Result::verified(64, displayCount_));
    }

    platform::System& system_;
    DisplayInfo display_;
    std::function<void(const Result&)> completion_;
    capture::ScreenCapture* capture_ = nullptr;
    CaptureSourcePattern pattern_;
    CaptureSourcePattern probePattern_;
    platform::Rect region_;
    double displayHeight_ = 0;
    std::shared_ptr<platform::ServerWindow> marker_;
    std::shared_ptr<CaptureRouteSnapshot> snapshot_;
    platform::HostTime began_{};
    int displayCount_ = -1;
    bool snapshotTimedOut_ = false;
    bool cancelled_ = false;
    bool done_ = false;
};

}  // namespace

std::function<void()> startRouteProbe(platform::System& system, const DisplayInfo& display,
                                      std::function<void(const CaptureRouteDiagnosis::Result&)> completion) {
    auto probe = std::make_shared<RouteProbe>(system, display, std::move(completion));
    // On failure begin() has already called the completion, before the caller gets a cleanup, and
    // no marker exists, so an empty function is enough. Otherwise the returned function is the
    // probe's only lasting owner, and dropping it stops the remaining steps.
    if (!probe->begin()) return [] {};
    return [probe] { probe->cancel(); };
}

}  // namespace vistrel
