/*
 * Marks the selected display with an outline on its own click-through panel and, where conditions
 * allow, plays a ripple made from a picture of that display. show() reveals the selected panel,
 * shrinks the others and calls startRipple, which waits, captures the display asynchronously and
 * hands the picture to the view's playRipple. Each change of selection raises a generation number
 * that the delayed steps compare, so a late picture is dropped. In the view a single expiry timer
 * serves in turn as first-frame limit, showing time and fade. setDisplays has to supply the
 * displays before show() can reveal one.
 */
#include "Vistrel/displays/ArrangementHoverPresenter.h"

#include <cmath>

#include <QPainter>
#include <QPainterPath>

#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/displays/ArrangementArrows.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/HoverLift.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/core/Clock.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/Screens.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/permissions/Permissions.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "platform/windows/Layer.h"

namespace vistrel {

using platform::Rect;

namespace {

constexpr int kHighlightLevel = 1003;
constexpr double kHighlightHiddenAlpha = 0.001;

// The QImage constructor only wraps the buffer's memory; copy() gives the picture its own pixels,
// so it can outlive the sample.
QImage imageOf(const platform::gpu::PixelBuffer& buffer) {
    return QImage(buffer.baseAddress(), buffer.width(), buffer.height(), static_cast<qsizetype>(buffer.bytesPerRow()),
                  QImage::Format_ARGB32_Premultiplied)
        .copy();
}

}  // namespace

// Shared by all hover views. While it is unset playRipple does nothing beyond removing the old
// ripple, and the outline works alone.
std::function<HoverRippleView*(const QRectF&, const QImage&)> ArrangementHoverView::makeRipple;

// ---- The outline and the ripple ----------------------------------------------------------------------

void ArrangementHoverView::Border::drawRect(QPainter& painter, const QRectF&) {
    // White at 0.9, 1.25 points wide, radius 7, 5 points in from the edges,
    // over a soft black shadow at 0.65 a point below it.
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = bounds().adjusted(5, 5, -5, -5);
    painter.setBrush(Qt::NoBrush);
    // Strokes from 9.25 down to 3.25 points wide overlap with alpha 41 each, so the shadow is
    // darkest near the line and thins outwards.
    for (int ring = 4; ring >= 1; --ring) {
        painter.setPen(QPen(QColor(0, 0, 0, static_cast<int>(std::lround(0.65 * 255 / 4))), 1.25 + ring * 2.0));
        painter.drawRoundedRect(r.translated(0, 1), 7, 7);
    }
    painter.setPen(QPen(QColor(255, 255, 255, static_cast<int>(std::lround(0.9 * 255))), 1.25));
    painter.drawRoundedRect(r, 7, 7);
}

ArrangementHoverView::ArrangementHoverView(platform::System& system, const QRectF& frame) : system_(system) {
    setFrame(frame);
    setAttribute(Qt::WA_TranslucentBackground);
    border = new Border(this);
    border->setFrame(bounds());
}

ArrangementHoverView::~ArrangementHoverView() {
    if (expiry) expiry->cancel();
}

// Outline and ripple both cover the whole view, so a change of the panel's size has to reach both.
void ArrangementHoverView::layout() {
    platform::assertMainThread(system_.mainRunLoop());
    if (border) border->setFrame(bounds());
    if (rippleView) rippleView->setFrame(bounds());
    View::layout();
}

// Ends the ripple in whatever stage it is: the timer for that stage is cancelled, and with
// rippleView null the remaining callbacks find that their ripple is no longer the current one and
// return.
void ArrangementHoverView::removeRipple() {
    platform::assertMainThread(system_.mainRunLoop());
    if (expiry) expiry->cancel();
    expiry.reset();
    if (rippleView) {
        rippleView->removeFromSuperview();
        rippleView->deleteLater();
    }
    rippleView = nullptr;
}

// Takes over the expiry slot, so removeRipple() can cancel a fade just as it cancels the waiting
// stages. The callback holds QPointers, which become null if the view or the ripple is deleted in
// the meantime.
void ArrangementHoverView::fadeRipple(std::function<void()> done) {
    if (!rippleView) return;
    QPointer<HoverRippleView> current = rippleView;
    QPointer<ArrangementHoverView> self = this;
    const double from = current->alphaValue();
    const platform::HostTime start = system_.clock().hostReading();
    platform::System* system = &system_;
    expiry = system_.mainRunLoop().scheduleRepeating(platform::Seconds(1.0 / 60), [self, current, from, start, system, done] {
        if (!self || !current || self->rippleView != current) return;
        const double t = std::min((system->clock().hostReading() - start) / platform::Seconds(1.25), 1.0);
        // Scales from the alpha at the start of the fade, so there is no jump. Starting at 1, the
        // ripple is at 0.5 after 0.625 s and at 0 after 1.25 s.
        current->setAlphaValue(from * (1 - platform::animationProgress(platform::AnimationCurve::easeInEaseOut, t)));
        if (t < 1) return;
        // Not from inside the timer's own block: the removal drops the timer.
        if (self->expiry) self->expiry->cancel();
        system->mainRunLoop().post(done);
    });
}

void ArrangementHoverView::playRipple(const QImage& picture) {
    platform::assertMainThread(system_.mainRunLoop());
    // An older ripple goes first, even if no new one can follow because of Reduce Motion or a
    // missing factory.
    removeRipple();
    if (reduceMotionEnabled() || !makeRipple) return;
    HoverRippleView* ripple = makeRipple(bounds(), picture);
    if (!ripple) return;
    addSubview(ripple);
    ripple->setFrame(bounds());
    // Invisible until its first frame is ready, so an empty ripple view never covers the display.
    ripple->setAlphaValue(0);
    if (border) border->raise();  // the outline stays above the ripple
    rippleView = ripple;
    QPointer<HoverRippleView> current = ripple;
    QPointer<ArrangementHoverView> self = this;
    platform::RunLoop* loop = &system_.mainRunLoop();
    // Removes this ripple only while it is still the current one; a late call meant for an older
    // ripple leaves its successor alone.
    auto expire = [self, current] {
        if (self && current && self->rippleView == current) self->removeRipple();
    };
    // Without a first frame in time the ripple goes.
    expiry = loop->scheduleOnce(platform::Seconds(2.0), expire);
    // The first frame replaces the 2 s limit with the showing time. From then on the ripple lasts
    // 3 s in all, 1.75 s shown and 1.25 s fading.
    ripple->setFirstFrameHandler([self, current, loop, expire] {
        if (!self || !current || self->rippleView != current) return;
        if (self->expiry) self->expiry->cancel();
        current->reveal();
        current->setAlphaValue(1);
        // Shown for 1.75 s, then faded out over 1.25 s and taken away.
        self->expiry = loop->scheduleOnce(platform::Seconds(1.75), [self, current, expire] {
            if (!self || !current || self->rippleView != current) return;
            self->fadeRipple(expire);
        });
    });
}

// ---- The presenter ---------------------------------------------------------------------------------

ArrangementHoverPresenter::ArrangementHoverPresenter(platform::System& system, ArrangementArrows* arrows)
    : system_(system), arrows_(arrows) {
    // The token lets the observer and the delayed capture steps notice that the presenter is gone
    // before they use this.
    std::weak_ptr<int> alive = alive_;
    deactivation_ = system.notificationCenter().addObserver(platform::ui::kApplicationDidResignActiveNotification,
                                                             [this, alive](const platform::Notification&) {
                                                                 if (alive.lock()) show(std::nullopt, nullptr);
                                                             });
}

ArrangementHoverPresenter::~ArrangementHoverPresenter() = default;

void ArrangementHoverPresenter::setDisplays(const std::map<std::string, DisplayInfo>& connected) {
    platform::assertMainThread(system_.mainRunLoop());
    std::map<std::string, Rect> connectedFrames;
    for (const auto& [key, display] : connected) connectedFrames[key] = display.frame;
    // Settings are applied on every change; only a changed arrangement hides the highlight.
    if (connectedFrames != frames) show(std::nullopt, nullptr);
    frames = connectedFrames;
    // Replaced even when the frames are equal, because other details such as the ID to capture or
    // the pixel size may differ.
    displays = connected;
    for (auto it = windows.begin(); it != windows.end();) {
        if (connected.count(it->first)) {
            ++it;
            continue;
        }
        if (selected == it->first) selected.reset();
        it->second->orderOut();
        it = windows.erase(it);
    }
    for (const auto& [key, display] : connected) {
        const Rect& f = display.frame;
        // The lookup inserts an empty entry for a new key, which is filled at once; a known
        // display keeps its window and only its view is resized.
        auto& window = windows[key];
        if (!window)
            window = makePreparedDisplayPanel(f, kHighlightLevel, new ArrangementHoverView(system_, QRectF(0, 0, f.width(), f.height())));
        else if (auto* view = dynamic_cast<ArrangementHoverView*>(window->contentView()))
            view->setFrame(QRectF(0, 0, f.width(), f.height()));
        // A window that is not selected waits at 1 x 1 in its display's corner, the same state in
        // which show() leaves it.
        window->setFrame(selected == key ? f : Rect(f.minX(), f.minY(), 1, 1), false);
    }
}

// Says whether the display may have a ripple: not if the centre of the controls window lies on it,
// or on the screen it is captured from. When the position cannot be determined the answer is yes.
bool ArrangementHoverPresenter::rippleWanted(const std::string& key) const {
    platform::assertMainThread(system_.mainRunLoop());
    auto display = displays.find(key);
    // controlsWindowRef is a plain pointer, so it is used only while controlsWindow, its host, is
    // still set.
    if (!controlsWindow || !controlsWindowRef || display == displays.end()) return true;
    auto* screens = system_.find<platform::Screens>();
    if (!screens) return true;
    const Rect f = controlsWindowRef->frame();
    const platform::Point centre{f.minX() + f.width() / 2, f.minY() + f.height() / 2};
    for (const auto& s : screens->screens()) {
        if (!s.frame.contains(centre)) continue;
        if (s.displayID == display->second.id) return false;
        // A display with its own captureID shows another screen's picture, so the window being on
        // that screen rules out the ripple too.
        return !(display->second.captureID && s.displayID == *display->second.captureID);
    }
    return true;  // the window is on no screen
}

// Selects a display, or none when key is empty. The controls window is stored first because
// rippleWanted() reads it.
void ArrangementHoverPresenter::show(const std::optional<std::string>& key, const platform::ui::Window* window) {
    platform::assertMainThread(system_.mainRunLoop());
    controlsWindowRef = window;
    controlsWindow = window ? window->host() : nullptr;
    bool wanted = false;
    if (key) {
        wanted = rippleWanted(*key);
        // A repeated call for the same display must not restart its ripple. If the controls window
        // has moved so that the answer changed, the call goes through.
        if (selected == key && rippleAllowed == wanted) return;
    } else if (!selected && !rippleAllowed) {
        return;
    }
    selected = key;
    rippleAllowed = wanted;
    // Makes captures still under way for the earlier selection out of date, even if the same
    // display is selected again.
    ++generation;
    for (auto& [k, w] : windows) {
        auto* view = dynamic_cast<ArrangementHoverView*>(w->contentView());
        if (key && k == *key) {
            auto frame = frames.find(k);
            if (frame == frames.end()) continue;
            w->setFrame(frame->second, true);
            if (view) view->setFrame(QRectF(0, 0, frame->second.width(), frame->second.height()));
            w->setAlphaValue(0.97);
            w->orderFrontRegardless();
            if (view) view->removeRipple();
            // The outline is already up at this point; the ripple is an extra that arrives later
            // or not at all.
            if (wanted) startRipple(k, generation);
        } else {
            // The window is not ordered out, just made nearly transparent and tiny, so the next
            // selection can reveal it without creating anything.
            w->setAlphaValue(kHighlightHiddenAlpha);
            if (view) view->removeRipple();
            const Rect f = w->frame();
            w->setFrame(Rect(f.minX(), f.minY(), 1, 1), false);
        }
    }
}

// Gives up silently under Reduce Motion, without screen capture access or for an unknown display.
// Otherwise it runs in three asynchronous steps: the delay, the list of shareable content and the
// capture itself.
void ArrangementHoverPresenter::startRipple(const std::string& key, int expected) {
    platform::assertMainThread(system_.mainRunLoop());
    auto* permissions = system_.find<platform::Permissions>();
    auto display = displays.find(key);
    if (reduceMotionEnabled() || !permissions || !permissions->preflightScreenCaptureAccess() || display == displays.end())
        return;
    // Neither the highlights nor the arrows belong in the picture.
    std::vector<std::uint32_t> leftOut;
    for (auto& [k, w] : windows) leftOut.push_back(static_cast<std::uint32_t>(w->windowNumber()));
    if (arrows_)
        for (auto& [k, w] : arrows_->panels) leftOut.push_back(static_cast<std::uint32_t>(w->windowNumber()));
    // A copy, because setDisplays may replace the map while the capture is under way.
    const DisplayInfo info = display->second;
    std::weak_ptr<int> alive = alive_;
    // True while the presenter exists and the selection is the one this ripple was started for.
    // The token is tested first, as the other two operands read members.
    auto current = [this, alive, key, expected] {
        return alive.lock() && generation == expected && selected == key;
    };
    // A failure is logged only for the selection that is still current; the outline stays as it
    // is.
    auto failed = [this, alive, expected](const platform::Error& error) {
        if (alive.lock() && generation == expected)
            appLog("optional arrangement hover ripple unavailable: " + error.message);
    };
    // The delay spares a capture when the selection changes again quickly.
    system_.mainRunLoop().scheduleOnce(rippleDelay, [this, current, failed, key, info, leftOut] {
        // The controls window may have moved onto this display during the delay, so the question
        // is asked again as well.
        if (!current() || !rippleWanted(key)) return;
        auto* capture = system_.find<platform::capture::ScreenCapture>();
        if (!capture) return;
        platform::capture::ShareableContentOptions options;
        options.excludeDesktopWindows = false;
        options.onScreenWindowsOnly = true;
        capture->getShareableContent(options, [this, current, failed, key, info, leftOut, capture](
                                                  platform::Result<platform::capture::ShareableContent> content) {
            if (!content) return failed(content.error());
            if (!current()) return;
            // A display without a captureID is captured under its own ID.
            const std::uint32_t wantedID = info.captureID.value_or(info.id);
            const platform::capture::ShareableDisplay* shown = nullptr;
            for (const auto& d : content->displays)
                if (d.displayID == wantedID) shown = &d;
            if (!shown) return;
            // The filter takes window objects, not numbers, so the numbers gathered before the
            // delay are matched against the windows listed now.
            std::vector<platform::capture::ShareableWindow> excluded;
            for (const auto& w : content->windows)
                if (std::find(leftOut.begin(), leftOut.end(), w.windowID) != leftOut.end()) excluded.push_back(w);
            platform::capture::StreamConfiguration configuration;
            // Pixels per point: 3840 pixels over a frame 1920 wide give 2. The max avoids a
            // division by zero for an empty frame.
            const double scale = info.pixelSize.width / std::max(info.frame.width(), 1.0);
            const platform::Size size = previewOutputSize(info.frame.width(), info.frame.height(), scale);
            configuration.width = static_cast<int>(size.width);
            configuration.height = static_cast<int>(size.height);
            configuration.showsCursor = false;
            configuration.capturesAudio = false;
            configuration.scalesToFit = true;
            capture->captureSampleBuffer(
                platform::capture::ContentFilter::display(*shown, excluded), configuration,
                [this, current, failed, key](platform::Result<platform::capture::SampleBuffer> sample) {
                    if (!sample) return failed(sample.error());
                    // Checked once more because the capture takes time too. A sample without an
                    // image buffer ends here without a log entry.
                    if (!current() || !rippleWanted(key) || !sample->imageBuffer) return;
                    auto window = windows.find(key);
                    if (window == windows.end()) return;
                    if (auto* view = dynamic_cast<ArrangementHoverView*>(window->second->contentView()))
                        view->playRipple(imageOf(*sample->imageBuffer));
                });
        });
    });
}

}  // namespace vistrel
