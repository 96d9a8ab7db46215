/*
 * Photographs the given displays one after another and lays a window with each picture over its
 * display, where a view animates it. A resize run lets its continuation go on once the windows
 * exist; a restore run first waits until each has drawn a frame, cross-fades from the older
 * windows, reveals the waves and shows the notice. start() and stop() raise `generation`, and
 * callbacks carrying an older number leave the windows alone. prepareResize() must come before the
 * run it belongs to, since its flag picks the notice's text and the closing fade.
 */
#include "Vistrel/restoration/RestorationRipple.h"

#include <algorithm>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/restoration/CompletionOnce.h"
#include "Vistrel/restoration/PresentationWindow.h"
#include "Vistrel/restoration/RestorationRippleGPU.h"
#include "Vistrel/restoration/RestorationRippleView.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/HoverLift.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/core/Clock.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/events/EventMonitors.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/permissions/Permissions.h"

namespace vistrel {
namespace {

namespace cap = platform::capture;
// New windows are ordered in at this alpha so that they can draw a first frame before firstFrame()
// brings them up.
constexpr double kHiddenAlpha = 0.001;

platform::Rect unionOf(const std::vector<DisplayInfo>& displays) {
    if (displays.empty()) return {};
    double x0 = displays[0].frame.minX(), y0 = displays[0].frame.minY();
    double x1 = displays[0].frame.maxX(), y1 = displays[0].frame.maxY();
    // Frames may start left of or below zero: x from -1280 to 0 beside 0 to 1920 gives a union
    // from -1280 with width 3200.
    for (const DisplayInfo& d : displays) {
        x0 = std::min(x0, d.frame.minX());
        y0 = std::min(y0, d.frame.minY());
        x1 = std::max(x1, d.frame.maxX());
        y1 = std::max(y1, d.frame.maxY());
    }
    return platform::Rect(x0, y0, x1 - x0, y1 - y0);
}

}  // namespace

RestorationRipple::RestorationRipple(platform::System& system)
    : readyNotices(system), gpu([] { return RestorationRippleGPU::shared(); }), system_(system) {}

RestorationRipple::~RestorationRipple() { stop(true); }

void RestorationRipple::prepareResize(bool completion, const std::vector<DisplayInfo>& displays) {
    platform::assertMainThread(system_.mainRunLoop());
    resizeCompletion = completion;
    // Without `completion` the set stays empty, and updateDisplays() then takes each display it is
    // given.
    resizeDisplayKeys.clear();
    if (completion)
        for (const DisplayInfo& d : displays) resizeDisplayKeys.insert(d.key);
}

void RestorationRipple::revealAfterResize(const std::vector<DisplayInfo>& displays, std::function<void()> continuation) {
    platform::assertMainThread(system_.mainRunLoop());
    start(false, displays, std::move(continuation));
}

void RestorationRipple::revealAfterRestore(const std::vector<DisplayInfo>& displays, std::function<void()> completion) {
    platform::assertMainThread(system_.mainRunLoop());
    start(true, displays, std::move(completion));
}

void RestorationRipple::removeInputMonitors() {
    if (auto* monitors = system_.find<platform::EventMonitors>()) {
        if (globalInput) monitors->removeMonitor(*globalInput);
        if (localInput) monitors->removeMonitor(*localInput);
    }
    globalInput.reset();
    localInput.reset();
}

void RestorationRipple::retire(RippleWindow& entry) {
    // Stops the view before the window goes out. The entry itself is not destroyed here, which
    // dropRetiring() and updateDisplays() count on.
    if (entry.view) entry.view->stop();
    if (entry.window) entry.window->orderOut();
}

void RestorationRipple::showNotice(const std::vector<DisplayInfo>& displays) {
    if (closing && closing()) return;
    readyNotices.show(resizeCompletion ? "Done" : "Ready.", displays);
}

// Older windows stay on screen while the new pictures are taken, so only timers, monitors and
// reveal state are reset at first. buildWindows() later moves those windows aside.
void RestorationRipple::start(bool final, const std::vector<DisplayInfo>& displays, std::function<void()> completion) {
    if (!final) readyNotices.dismiss();
    if (expiry) expiry->cancel();
    expiry.reset();
    if (readyTimer) readyTimer->cancel();
    readyTimer.reset();
    removeInputMonitors();
    const int g = ++generation;
    latestDisplays = displays;
    readyKeys_.clear();
    revealStarted_ = false;

    auto* permissions = system_.find<platform::Permissions>();
    const bool permitted = permissions && permissions->preflightScreenCaptureAccess();
    // Without motion, permission or displays there is no ripple. The notice follows stop(true),
    // which would otherwise take it away, and the completion runs inside this call.
    if (reduceMotionEnabled() || !permitted || displays.empty()) {
        stop(true);
        latestDisplays = displays;
        if (final) showNotice(displays);
        if (completion) completion();
        return;
    }
    auto once = std::make_shared<CompletionOnce>(std::move(completion));
    // The older windows still lie over the displays, so their numbers are noted to keep them out
    // of the new pictures.
    std::vector<std::uint32_t> own;
    for (const auto& [key, entry] : windows) own.push_back(static_cast<std::uint32_t>(entry.window->windowNumber()));
    for (const auto& entry : retiring) own.push_back(static_cast<std::uint32_t>(entry.window->windowNumber()));
    std::weak_ptr<int> alive = lifetime_;
    // The deadline spans the captures and, in a restore run, the wait for the first frames. When
    // it comes first it drops the windows and still fires the completion.
    auto deadline = system_.mainRunLoop().scheduleOnce(kDeadline, [this, alive, g, once, final, displays] {
        if (alive.expired()) return once->fire();
        completeReveal(g, once, final, displays);
    });

    auto* screenCapture = system_.find<cap::ScreenCapture>();
    if (!screenCapture) return failed(final, "screen capture is not available", g, once, deadline, displays);
    cap::ShareableContentOptions options;
    options.onScreenWindowsOnly = true;
    options.excludeDesktopWindows = false;
    platform::RunLoop* loop = &system_.mainRunLoop();
    screenCapture->getShareableContent(options, [this, alive, loop, final, displays, g, once, deadline,
                                                 own](platform::Result<cap::ShareableContent> content) {
        loop->post([=, this, content = std::move(content)] {
            if (alive.expired()) return once->fire();
            if (!content) return failed(final, content.error().message, g, once, deadline, displays);
            capture(final, displays, 0, std::make_shared<cap::ShareableContent>(*content), {}, g, once, deadline, own);
        });
    });
}

void RestorationRipple::failed(bool final, const std::string& message, int g, const std::shared_ptr<CompletionOnce>& once,
                               const std::shared_ptr<platform::Timer>& deadline, const std::vector<DisplayInfo>& displays) {
    // A stale run fires its own completion and touches nothing else, as the windows may now belong
    // to a newer run.
    if (generation != g) return once->fire();
    stop(true);
    if (final) showNotice(displays);
    appLog("restoration ripple unavailable: " + message);
    deadline->cancel();
    once->fire();
}

// Works through the displays by calling itself from each answer, so one capture runs at a time.
// With three displays the indices 0, 1 and 2 take pictures and index 3 builds the windows.
void RestorationRipple::capture(bool final, std::vector<DisplayInfo> displays, std::size_t index,
                                std::shared_ptr<cap::ShareableContent> content,
                                std::vector<std::pair<DisplayInfo, std::shared_ptr<platform::gpu::PixelBuffer>>> pictures,
                                int g, std::shared_ptr<CompletionOnce> once, std::shared_ptr<platform::Timer> deadline,
                                std::vector<std::uint32_t> own) {
    // A newer sequence, or the deadline came first: no windows from this one.
    if (generation != g) return once->fire();
    if (once->finished) return;
    if (index == displays.size()) return buildWindows(final, displays, pictures, g, once, deadline);
    const DisplayInfo& display = displays[index];
    const platform::DisplayID wanted = display.captureID.value_or(display.id);
    const auto found = std::find_if(content->displays.begin(), content->displays.end(),
                                    [&](const cap::ShareableDisplay& d) { return d.displayID == wanted; });
    // A display missing from the list is passed over and gets no window; the run goes on with the
    // next.
    if (found == content->displays.end())
        return capture(final, std::move(displays), index + 1, content, std::move(pictures), g, once, deadline, own);
    const auto excluded = excludedWindowNumbers(std::set<std::uint32_t>(own.begin(), own.end()));
    std::vector<cap::ShareableWindow> leaveOut;
    for (const auto& w : content->windows)
        if (excluded.contains(static_cast<std::uint32_t>(w.windowID))) leaveOut.push_back(w);
    const double longer = std::max(display.pixelSize.width, display.pixelSize.height);
    // A resize picture is held to 2560 pixels on its longer side: 5120 x 2880 gives factor 0.5 and
    // 2560 x 1440. Smaller displays are not enlarged, and the inner max avoids dividing by zero.
    const double factor = final ? 1.0 : std::min(2560 / std::max(longer, 1.0), 1.0);
    cap::StreamConfiguration configuration;
    configuration.width = std::max(1, static_cast<int>(std::round(display.pixelSize.width * factor)));
    configuration.height = std::max(1, static_cast<int>(std::round(display.pixelSize.height * factor)));
    configuration.showsCursor = false;
    configuration.capturesAudio = false;
    configuration.scalesToFit = true;
    configuration.colourSpaceName = "sRGB";
    auto* screenCapture = system_.find<cap::ScreenCapture>();
    if (!screenCapture) return failed(final, "screen capture is not available", g, once, deadline, displays);
    std::weak_ptr<int> alive = lifetime_;
    platform::RunLoop* loop = &system_.mainRunLoop();
    screenCapture->captureSampleBuffer(
        cap::ContentFilter::display(*found, leaveOut), configuration,
        [=, this](platform::Result<cap::SampleBuffer> sample) mutable {
            loop->post([=, this, sample = std::move(sample)]() mutable {
                if (alive.expired()) return once->fire();
                // An error ends the whole run, while an answer without an image only leaves this
                // display out.
                if (!sample) return failed(final, sample.error().message, g, once, deadline, displays);
                if (sample->imageBuffer) pictures.emplace_back(displays[index], sample->imageBuffer);
                capture(final, std::move(displays), index + 1, content, std::move(pictures), g, once, deadline, own);
            });
        });
}

void RestorationRipple::buildWindows(
    bool final, const std::vector<DisplayInfo>& displays,
    const std::vector<std::pair<DisplayInfo, std::shared_ptr<platform::gpu::PixelBuffer>>>& pictures, int g,
    std::shared_ptr<CompletionOnce> once, std::shared_ptr<platform::Timer> deadline) {
    // The union takes in displays without a picture too, and the views share one start time so
    // that their waves run together.
    const platform::Rect world = unionOf(displays);
    const platform::HostTime started = system_.clock().hostReading();
    dropRetiring();
    // The present windows move to `retiring` and stay visible until the new ones can take over.
    // One older set at most is kept, since the set before it is dropped first.
    for (auto& [key, entry] : windows) retiring.push_back(std::move(entry));
    windows.clear();

    const auto rippleGPU = gpu ? gpu() : nullptr;
    std::weak_ptr<int> alive = lifetime_;
    for (const auto& [display, picture] : pictures) {
        RestorationRippleView::Options options;
        options.frame = display.frame;
        options.picture = picture;
        options.finalWave = final;
        options.waitingForReveal = final;
        options.sharedWorld = false;
        options.waveStarted = started;
        options.local = display.frame;
        options.world = world;
        options.backingScale = display.backingScaleFactor;
        auto view = RestorationRippleView::make(system_, options, rippleGPU);
        if (!view) continue;
        auto window = makePresentationWindow({display.frame, kRippleWindowLevel, true});
        window->setContentLayer(view->layer());
        window->setAlphaValue(kHiddenAlpha);
        // Serves only to tell this window from a later one under the same key; it is compared and
        // not dereferenced.
        const ClickThroughCaptureWindow* number = window.get();
        const std::string key = display.key;
        view->onFirstFrame = [this, alive, key, number, final, g, once, deadline, displays] {
            if (!alive.expired()) firstFrame(key, number, final, g, once, deadline, displays);
        };
        window->orderFrontRegardless();
        windows[key] = RippleWindow{std::move(window), std::move(view)};
    }

    // If no view could be made the run ends as a failure would, with the notice after stop(true)
    // because that dismisses notices.
    if (windows.empty()) {
        stop(true);
        if (final) showNotice(displays);
        deadline->cancel();
        once->fire();
        return;
    }
    // A limit for windows that nothing else has removed: a restore run fades them, a resize run
    // drops them at once and leaves `generation` as it is.
    expiry = system_.mainRunLoop().scheduleOnce(final ? kFinalExpiry : kWaitingExpiry, [this, alive, g, final] {
        if (alive.expired() || generation != g) return;
        if (final) {
            fadeOut(g, platform::Seconds(0.3), nullptr);
            return;
        }
        dropAll();
        expiry.reset();
    });
    // A resize goes on as soon as the windows are ordered in; their first frames raise the alpha
    // in firstFrame().
    if (!final) {
        deadline->cancel();
        once->fire();
        return;
    }
    if (auto* monitors = system_.find<platform::EventMonitors>()) {
        platform::RunLoop* loop = &system_.mainRunLoop();
        // Stopping removes the monitors, so it runs after the handler returns.
        auto stopLater = [this, alive, loop, g] {
            loop->post([this, alive, g] {
                if (!alive.expired() && generation == g) stop(true);
            });
        };
        globalInput = monitors->addGlobalMonitor(ReadyNotices::kDismissMask,
                                                 [stopLater](const platform::InputEvent&) { stopLater(); });
        localInput = monitors->addLocalMonitor(ReadyNotices::kDismissMask, [stopLater](const platform::InputEvent& event) {
            stopLater();
            return std::optional<platform::InputEvent>(event);
        });
    }
}

void RestorationRipple::firstFrame(const std::string& key, const ClickThroughCaptureWindow* window, bool final, int g,
                                   std::shared_ptr<CompletionOnce> once, std::shared_ptr<platform::Timer> deadline,
                                   std::vector<DisplayInfo> displays) {
    if (generation != g) return;
    const auto it = windows.find(key);
    if (it == windows.end() || it->second.window.get() != window) return;
    if (!final) {
        it->second.window->setAlphaValue(1);
        // Older windows go when the last new one is opaque, so no display lies bare while another
        // is still waiting for its frame.
        const bool allShown = std::all_of(windows.begin(), windows.end(),
                                          [](const auto& entry) { return entry.second.window->alphaValue() == 1; });
        if (allShown) dropRetiring();
        return;
    }
    readyKeys_.insert(key);
    // Waits until each window has reported, and the flag keeps a further first frame from starting
    // the cross-fade twice.
    if (revealStarted_ || readyKeys_.size() < windows.size()) return;
    revealStarted_ = true;
    deadline->cancel();
    // Counts both groups together: two new windows and one retiring make 3, and the third fade to
    // end goes on to retireWindows().
    auto remaining = std::make_shared<std::size_t>(windows.size() + retiring.size());
    std::weak_ptr<int> alive = lifetime_;
    auto groupEnded = [this, alive, remaining, g, once, displays] {
        if (--*remaining > 0) return;
        if (alive.expired()) return once->fire();
        retireWindows(g, once, displays);
    };
    for (auto& [k, entry] : windows)
        entry.window->animateAlpha(1, kCrossFade, platform::AnimationCurve::easeInEaseOut, groupEnded);
    for (auto& entry : retiring)
        entry.window->animateAlpha(0, kCrossFade, platform::AnimationCurve::easeInEaseOut, groupEnded);
}

void RestorationRipple::retireWindows(int g, const std::shared_ptr<CompletionOnce>& once,
                                      const std::vector<DisplayInfo>& displays) {
    platform::assertMainThread(system_.mainRunLoop());
    if (generation != g) return once->fire();
    // The older windows have faded out by now, so dropping them changes nothing on screen; only
    // then are the waves revealed.
    dropRetiring();
    for (auto& [key, entry] : windows) entry.view->reveal();
    std::weak_ptr<int> alive = lifetime_;
    // Leaves one frame at 60 per second between the start of the waves and the notice. The
    // completion fires even when the run went stale in that time.
    system_.mainRunLoop().scheduleOnce(platform::Seconds(1.0 / 60), [this, alive, g, once, displays] {
        if (alive.expired() || generation != g) return once->fire();
        showNotice(displays);
        once->fire();
        if (resizeCompletion) fadeOut(g, platform::Seconds(2.5), nullptr);
    });
}

void RestorationRipple::completeReveal(int g, const std::shared_ptr<CompletionOnce>& once, bool showReady,
                                       const std::vector<DisplayInfo>& displays) {
    platform::assertMainThread(system_.mainRunLoop());
    // Acts only while the run is current and unfinished. stop(true) raises `generation`, so
    // pictures that come later build no windows, and the notice has to follow it to stay up.
    if (generation == g && !once->finished) {
        stop(true);
        if (showReady) showNotice(displays);
    }
    once->fire();
}

void RestorationRipple::stop(bool dismissingNotices) {
    platform::assertMainThread(system_.mainRunLoop());
    // Raised before the windows go, because destroying one can run a fade's completion inside this
    // call, and that must already count as stale.
    ++generation;
    if (expiry) expiry->cancel();
    expiry.reset();
    if (readyTimer) readyTimer->cancel();
    readyTimer.reset();
    removeInputMonitors();
    if (dismissingNotices) readyNotices.dismiss();
    dropAll();
}

// A window closes as it is destroyed, which ends a fade that runs and calls
// its completion at once, and that completion may stop the ripple. So the
// entries leave the lists before they are destroyed, and such a stop finds
// nothing of theirs.
void RestorationRipple::dropRetiring() {
    std::vector<RippleWindow> leaving = std::move(retiring);
    retiring.clear();
    for (auto& entry : leaving) retire(entry);
}

// Leaves `generation`, timers and notices alone, unlike stop(), so the resize expiry can remove
// windows without making the run stale.
void RestorationRipple::dropAll() {
    dropRetiring();
    std::map<std::string, RippleWindow> leaving = std::move(windows);
    windows.clear();
    for (auto& [key, entry] : leaving) retire(entry);
}

void RestorationRipple::fadeOut(int g, platform::Seconds duration, std::function<void()> completion) {
    platform::assertMainThread(system_.mainRunLoop());
    // A stale call does nothing and does not run `completion`.
    if (g != generation) return;
    if (windows.empty()) {
        stop(false);
        if (completion) completion();
        return;
    }
    auto remaining = std::make_shared<std::size_t>(windows.size());
    auto done = std::make_shared<std::function<void()>>(std::move(completion));
    std::weak_ptr<int> alive = lifetime_;
    for (auto& [key, entry] : windows) {
        // A late first frame would otherwise raise the alpha again in the middle of the fade.
        entry.view->onFirstFrame = nullptr;
        entry.window->animateAlpha(0, duration, platform::AnimationCurve::easeInEaseOut, [this, alive, remaining, done, g] {
            // The count goes down first, so a window is counted even when the run is stale; the
            // last one stops the ripple but keeps the notices up.
            if (--*remaining > 0 || alive.expired() || generation != g) return;
            stop(false);
            if (*done) (*done)();
        });
    }
}

void RestorationRipple::updateDisplays(const std::vector<DisplayInfo>& displays) {
    platform::assertMainThread(system_.mainRunLoop());
    latestDisplays.clear();
    // After a finished resize the ripple keeps to the displays that prepareResize() recorded.
    for (const DisplayInfo& d : displays)
        if (!resizeCompletion || resizeDisplayKeys.contains(d.key)) latestDisplays.push_back(d);
    const platform::Rect world = unionOf(latestDisplays);
    std::vector<RippleWindow> leaving;  // destroyed after the walk (see dropRetiring)
    for (auto it = windows.begin(); it != windows.end();) {
        const auto found = std::find_if(latestDisplays.begin(), latestDisplays.end(),
                                        [&](const DisplayInfo& d) { return d.key == it->first; });
        if (found == latestDisplays.end()) {
            retire(it->second);
            leaving.push_back(std::move(it->second));
            it = windows.erase(it);
            continue;
        }
        it->second.window->setFrame(found->frame, true);
        // The union is passed to each remaining view, since moving or removing one display can
        // change it for the others.
        it->second.view->updateGeometry(found->frame, world);
        it->second.view->layout(found->frame.size, found->backingScaleFactor);
        ++it;
    }
}

}  // namespace vistrel
