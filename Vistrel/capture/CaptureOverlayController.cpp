// Creation, start, the asynchronous stream start, stop and the stream's end.
#include "Vistrel/capture/CaptureOverlayController.h"

#include "platform/cursor/CursorServices.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/capture/CaptureHealthRegistry.h"
#include "Vistrel/capture/CaptureOverlayError.h"
#include "Vistrel/capture/CaptureRecoveryFade.h"
#include "Vistrel/capture/CaptureRouteWatch.h"
#include "Vistrel/capture/CaptureSessionSupport.h"
#include "Vistrel/capture/CaptureSourceMarkerWindow.h"
#include "Vistrel/capture/CaptureSourceProof.h"
#include "Vistrel/capture/MetalOverlayView.h"
#include "Vistrel/capture/MissionControlMonitor.h"
#include "Vistrel/capture/SaturationFrameRenderer.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/MainRunLoopTimers.h"
#include "Vistrel/retro/RetroCursorWindow.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Json.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/events/EventMonitors.h"
#include "platform/gpu/Device.h"
#include "platform/gpu/MetalLayer.h"
#include "platform/imaging/Context.h"
#include "platform/permissions/Permissions.h"
#include "platform/windows/Layer.h"

namespace vistrel {

namespace cap = platform::capture;
namespace ui = platform::ui;
using capture_support::describe;

// Only stores its arguments. The work that can fail is in create, which also needs weak_from_this,
// and that works only once a shared pointer owns the object.
CaptureOverlayController::CaptureOverlayController(platform::System& system, const DisplayInfo& display,
                                                   const DisplayAdjustment& adjustment, bool showsOverlay, Dependencies dependencies)
    : system_(system), dependencies_(std::move(dependencies)), currentAdjustment_(adjustment), display_(display), showsOverlay_(showsOverlay) {}

CaptureOverlayController::~CaptureOverlayController() {
    // The owner stops a session before dropping it; a session dropped running
    // still tears down its window and stream.
    if (!isStopped_) stop();
}

platform::HostTime CaptureOverlayController::now() const { return system_.clock().hostReading(); }

// Dereferenced without a test, so the owner must supply it, as with the recovery fade and the
// Mission Control monitor below. Only the health registry is allowed to be null.
CaptureCPUSettings& CaptureOverlayController::cpuSettings() const { return *dependencies_.cpuSettings; }
CaptureHealthRegistry* CaptureOverlayController::healthRegistry() const { return dependencies_.healthRegistry; }
CaptureRecoveryFade& CaptureOverlayController::recoveryFade() const { return *dependencies_.recoveryFade; }
MissionControlMonitor& CaptureOverlayController::missionControl() const { return *dependencies_.missionControl; }

void CaptureOverlayController::logLine(const std::string& line) const { appLog(line); }

// Queues the block for the main thread and never runs it directly. The block is skipped when the
// session no longer exists, but a stopped session still gets it, so a block has to test isStopped_
// itself, as startCapture does.
void CaptureOverlayController::onMain(std::function<void(CaptureOverlayController&)> block) const {
    std::weak_ptr<const CaptureOverlayController> weak = weak_from_this();
    system_.mainRunLoop().post([weak, block = std::move(block)] {
        if (auto self = std::const_pointer_cast<CaptureOverlayController>(weak.lock())) block(*self);
    });
}

// The timer holds the session weakly, so it does not keep it alive. The caller keeps the returned
// timer in order to cancel it, as stop does with the watchdog.
std::shared_ptr<platform::Timer> CaptureOverlayController::mainTimer(platform::Seconds interval, std::function<void(CaptureOverlayController&)> tick) {
    std::weak_ptr<CaptureOverlayController> weak = weak_from_this();
    return system_.mainRunLoop().scheduleRepeating(platform::Seconds(interval), [weak, tick = std::move(tick)] {
        if (auto self = weak.lock()) tick(*self);
    });
}

// Returns 0 for every unknown rate: no display services, no mode, or a rate that is zero, negative
// or not finite. captureFrameRate turns that 0 into 60.
double CaptureOverlayController::displayRefreshRate(platform::System& system, std::uint32_t displayID) {
    auto* displays = system.find<platform::DisplayServices>();
    if (!displays) return 0;
    auto mode = displays->currentMode(displayID);
    return mode && mode->refreshRate > 0 && std::isfinite(mode->refreshRate) ? mode->refreshRate : 0;
}

// A native rate of 144 gives 144, or 60 in medium mode. A rate of 0.5 is raised to 1, and an
// unknown rate counts as 60.
double CaptureOverlayController::captureFrameRate() const {
    platform::assertMainThread(system_.mainRunLoop());
    double rate = std::isfinite(nativeRefreshRate_) && nativeRefreshRate_ > 0 ? std::max(nativeRefreshRate_, 1.0) : 60;
    if (cpuSettings().mode() == CaptureCPUMode::medium) rate = std::min(rate, 60.0);
    return rate;
}

// The only way to a usable session: it builds the object under a shared pointer and then runs
// create. The caller must still call start.
platform::Result<std::shared_ptr<CaptureOverlayController>> CaptureOverlayController::make(platform::System& system, const DisplayInfo& display,
                                                                                          const DisplayAdjustment& adjustment,
                                                                                          bool showsOverlay, Dependencies dependencies) {
    std::shared_ptr<CaptureOverlayController> session(
        new CaptureOverlayController(system, display, adjustment, showsOverlay, std::move(dependencies)));
    if (auto status = session->create(); !status.ok()) {
        // The flag keeps the destructor from running stop on a half-built session. The window is
        // closed here instead, if create got far enough to make one.
        session->isStopped_ = true;  // nothing was started
        if (session->overlayWindow_) session->overlayWindow_->close();
        return status.error();
    }
    return session;
}

// The returned function keeps a reference to the system, which must outlive it, and its own copy
// of the dependencies, which every session it makes receives.
OverlayCaptureFactory CaptureOverlayController::factory(platform::System& system, Dependencies dependencies) {
    return [&system, dependencies](const DisplayInfo& display, const DisplayAdjustment& adjustment,
                                   bool showsOverlay) -> platform::Result<std::shared_ptr<OverlayCapture>> {
        auto made = make(system, display, adjustment, showsOverlay, dependencies);
        if (!made.ok()) return made.error();
        return std::shared_ptr<OverlayCapture>(made.value());
    };
}

// Builds everything that does not need the stream: probe context, view, window, renderer and
// callbacks. The registry and the GPU device are checked first, so the commonest refusals come
// before any window exists. Nothing is shown or captured until start.
platform::Status CaptureOverlayController::create() {
    probeQueue_ = system_.makeQueue("vistrel.capture.content-check");
    // For the first 20 s startContentProbe plans its probes 2 s apart instead of 30.
    probeWarmupUntil_ = now() + platform::Seconds(20);

    auto* registry = healthRegistry();
    if (!registry || !registry->ready()) return CaptureOverlayError{CaptureOverlayError::Case::recoveryUnavailable}.error();
    auto device = dependencies_.device ? dependencies_.device : platform::gpu::Device::systemDefault();
    if (!device) return CaptureOverlayError{CaptureOverlayError::Case::noMetalDevice}.error();
    platform::imaging::ContextOptions probeOptions;
    probeOptions.cacheIntermediates = false;
    probeContext_ = std::make_shared<platform::imaging::Context>(device, probeOptions);

    // A provisional size from the display record; continueWithContent replaces it once the
    // geometry is verified.
    pixelSize_ = {std::floor(display_.pixelSize.width), std::floor(display_.pixelSize.height)};

    // The content view and its Metal layer, then the overlay window.
    RetroSurroundView::Environment frameEnvironment;
    frameEnvironment.runLoop = &system_.mainRunLoop();
    platform::System* system = &system_;
    frameEnvironment.pointer = [system]() -> std::optional<platform::Point> {
        auto* cursor = system->find<platform::CursorServices>();
        return cursor ? std::optional<platform::Point>(cursor->pointerLocation()) : std::nullopt;
    };
    // A display record without a positive scale is treated as having scale 2.
    const double scale = display_.backingScaleFactor > 0 ? display_.backingScaleFactor : 2;
    frameEnvironment.backingScale = [scale] { return scale; };
    frameEnvironment.notifications = &system_.notificationCenter();
    frameEnvironment.userFrames = dependencies_.userFrames;
    // Reading and lighting a cabinet picture takes seconds under load: never on the main thread.
    frameEnvironment.preparation = system_.globalQueue();
    contentView_ = std::make_shared<MetalOverlayView>(device, display_, showsOverlay_, std::move(frameEnvironment));
    contentView_->metalLayer()->setDrawableSize({pixelSize_.width, pixelSize_.height});
    contentView_->layer()->setOpacity(0);
    overlayWindow_ = std::make_shared<ClickThroughCaptureWindow>(display_.frame, ui::style::nonactivatingPanel);
    overlayWindow_->setCollectionBehavior(ui::collection::canJoinAllSpaces | ui::collection::stationary | ui::collection::ignoresCycle |
                                          ui::collection::fullScreenAuxiliary | ui::collection::canJoinAllApplications);
    overlayWindow_->setHidesOnDeactivate(false);
    overlayWindow_->setHasShadow(false);
    // The overlay covers the whole display, so mouse events must pass through to the windows
    // beneath.
    overlayWindow_->setIgnoresMouseEvents(true);
    overlayWindow_->setOpaque(false);
    overlayWindow_->setLevel(capture_support::kOverlayLevel);
    // The window has to stay readable for screen capture. continueWithContent looks it up in the
    // shareable list, to exclude it from the desktop stream and to photograph it alone for the
    // output check, and fails the session when it is absent.
    overlayWindow_->setSharingType(ui::SharingType::readOnly);
    // Together with the layer's zero opacity this keeps the window practically invisible, because
    // start orders it to the front before any frame has arrived.
    overlayWindow_->setAlphaValue(0.001);
    overlayWindow_->setContentLayer(contentView_->layer());

    SaturationFrameRenderer::Configuration configuration;
    configuration.device = device;
    configuration.metalLayer = contentView_->drawableSource();
    configuration.adjustment = currentAdjustment_;
    configuration.renderingEnabled = showsOverlay_;
    configuration.nativeSize = display_.pixelSize;
    configuration.rasterSize = display_.rasterSize;
    configuration.expectedPixelSize = pixelSize_;
    configuration.refreshRate = displayRefreshRate(system_, display_.id);
    configuration.logicalSize = display_.frame.size;
    configuration.cpuSettings = dependencies_.cpuSettings;
    configuration.arcadeGrids = dependencies_.arcadeGrids;
    auto made = SaturationFrameRenderer::make(system_, configuration);
    // The window already exists at this point; make closes it when this error is returned.
    if (!made.ok()) return made.error();
    renderer_ = std::move(made).value();

    // The retro frame and the renderer.
    const std::string key = display_.key;
    auto currentSpace = dependencies_.currentSpace;
    contentView_->retroFrame().fullscreenSpace = [currentSpace, key]() -> std::optional<std::string> {
        return currentSpace ? currentSpace(key) : std::nullopt;
    };
    renderer_->setArcadeDisplayKey(display_.key);
    // The renderer keeps this callback, so it holds the view weakly and does not extend the view's
    // life.
    std::weak_ptr<MetalOverlayView> weakView = contentView_;
    renderer_->setOnPortraitContent([weakView](bool portrait) {
        if (auto view = weakView.lock()) view->retroFrame().portraitContentDetected = portrait;
    });
    contentView_->retroFrame().update(currentAdjustment_.retro);
    contentView_->retroFrame().setPresentationAmount(0);

    nativeRefreshRate_ = displayRefreshRate(system_, display_.id);
    // The renderer starts with its blend at zero, matching the hidden layer and the retro frame's
    // presentation amount of 0 above.
    renderer_->setFilterBlend(0, 0, false);

    // Renderer callbacks: the first presentation runs on the presented
    // handler's thread and only logs; the others hop to the main thread.
    const std::uint32_t id = display_.id;
    renderer_->setOnFirstPresentation([id] { appLog("capture verified first on-screen presentation physical=" + std::to_string(id)); });
    std::weak_ptr<CaptureOverlayController> weak = weak_from_this();
    // The renderer calls these on its render queue, which can outlive the System at exit.
    std::shared_ptr<platform::RunLoopPoster> loop = system_.mainRunLoop().poster();
    renderer_->setOnFirstFrame([weak, loop](int generation) {
        loop->post([weak, generation] {
            if (auto self = weak.lock()) self->revealFirstFrame(generation);
        });
    });
    renderer_->setOnInvalidGeometry([weak, loop] {
        loop->post([weak] {
            auto self = weak.lock();
            // The session may have been stopped between the renderer's call and this block's turn
            // on the main thread; a stopped session must not report a failure.
            if (self && !self->isStopped_) self->fail(CaptureOverlayError{CaptureOverlayError::Case::geometryChanged}.error());
        });
    });

    // Placement: the window's moved and resized notices.
    const std::string number = std::to_string(overlayWindow_->windowNumber());
    for (const char* name : {platform::kWindowDidMoveNotification, platform::kWindowDidResizeNotification})
        placementObservers_.push_back(system_.notificationCenter().addObserver(name, [weak, number](const platform::Notification& n) {
            // Notices name their window by its number as text. Those for other windows are
            // ignored, while one that names no window is treated as a possible change of this one.
            if (n.object && *n.object != number) return;
            if (auto self = weak.lock()) self->windowPlacementChanged();
        }));
    return platform::Status::success();
}

// Puts the still invisible window in place, begins watching and then queues the capture. It must
// run after a successful create, since it uses the renderer, view and window without testing them.
void CaptureOverlayController::start() {
    platform::assertMainThread(system_.mainRunLoop());
    if (isStopped_) return;
    captureWatchdog_ =
        mainTimer(capture_support::kWatchdogInterval, [](CaptureOverlayController& s) { s.watchdogTick(); });
    // The registration comes before the capture is requested, so the monitor already covers the
    // wait for the first frame. stop removes it again.
    if (auto* registry = healthRegistry()) registry->registerHealth(renderer_->health(), display_.id);
    contentView_->layout();
    overlayWindow_->orderFrontRegardless();
    contentView_->retroFrame().setWindow(display_.frame);

    // Pointer monitors: a pointer over the display redraws the retro pointer.
    if (auto* monitors = system_.find<platform::EventMonitors>()) {
        using platform::EventType;
        const platform::EventMask mask = platform::eventMask(EventType::mouseMoved) | platform::eventMask(EventType::leftMouseDragged) |
                                         platform::eventMask(EventType::rightMouseDragged) |
                                         platform::eventMask(EventType::otherMouseDragged);
        std::weak_ptr<CaptureOverlayController> weak = weak_from_this();
        auto pointerMoved = [weak](const platform::InputEvent& event) {
            auto self = weak.lock();
            if (!self || self->isStopped_) return;
            const bool inside = self->display_.frame.contains(event.location);
            // The first event outside also asks for a redraw, so the picture is brought up to date
            // once after the pointer has left. For the sequence inside, outside, outside, the
            // first two events redraw and the third does not.
            if (inside || self->pointerInside_) self->renderer_->requestPointerRedraw();
            self->pointerInside_ = inside;
        };
        pointerMonitors_.push_back(monitors->addGlobalMonitor(mask, pointerMoved));
        // A local monitor sees the application's own events before they are delivered; returning
        // the event unchanged lets them continue to their windows.
        pointerMonitors_.push_back(monitors->addLocalMonitor(mask, [pointerMoved](const platform::InputEvent& event) {
            pointerMoved(event);
            return std::optional<platform::InputEvent>(event);
        }));
    }

    std::weak_ptr<CaptureOverlayController> weak = weak_from_this();
    overviewPauseObserver_ = system_.notificationCenter().addObserver(desktopOverviewPauseChangedNotification,
                                                                      [weak](const platform::Notification&) {
                                                                          if (auto self = weak.lock()) self->updateOverviewSubscription();
                                                                      });
    overviewPauseObserved_ = true;
    // The observer reports only later changes, so the present setting is applied once by hand.
    updateOverviewSubscription();
    // Posted rather than called, so start returns before any failure of the capture can reach the
    // owner.
    onMain([](CaptureOverlayController& s) { s.startCapture(); });
}

// Brings the subscription into line with the setting and can be called any number of times: an
// existing subscription is kept, and a missing one is not cancelled. Sessions without an overlay
// never subscribe.
void CaptureOverlayController::updateOverviewSubscription() {
    if (isStopped_ || !showsOverlay_) return;
    const bool pauses = appDefaults().boolean(capture_support::kPausesFiltersForDockAndMissionControlKey).value_or(false);
    if (pauses) {
        if (overviewSubscription_) return;
        std::weak_ptr<CaptureOverlayController> weak = weak_from_this();
        overviewSubscription_ = missionControl().subscribe([weak](const std::vector<platform::Rect>& covered) {
            auto self = weak.lock();
            if (!self || self->isStopped_) return;
            auto* displays = self->system_.find<platform::DisplayServices>();
            if (!displays) return;
            const platform::Rect bounds = displays->bounds(self->display_.id);
            bool isCovered = false;
            for (const auto& rect : covered) {
                const platform::Rect i = rectIntersection(rect, bounds);
                // One rectangle alone must cover at least half the width and half the height. On a
                // 1920 x 1080 display, 960 x 540 is enough, while two rectangles 900 wide side by
                // side are not added together.
                if (!i.isEmpty() && i.width() >= bounds.width() / 2 && i.height() >= bounds.height() / 2) isCovered = true;
            }
            self->setOverviewActive(isCovered);
        });
    } else {
        if (overviewSubscription_) missionControl().unsubscribe(*overviewSubscription_);
        overviewSubscription_.reset();
        // After unsubscribing no callback would come to end an active overview, so the state is
        // cleared here.
        setOverviewActive(false);
    }
}

// Covers each window in the click-through class's list, not just this session's, so that overlays
// on other displays and the retro cursor window can be excluded too.
std::vector<cap::ShareableWindow> CaptureOverlayController::ownClickThroughWindows(const cap::ShareableContent& content) const {
    const std::vector<int> numbers = ClickThroughCaptureWindow::allWindowNumbers();
    std::vector<cap::ShareableWindow> windows;
    for (const auto& window : content.windows)
        if (std::find(numbers.begin(), numbers.end(), int(window.windowID)) != numbers.end()) windows.push_back(window);
    return windows;
}

// First step of the start on the main thread: permission, source proof, then the content list,
// which continues in continueWithContent. Each refusal goes through fail, because start has
// already returned and has no result to give.
void CaptureOverlayController::startCapture() {
    if (isStopped_) return;
    auto* permissions = system_.find<platform::Permissions>();
    // A system without a permission service counts as not permitted.
    const bool permitted = permissions && permissions->preflightScreenCaptureAccess();
    logLine(std::string("screen capture preflight granted=") + (permitted ? "true" : "false"));
    if (!permitted) {
        logLine("screen capture request denied or waiting for restart");
        fail(CaptureOverlayError{CaptureOverlayError::Case::displayNotShareable, display_.id}.error());
        return;
    }
    logLine("screen capture access available");
    // Needed when the picture comes from another display: verifiedPresentation then relies on this
    // proof that the captured source is the right one. It is armed before the stream is requested.
    if (display_.captureID && showsOverlay_) armSourceProof();
    auto* capture = system_.find<cap::ScreenCapture>();
    if (!capture) {
        fail(CaptureOverlayError{CaptureOverlayError::Case::displayNotShareable, display_.id}.error());
        return;
    }
    std::weak_ptr<CaptureOverlayController> weak = weak_from_this();
    // Windows that are not on screen are listed as well, so an overlay that is hidden at this
    // moment can still be found and excluded.
    capture->getShareableContent({.excludeDesktopWindows = false, .onScreenWindowsOnly = false},
                                 [weak](platform::Result<cap::ShareableContent> content) {
                                     if (auto self = weak.lock()) self->continueWithContent(std::move(content));
                                 });
}

// Chooses the source display, sets up both filters, verifies the geometry and starts the stream.
// Each step relies on the one before, and every failure ends the session's start through fail.
void CaptureOverlayController::continueWithContent(platform::Result<cap::ShareableContent> result) {
    if (isStopped_) return;
    if (!result.ok()) {
        fail(result.error());
        return;
    }
    const cap::ShareableContent& content = result.value();
    std::string ids;
    for (const auto& d : content.displays) ids += (ids.empty() ? "" : ",") + std::to_string(d.displayID);
    logLine("shareable displays=" + ids);

    auto shareable = [&](std::uint32_t id) -> const cap::ShareableDisplay* {
        for (const auto& d : content.displays)
            if (d.displayID == id) return &d;
        return nullptr;
    };
    std::uint32_t source = display_.captureID.value_or(display_.id);
    // The normal source is the display named by captureID, else the display itself. A key marked
    // as a wrong route switches to the physical display, but only if that one can be captured:
    // display 3 capturing display 5 then uses 3 when it is listed, and otherwise stays with 5.
    if (wrongRouteDisplayKeys().count(display_.key) && shareable(display_.id)) source = display_.id;
    actualCaptureID_ = source;
    const cap::ShareableDisplay* target = shareable(source);
    if (!target) {
        logLine("selected display " + std::to_string(source) + " not present in shareable display list");
        fail(CaptureOverlayError{CaptureOverlayError::Case::displayNotShareable, source}.error());
        return;
    }
    // Without this exclusion the stream would capture its own graded picture and grade it again
    // with every frame.
    const std::vector<cap::ShareableWindow> excluded = ownClickThroughWindows(content);
    const int overlayNumber = overlayWindow_->windowNumber();
    logLine("overlay window number=" + std::to_string(overlayNumber) + " excludedWindows=" + std::to_string(excluded.size()) +
            " sharingType=readOnly");
    const cap::ShareableWindow* overlay = nullptr;
    for (const auto& w : excluded)
        if (int(w.windowID) == overlayNumber) overlay = &w;
    // Without the overlay in the list it would be neither excluded from the stream nor available
    // to the output check, so the session does not start.
    if (!overlay) {
        fail(CaptureOverlayError{CaptureOverlayError::Case::overlayNotShareable}.error());
        return;
    }
    const std::optional<int> cursorWindow = retroCursorWindowNumber();
    // True only when the cursor window exists and was really among the excluded windows; having a
    // window number alone is not enough.
    cursorLayerExcluded_ = cursorWindow && std::any_of(excluded.begin(), excluded.end(),
                                                       [&](const cap::ShareableWindow& w) { return int(w.windowID) == *cursorWindow; });
    logLine(std::string("retro cursor layer excluded=") + (cursorLayerExcluded_ ? "true" : "false"));
    // The first filter sees the desktop without the overlays and feeds the stream. The second sees
    // only this overlay and serves the output check of the content probe.
    captureFilter_ = cap::ContentFilter::display(*target, excluded);
    outputCaptureFilter_ = cap::ContentFilter::desktopIndependentWindow(*overlay);

    platform::Size backing;
    if (auto status = verifyGeometry(source, *captureFilter_, backing); !status.ok()) {
        fail(status.error());
        return;
    }
    // From here the verified backing size replaces the provisional one. The renderer and the layer
    // must get the same size as the stream's frames, so all of them are set before the stream is
    // made.
    pixelSize_ = {std::max(std::floor(backing.width), 1.0), std::max(std::floor(backing.height), 1.0)};
    renderer_->resetPhosphor();
    renderer_->setExpectedPixelSize(pixelSize_);
    renderer_->setNativeSize(backing);
    contentView_->metalLayer()->setDrawableSize({pixelSize_.width, pixelSize_.height});

    if (showsOverlay_) watchRoute();
    const cap::StreamConfiguration configuration = makeStreamConfiguration(captureRequestedVisible_);
    // Records which visibility the configuration was made for, so that a later request can be
    // compared with what the stream is really using.
    appliedVisible_ = captureRequestedVisible_;
    auto* capture = system_.find<cap::ScreenCapture>();
    auto stream = capture->makeStream(*captureFilter_, configuration, weak_from_this());
    if (!stream) {
        fail(cap::captureError(cap::CaptureErrorCode::failedToStart, "The stream could not be created."));
        return;
    }
    if (auto added = stream->addStreamOutput(renderer_, cap::OutputType::screen, renderer_->captureQueue()); !added.ok()) {
        fail(added.error());
        return;
    }
    // Stored before the start completes, so that a stop in the meantime finds the stream and an
    // early error from it is recognised as this session's.
    stream_ = stream;
    // Each enter needs exactly one leave. A successful start leaves in streamStarted, a failed one
    // leaves at once, and a start that outlived its session or was overtaken by stop leaves when
    // the stream has been stopped again.
    captureStopGroup().enter();
    std::weak_ptr<CaptureOverlayController> weak = weak_from_this();
    const std::size_t excludedCount = excluded.size();
    stream->startCapture([weak, stream, source, excludedCount](platform::Status status) {
        auto self = weak.lock();
        if (!self) {
            // The session is gone: stop what was started and leave the group once.
            if (status.ok())
                stopStreamAndLeaveGroup([stream](std::function<void()> done) { stream->stopCapture([done](platform::Status) { done(); }); });
            else
                captureStopGroup().leave();
            return;
        }
        self->streamStarted(stream, source, excludedCount, status);
    });
}

// Ends the asynchronous start on one of three paths: failed, stopped meanwhile, or running. Each
// path accounts once for the stop group entered before the start.
void CaptureOverlayController::streamStarted(const std::shared_ptr<cap::Stream>& stream, std::uint32_t source, std::size_t excluded,
                                             platform::Status status) {
    if (!status.ok()) {
        captureStopGroup().leave();
        // Forgets the stream only if it is still the current one; stop may have taken it already.
        if (stream_ == stream) stream_.reset();
        if (!isStopped_) fail(status.error());
        return;
    }
    if (isStopped_) {
        // Stopped while the start was awaited: stop the stream again; the
        // group entered for the start is left once, when that stop completes.
        stopStreamAndLeaveGroup([stream](std::function<void()> done) { stream->stopCapture([done](platform::Status) { done(); }); });
        return;
    }
    stream_ = stream;
    updateCaptureCadence();
    logLine("capture timing nativeHz=" + describe(nativeRefreshRate_) + " requestedFPS=" + describe(captureFrameRate()));
    logLine("stream started display=" + std::to_string(display_.id) + " captureSource=" + std::to_string(source) +
            " pixels=" + std::to_string(std::int64_t(pixelSize_.width)) + "x" + std::to_string(std::int64_t(pixelSize_.height)) +
            " excludedWindows=" + std::to_string(excluded));
    captureStopGroup().leave();
}

// Checks that the source's size in points matches this display and that the filter agrees with it,
// and returns the source's pixel size in backing. When the source has no readable mode, two
// stricter routes through the mirrored display are tried before the check fails. Without success,
// backing must not be used.
platform::Status CaptureOverlayController::verifyGeometry(std::uint32_t source, const cap::ContentFilter& filter, platform::Size& backing) {
    auto& displays = system_.get<platform::DisplayServices>();
    const platform::Size frameSize = display_.frame.size;
    // Both sides must differ by less than one unit: 1920 against 1919.5 matches, 1920 against 1919
    // does not.
    auto within1 = [](platform::Size a, platform::Size b) {
        return std::abs(a.width - b.width) < 1 && std::abs(a.height - b.height) < 1;
    };
    const platform::Size content = filter.contentRect.size;
    platform::Size expected;
    if (auto mode = displays.currentMode(source)) {
        expected = {double(mode->width), double(mode->height)};
        backing = {double(mode->pixelWidth), double(mode->pixelHeight)};
    } else {
        auto receiver = displays.currentMode(display_.id);
        const std::uint32_t mirrored = displays.mirrorsDisplay(display_.id);
        // The substitutes below are accepted only when this display is reported as a mirror of the
        // very source being captured; any other display without a mode is refused.
        const bool mirror = source != display_.id && mirrored == source;
        const platform::Rect sourceBounds = displays.bounds(source), receiverBounds = displays.bounds(display_.id);
        const double mainHeight = displays.bounds(displays.mainDisplayID()).height();
        if (receiver && mirror && sourceBounds.width() > 0 && sourceBounds.height() > 0 && rectsNearlyEqual(sourceBounds, receiverBounds) &&
            within1({double(receiver->width), double(receiver->height)}, frameSize) &&
            within1({double(receiver->pixelWidth), double(receiver->pixelHeight)}, display_.pixelSize)) {
            // First substitute: the mirrored display's own mode, taken when both displays have the
            // same bounds and that mode matches the display record in points and pixels.
            expected = {double(receiver->width), double(receiver->height)};
            backing = {double(receiver->pixelWidth), double(receiver->pixelHeight)};
            logLine("capture mode cache unavailable; exact mirrored receiver geometry verified; fresh source pixel proof remains required");
        } else if (std::isfinite(mainHeight) && mainHeight > 0 && mirror && rectsNearlyEqual(sourceBounds, receiverBounds) &&
                   rectsNearlyEqual(platform::Rect(sourceBounds.minX(), mainHeight - sourceBounds.maxY(), sourceBounds.width(),
                                                   sourceBounds.height()),
                                    display_.frame) &&
                   display_.frame.width() <= display_.pixelSize.width && display_.frame.height() <= display_.pixelSize.height &&
                   confirmedSize(content, frameSize, display_.pixelSize)) {
            // Second substitute, from the display record alone. The source's bounds, flipped to
            // count upwards from the main display's lower edge, must match the record's frame, the
            // frame must not exceed the pixel size, and the filter must confirm both.
            expected = frameSize;
            backing = display_.pixelSize;
            logLine("capture mode cache unavailable; exact mirrored AppKit screen geometry verified; fresh source pixel proof remains required");
        } else {
            auto size = [](const std::optional<platform::DisplayMode>& m, bool pixels) {
                if (!m) return std::string("nil");
                return describe(pixels ? platform::Size{double(m->pixelWidth), double(m->pixelHeight)}
                                       : platform::Size{double(m->width), double(m->height)});
            };
            logLine("capture metadata unavailable source=" + std::to_string(source) + " physical=" + std::to_string(display_.id) +
                    " mirror=" + std::to_string(mirrored) + " sourceBounds=" + describe(sourceBounds) +
                    " receiverBounds=" + describe(receiverBounds) + " screen=" + describe(display_.frame) +
                    " backing=" + describe(display_.pixelSize) + " filter=" + describe(filter.contentRect) +
                    " receiverMode=" + size(receiver, false) + "/" + size(receiver, true));
            return CaptureOverlayError{CaptureOverlayError::Case::captureMetadataUnverified}.error();
        }
    }
    // Catches a display whose mode changed after its record was made; an overlay of the old size
    // would not fit the picture.
    if (!within1(expected, frameSize)) {
        logLine("capture geometry changed source=" + std::to_string(source) + " mode=" + describe(expected) + " screen=" + describe(frameSize));
        return CaptureOverlayError{CaptureOverlayError::Case::geometryChanged}.error();
    }
    // The filter's own size is checked last, against the values just settled, because it decides
    // what the stream really delivers.
    if (!confirmedSize(content, expected, backing)) {
        logLine("capture metadata mismatch source=" + std::to_string(source) + " filter=" + describe(filter.contentRect) +
                " mode=" + describe(expected) + " backing=" + describe(backing));
        return CaptureOverlayError{CaptureOverlayError::Case::captureMetadataUnverified}.error();
    }
    logLine("capture geometry source=" + std::to_string(source) + " reportedScale=" + describe(filter.pointPixelScale) +
            " points=" + std::to_string(std::int64_t(content.width)) + "x" + std::to_string(std::int64_t(content.height)) +
            " backing=" + std::to_string(std::int64_t(backing.width)) + "x" + std::to_string(std::int64_t(backing.height)));
    return platform::Status::success();
}

// Ends the session for good; a second call does nothing. Observers and timers go first, then the
// renderer, the window and finally the stream, whose stop completes later.
void CaptureOverlayController::stop() {
    platform::assertMainThread(system_.mainRunLoop());
    if (isStopped_) return;
    // Set before anything is torn down, so callbacks that arrive during or after it see a stopped
    // session and return.
    isStopped_ = true;
    if (auto* monitors = system_.find<platform::EventMonitors>())
        for (auto monitor : pointerMonitors_) monitors->removeMonitor(monitor);
    pointerMonitors_.clear();
    overviewPauseObserver_.reset();
    if (overviewSubscription_) missionControl().unsubscribe(*overviewSubscription_);
    overviewSubscription_.reset();
    if (sourceMarker_) sourceMarker_->close();
    sourceMarker_.reset();
    if (captureWatchdog_) captureWatchdog_->cancel();
    captureWatchdog_.reset();
    captureFilter_.reset();
    outputCaptureFilter_.reset();
    if (transitionTimer_) transitionTimer_->cancel();
    transitionTimer_.reset();
    placementObservers_.clear();
    // The renderer stops before the window is ordered out and closed, since it draws into that
    // window's layer.
    if (renderer_) renderer_->stop();
    if (contentView_) {
        contentView_->retroFrame().hideFrame();
        contentView_->retroFrame().setWindow(std::nullopt);
    }
    // A window whose presentation has been transferred stays on screen; it is neither ordered out
    // here nor closed below.
    if (!presentationTransferred_ && overlayWindow_) overlayWindow_->orderOut();
    if (renderer_)
        if (auto* registry = healthRegistry()) registry->unregisterHealth(renderer_->health());
    if (!presentationTransferred_ && overlayWindow_) overlayWindow_->close();
    if (stream_) {
        // The stream is moved into the closure, which keeps it alive until its stop has completed.
        // If a start is still pending, streamStarted stops the stream once more, and that stop is
        // covered by the start's own entry in the group.
        auto stream = std::move(stream_);
        stream_.reset();
        captureStopGroup().enter();
        stopStreamAndLeaveGroup([stream](std::function<void()> done) { stream->stopCapture([done](platform::Status) { done(); }); });
    }
}

// Passes the error to the main thread, where the session's state may be read. The plain pointer is
// only compared, never followed, so it does no harm if the stream is gone by then. Errors of a
// stream that is no longer the current one are ignored.
void CaptureOverlayController::streamDidStopWithError(cap::Stream& stream, const platform::Error& error) {
    std::weak_ptr<CaptureOverlayController> weak = weak_from_this();
    cap::Stream* stopped = &stream;
    system_.mainRunLoop().post([weak, stopped, error] {
        auto self = weak.lock();
        if (!self || self->isStopped_ || self->stream_.get() != stopped) return;
        self->fail(error);
    });
}

}  // namespace vistrel
