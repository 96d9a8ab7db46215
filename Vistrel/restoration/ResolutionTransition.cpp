/*
 * Holds one window for its whole life and moves it between two states: tiny and almost
 * transparent, or opaque over a display with that display's picture in it. cover() runs through
 * capture() to show() in asynchronous steps, while a timer can let the caller go on first;
 * fadeOut() polls and then ends in clear(). Both clear() and cover() raise generation_, and a
 * callback that carries an older number leaves the window alone. Callbacks also hold a weak
 * lifetime_ and test it before touching a member, since they may run after destruction.
 */
#include "Vistrel/restoration/ResolutionTransition.h"

#include <QImage>
#include <QPainter>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/restoration/CompletionOnce.h"
#include "Vistrel/restoration/PresentationWindow.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/core/Clock.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/permissions/Permissions.h"

namespace vistrel {
namespace {

const platform::Rect kIdleFrame(0, 0, 2, 2);
constexpr double kIdleAlpha = 0.001;

}  // namespace

void StillPictureView::drawRect(QPainter& painter, const QRectF&) {
    if (!image || !image->baseAddress()) return;
    // The QImage borrows the pixel buffer's memory without a copy, so `image` must keep the buffer
    // alive while this draws. The row length is passed on its own because rows may be longer than
    // width times four bytes.
    const QImage picture(image->baseAddress(), image->width(), image->height(), static_cast<qsizetype>(image->bytesPerRow()),
                         QImage::Format_ARGB32_Premultiplied);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(bounds(), picture);
}

ResolutionTransition::ResolutionTransition(platform::System& system) : system_(system) {
    window_ = makePresentationWindow({kIdleFrame, kRippleWindowLevel, false});
    auto view = std::make_unique<StillPictureView>();
    imageView_ = view.get();
    window_->setContentView(view.release());
    window_->setAlphaValue(kIdleAlpha);
    window_->orderFrontRegardless();
}

ResolutionTransition::~ResolutionTransition() {
    if (timer_) timer_->cancel();
    if (expiry_) expiry_->cancel();
    window_->orderOut();
}

void ResolutionTransition::cover(const std::optional<std::string>& displayKey, const std::vector<DisplayInfo>& displays,
                                 std::function<void()> then) {
    platform::assertMainThread(system_.mainRunLoop());
    // Ends an earlier cover first. Its late callbacks then see a newer generation, run their own
    // continuation and leave the new cover alone.
    clear();
    auto* permissions = system_.find<platform::Permissions>();
    if (!permissions || !permissions->preflightScreenCaptureAccess() || !displayKey) {
        if (then) then();
        return;
    }
    const auto it = std::find_if(displays.begin(), displays.end(), [&](const DisplayInfo& d) { return d.key == *displayKey; });
    if (it == displays.end()) {
        if (then) then();
        return;
    }
    // The key is set before a picture exists. A fadeOut() that comes in between finds no image and
    // goes to clear(), which makes the capture on its way stale.
    key_ = *displayKey;
    const int generation = ++generation_;
    const std::uint32_t captureDisplay = it->captureID.value_or(it->id);
    auto once = std::make_shared<CompletionOnce>(std::move(then));
    // Timer and capture share one CompletionOnce, so whichever comes first lets the change go on.
    // A picture that arrives after the timer is dropped, because the screen may already have
    // changed by then.
    auto fallback = system_.mainRunLoop().scheduleOnce(kScreenshotLimit, [once] { once->fire(); });
    capture(*it, captureDisplay, generation, once, fallback);
}

void ResolutionTransition::capture(const DisplayInfo& display, std::uint32_t captureDisplay, int generation,
                                   std::shared_ptr<CompletionOnce> once, std::shared_ptr<platform::Timer> fallback) {
    namespace cap = platform::capture;
    auto* screenCapture = system_.find<cap::ScreenCapture>();
    if (!screenCapture) {
        fallback->cancel();
        once->fire();
        return;
    }
    std::weak_ptr<int> alive = lifetime_;
    platform::RunLoop* loop = &system_.mainRunLoop();
    auto failed = [once, fallback](const platform::Error& error) {
        appLog("resize preview cover unavailable: " + error.message);
        fallback->cancel();
        once->fire();
    };
    cap::ShareableContentOptions options;
    options.excludeDesktopWindows = false;
    options.onScreenWindowsOnly = true;
    screenCapture->getShareableContent(options, [this, alive, loop, display, captureDisplay, generation, once, fallback,
                                                 failed, screenCapture](platform::Result<cap::ShareableContent> content) {
        loop->post([=, this, content = std::move(content)] {
            if (alive.expired()) return once->fire();
            if (!content) return failed(content.error());
            const auto found = std::find_if(content->displays.begin(), content->displays.end(),
                                            [&](const cap::ShareableDisplay& d) { return d.displayID == captureDisplay; });
            // Gives up without a cover when the display is not in the list, a newer call has
            // raised the generation or the time limit has already let the change go on.
            if (found == content->displays.end() || generation_ != generation || once->finished) return once->fire();
            // The cover's own number goes in as well, so that the window does not end up in its
            // own picture.
            const auto excluded = excludedWindowNumbers({static_cast<std::uint32_t>(window_->windowNumber())});
            std::vector<cap::ShareableWindow> windows;
            for (const auto& w : content->windows)
                if (excluded.contains(static_cast<std::uint32_t>(w.windowID))) windows.push_back(w);
            cap::StreamConfiguration configuration;
            configuration.width = std::max(1, static_cast<int>(display.pixelSize.width));
            configuration.height = std::max(1, static_cast<int>(display.pixelSize.height));
            configuration.showsCursor = false;
            configuration.capturesAudio = false;
            configuration.scalesToFit = true;
            screenCapture->captureSampleBuffer(
                cap::ContentFilter::display(*found, windows), configuration,
                [=, this](platform::Result<cap::SampleBuffer> sample) {
                    loop->post([=, this, sample = std::move(sample)] {
                        if (alive.expired()) return once->fire();
                        if (!sample) return failed(sample.error());
                        if (generation_ != generation || once->finished || !sample->imageBuffer) return once->fire();
                        // The display must still show what was captured.
                        auto* services = system_.find<platform::DisplayServices>();
                        if (!services) return once->fire();
                        const platform::DisplayID source = services->mirrorsDisplay(display.id);
                        // A display with a captureID must still mirror exactly that display, one
                        // without must mirror none; otherwise the picture belongs to another
                        // arrangement.
                        const bool sourceMatches =
                            display.captureID ? source == *display.captureID : source == platform::kNoDisplay;
                        const platform::Rect bounds = services->bounds(display.id);
                        const double mainHeight = services->bounds(services->mainDisplayID()).height();
                        // Display bounds count downwards from the main display's top, frames
                        // upwards from its bottom. With a main height of 1080, bounds from y 1080
                        // to 1880 give a frame at 1080 - 1880 = -800.
                        const platform::Rect now(bounds.minX(), mainHeight - bounds.maxY(), bounds.width(), bounds.height());
                        if (!sourceMatches || !rectsNearlyEqual(now, display.frame)) return once->fire();
                        // The cover goes up before the continuation fires, since the continuation
                        // is what starts the resolution change.
                        show(display, sample->imageBuffer, generation);
                        fallback->cancel();
                        once->fire();
                    });
                });
        });
    });
}

void ResolutionTransition::show(const DisplayInfo& display, std::shared_ptr<const platform::gpu::PixelBuffer> picture,
                                int generation) {
    imageView_->image = std::move(picture);
    window_->setFrame(display.frame, true);
    imageView_->setFrame(QRectF(0, 0, display.frame.width(), display.frame.height()));
    imageView_->setNeedsDisplay();
    // Turns opaque only once picture, frame and view size are in place, so nothing half set up is
    // seen.
    window_->setAlphaValue(1);
    window_->orderFrontRegardless();
    std::weak_ptr<int> alive = lifetime_;
    expiry_ = system_.mainRunLoop().scheduleOnce(kExpiry, [this, alive, generation] {
        if (!alive.expired() && generation_ == generation) clear();
    });
}

void ResolutionTransition::clear() {
    platform::assertMainThread(system_.mainRunLoop());
    ++generation_;
    if (timer_) timer_->cancel();
    timer_.reset();
    if (expiry_) expiry_->cancel();
    expiry_.reset();
    key_.reset();
    readySince_.reset();
    window_->setAlphaValue(kIdleAlpha);
    imageView_->image.reset();
    window_->setFrame(kIdleFrame, false);
}

void ResolutionTransition::fadeOut(std::function<bool(const std::string&)> ready) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!key_ || !imageView_->image) {
        clear();
        return;
    }
    readySince_.reset();
    const int generation = generation_;
    if (timer_) timer_->cancel();
    std::weak_ptr<int> alive = lifetime_;
    timer_ = system_.mainRunLoop().scheduleRepeating(platform::Seconds(1.0 / 60), [this, alive, generation, ready = std::move(ready)] {
        if (alive.expired() || generation_ != generation || !key_) return;
        // One false answer starts the hold again, and an empty `ready` counts as false, which
        // leaves the cover to its expiry timer.
        if (!ready || !ready(*key_)) {
            readySince_.reset();
            return;
        }
        const platform::HostTime now = system_.clock().hostReading();
        if (!readySince_) readySince_ = now;
        // With `ready` first true at 2.00 s the fade starts at the first tick from 2.10 s on; a
        // false at 2.05 and true again at 2.07 moves that to 2.17.
        if (now - *readySince_ < kSettleHold) return;
        // The local keeps the timer object alive to the end of this callback, while timer_ is
        // already empty for a later fadeOut().
        std::shared_ptr<platform::Timer> poll = std::move(timer_);
        poll->cancel();
        // A cover() or clear() during the fade raises the generation, and the fade's end then
        // leaves the new state alone.
        window_->animateAlpha(kIdleAlpha, kFadeDuration, platform::AnimationCurve::easeInEaseOut, [this, alive, generation] {
            if (!alive.expired() && generation_ == generation) clear();
        });
    });
}

}  // namespace vistrel
