/*
 * Draws a replacement pointer while the mouse is over one of the given targets and hands back the
 * system pointer elsewhere. A 60 Hz timer, input events and new target lists all lead to tick,
 * which decides whether a replacement may show, picks or builds its image, takes a lease, places
 * and fades it, and passes the framed targets to the frame input. When a check fails, tick leaves
 * through hideReplacement or handleExit, which undo the display and release the lease. The work is
 * bound to the main thread, and a flag remembers that the system pointer still has to come back.
 */
#include "Vistrel/retro/interaction/RetroCursorController.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "Vistrel/retro/RetroSurroundView.h"
#include "Vistrel/retro/interaction/RetroBend.h"
#include "Vistrel/retro/interaction/RetroCursorLayer.h"
#include "Vistrel/retro/interaction/RetroVolume.h"
#include "platform/apps/RunningApplications.h"
#include "platform/core/Clock.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/cursor/CursorServices.h"

namespace vistrel {

using platform::CursorImage;
using platform::Point;

namespace retrocursor {

// Besides the fading, tick uses this to decide whether a cursor missing from the catalogue is
// still drawn on an unframed target.
bool filterFades(RetroFilter filter) { return filter == RetroFilter::monochromeTV || filter == RetroFilter::vhs; }

// Looks at the fourth byte of each four-byte pixel, its alpha. Any value above zero counts, so a
// faint cursor passes and only a fully transparent one is refused.
bool hasOpaquePixel(const RetroCursorBitmap& bitmap) {
    for (std::size_t i = 3; i < bitmap.pixels.size(); i += 4)
        if (bitmap.pixels[i] != 0) return true;
    return false;
}

// The fill colour bytes of the pixel-art pointer for a style.
std::array<int, 3> fillBytes(const RetroCursorStyle& style) {
    if (style.classic) return {24, 27, 28};
    // Scales 0...1 to 0...242, so 0.5 becomes 121. NaN and infinities become 0 before rounding, as
    // they have no valid integer value.
    auto byte = [](double c) { return static_cast<int>(std::lround((std::isfinite(c) ? std::clamp(c, 0.0, 1.0) : 0.0) * 242)); };
    return {byte(style.red), byte(style.green), byte(style.blue)};
}

// The 64-bit FNV-1a hash. It stands in for the catalogue index in the cache key when a cursor is
// not in the catalogue.
std::uint64_t bytesHash(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (std::uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
    return hash;
}

bool isLoginOrAuthentication(const std::optional<std::string>& bundle) {
    return bundle && (*bundle == "com.apple.loginwindow" || *bundle == "com.apple.SecurityAgent" ||
                      *bundle == "com.apple.CoreServicesUIAgent");
}

}  // namespace retrocursor

RetroCursorController::RetroCursorController(platform::System& system, RetroVolume* volume)
    : system_(system), volume_(volume) {
    auto* cursors = system_.find<platform::CursorServices>();
    // Callbacks hold this weak handle instead of the controller. The destructor resets self_,
    // after which a late callback finds nothing to lock and does nothing.
    std::weak_ptr<RetroCursorController*> weak = self_;
    input_ = std::make_unique<RetroFrameInput>(system_);
    input_->onExit = [weak](Point p) {
        if (auto self = weak.lock()) (*self)->handleExit(p);
    };
    // After a failure tick keeps the replacement hidden for two seconds, then tries again by
    // itself.
    input_->onFailure = [weak] {
        auto self = weak.lock();
        if (!self) return;
        (*self)->routingFailedUntil_ = (*self)->now() + platform::Seconds(2);
        (*self)->hideReplacement(true);
    };
    if (cursors) {
        const auto entries = systemCursorCatalogue(*cursors);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!entries[i]) continue;
            if (auto bitmap = RetroCursorBitmap::make(*entries[i]))
                catalogue_.push_back({static_cast<std::int64_t>(i), *entries[i], *bitmap});
        }
    }
    layer_ = std::make_unique<RetroCursorLayer>(system_, cursors);
    // By default every lease is granted, so the controller works without anyone recording leases.
    recordLease = [](const std::optional<RetroCursorLease>&) { return true; };
    currentCursor = [cursors]() -> std::optional<CursorImage> {
        return cursors ? cursors->currentSystemCursor() : std::nullopt;
    };
    point = [cursors] { return cursors ? cursors->pointerLocation() : Point{}; };
}

RetroCursorController::~RetroCursorController() {
    stop();
    self_.reset();
}

platform::Uptime RetroCursorController::now() const { return clockOverride ? clockOverride() : system_.clock().uptimeReading(); }

bool RetroCursorController::permitted() const {
    if (permissionForTest) return permissionForTest();
    return layer_ && layer_->platform().available();
}

void RetroCursorController::setPowerOff(std::function<void(const std::string&)> powerOff) {
    platform::assertMainThread(system_.mainRunLoop());
    powerOff_ = powerOff;
    input_->powerOff = std::move(powerOff);
}
void RetroCursorController::setDialValue(std::function<std::optional<double>(const std::string&, RetroFrameDial)> value) {
    platform::assertMainThread(system_.mainRunLoop());
    input_->value = std::move(value);
}
void RetroCursorController::setDialChange(std::function<void(const std::string&, RetroFrameDial, double)> change) {
    platform::assertMainThread(system_.mainRunLoop());
    input_->change = std::move(change);
}

std::optional<std::string> RetroCursorController::frontmostBundleIdentifier() const {
    auto* apps = system_.find<platform::RunningApplications>();
    if (!apps) return std::nullopt;
    auto front = apps->frontmostApplication();
    return front ? front->bundleIdentifier : std::nullopt;
}

// The first match wins, so the order of the list decides between overlapping targets. A target
// without an isEnabled function counts as enabled. The pointer refers into targets_ and must not
// be kept once that list changes.
const RetroCursorController::Target* RetroCursorController::targetAt(Point p) const {
    for (const Target& t : targets_)
        if (t.frame.contains(p) && (!t.isEnabled || t.isEnabled())) return &t;
    return nullptr;
}

void RetroCursorController::setTargets(std::vector<Target> targets) {
    platform::assertMainThread(system_.mainRunLoop());
    targets_ = std::move(targets);
    if (targets_.empty()) {
        stop();
        return;
    }
    // The timer also stands for the observer and the monitors, which are set up with it, so a
    // later call does not install them twice. Without permission nothing is installed, and the
    // next call with targets tries again.
    if (permitted() && !timer_ && observeEvents) {
        std::weak_ptr<RetroCursorController*> weak = self_;
        timer_ = system_.mainRunLoop().scheduleRepeating(platform::Seconds(1.0 / 60), [weak] {
            if (auto self = weak.lock()) (*self)->tick(false);
        });
        activationObserver_ = system_.notificationCenter().addObserver(
            platform::kWorkspaceDidActivateApplicationNotification, [weak](const platform::Notification&) {
                if (auto self = weak.lock()) (*self)->handleActivation();
            });
        if (auto* monitors = system_.find<platform::EventMonitors>()) {
            globalMonitor_ = monitors->addGlobalMonitor(kMonitorMask, [weak](const platform::InputEvent& e) {
                if (auto self = weak.lock()) (*self)->handleMonitoredEvent(e);
            });
            platform::RunLoop* loop = &system_.mainRunLoop();
            localMonitor_ = monitors->addLocalMonitor(kMonitorMask, [weak, loop](const platform::InputEvent& e) {
                // Handled in a later turn of the run loop, while the event itself is passed on
                // unchanged to the application.
                loop->post([weak, e] {
                    if (auto self = weak.lock()) (*self)->handleMonitoredEvent(e);
                });
                return std::optional<platform::InputEvent>(e);
            });
        }
    }
    // Forced, so that new targets take effect at once even just after another tick.
    tick(true);
}

// A key press hides the replacement and remembers where the pointer was. Any other monitored event
// lifts that suppression at once, while timer ticks lift it only when the point has changed.
void RetroCursorController::handleMonitoredEvent(const platform::InputEvent& event) {
    platform::assertMainThread(system_.mainRunLoop());
    if (event.type == platform::EventType::keyDown) {
        suppressedUntilMovement_ = true;
        suppressionPoint_ = input_->visiblePoint() ? *input_->visiblePoint() : point();
        hideReplacement(true);
        return;
    }
    suppressedUntilMovement_ = false;
    tick(false);
}

void RetroCursorController::tick(bool force) {
    platform::assertMainThread(system_.mainRunLoop());
    const platform::Uptime t = now();
    // Timer and events both call in, so calls less than about 8.3 ms after the last accepted tick
    // are dropped.
    if (!force && t - lastTick_ < platform::Seconds(1.0 / 120)) return;
    lastTick_ = t;
    if (t < routingFailedUntil_) return hideReplacement(true);
    if (retrocursor::isLoginOrAuthentication(frontmostBundleIdentifier())) return hideReplacement(true);
    if (eyedropperActive && eyedropperActive()) return hideReplacement(true);

    const Point p = point();
    const bool moved = previousHardwarePoint_ && *previousHardwarePoint_ != p;
    previousHardwarePoint_ = p;
    // Recovery is finished only when the layer is inactive and the system pointer is reported
    // visible; an unknown visibility counts as hidden.
    if (nativeRecoveryPending_ && (!layer_ || !layer_->active()) && layer_ && layer_->platform().cursorIsVisible().value_or(false))
        nativeRecoveryPending_ = false;

    const Target* pointerTarget = targetAt(p);
    if (!pointerTarget) {
        if (suppressedUntilMovement_ && p == suppressionPoint_) return hideReplacement(true);
        suppressedUntilMovement_ = false;
        return handleExit(p);
    }
    const std::optional<Point> visible = input_->visiblePoint();
    // The hardware pointer has moved to a target that does not contain the drawn one. Routing is
    // stopped without restoring the pointer to the old place.
    if (input_->isRunning() && visible && !pointerTarget->frame.contains(*visible)) hideReplacement(false);
    // Read again because hideReplacement may just have stopped the input; without a visible point
    // the hardware position is used.
    const Point v = input_->visiblePoint().value_or(p);
    bool stillSuppressed = false;
    if (suppressedUntilMovement_) {
        if (v == suppressionPoint_) stillSuppressed = true;
        else suppressedUntilMovement_ = false;
    }
    // The layer is still handing over and the system pointer has not appeared, so the hand-over is
    // repeated before anything new is drawn.
    if (!stillSuppressed && layer_ && layer_->handingOff() && !layer_->platform().cursorIsVisible().value_or(false)) {
        layer_->restoreNativeCursor(currentCursor(), p, false);
        return;
    }
    if (suppressedUntilMovement_) return hideReplacement(true);
    // Once the mouse moves with recovery pending, the system cursor is restored, but only if it
    // has something visible to show.
    if (nativeRecoveryPending_ && moved && layer_ && !layer_->active()) {
        if (auto cursor = currentCursor()) {
            auto bitmap = RetroCursorBitmap::make(*cursor);
            if (bitmap && retrocursor::hasOpaquePixel(*bitmap)) {
                layer_->restoreNativeCursor(*cursor, p, true);
                return;
            }
        }
    }

    // Looked up from the visible point, which can differ from the hardware point used for the
    // first lookup.
    const Target* T = targetAt(v);
    if (!T) return hideReplacement(true);
    // A replacement may start only while the system pointer is visible. One already active may
    // continue, since the system pointer can be hidden on its account.
    const bool permission = permissionForTest ? permissionForTest()
                                              : (layer_ && (layer_->active() || layer_->platform().cursorIsVisible().value_or(false)));
    if (!permission) return hideReplacement(true);

    // The cursor to draw.
    const RetroFilter glassStyle = T->frameStyle.value_or(T->filter);
    std::optional<CursorImage> cursor;
    bool artAllowed = true;
    if (T->framed && input_->isRunning() && input_->visiblePoint()) {
        // Maps the drawn point from the picture rectangle to the desktop. If it falls outside the
        // frame, or a rail is in use, the pointer is on the surround and becomes a plain arrow
        // without pixel art.
        const Point bent = bendRetroPoint(*input_->visiblePoint(), retroPictureRect(glassStyle, T->frame), T->frame, T->curvature);
        const bool outside = !T->frame.contains(bent);
        if (input_->railKey() || outside) {
            artAllowed = false;
            auto* cursors = system_.find<platform::CursorServices>();
            cursor = cursors ? cursors->systemCursor("arrow") : std::nullopt;
        } else {
            cursor = currentCursor();
        }
    } else {
        cursor = currentCursor();
    }
    if (!cursor) {
        // When no cursor can be read, the last one is reused, but only during a lease, so an old
        // image never starts a new replacement.
        if (!(leased_ && lastObserved_)) return hideReplacement(true);
        cursor = lastObserved_;
    } else {
        lastObserved_ = cursor;
    }
    const auto bitmap = RetroCursorBitmap::make(*cursor);
    if (!bitmap || !retrocursor::hasOpaquePixel(*bitmap)) return hideReplacement(true);

    std::optional<std::int64_t> index;
    for (const CatalogueEntry& entry : catalogue_)
        if (entry.bitmap.matches(*bitmap)) {
            index = entry.index;
            break;
        }
    // An unknown cursor on an unframed target without a fading filter is left to the system.
    if (!index && !T->framed && !retrocursor::filterFades(T->filter)) return hideReplacement(true);

    const int size = retroCursorPointSize(T->frame.height());
    const bool pixelArt = artAllowed && T->useRetroArtwork && index.has_value();
    const auto fill = retrocursor::fillBytes(T->style);
    // Holds what the image is chosen by, so a change of colour or size makes a new entry. A
    // classic pixel-art pointer for index 4 at size 32 gives "true-4-24,27,28-true-32".
    const std::string key = std::string(pixelArt ? "true" : "false") + "-" +
                            (index ? std::to_string(*index) : std::to_string(retrocursor::bytesHash(bitmap->pixels))) + "-" +
                            std::to_string(fill[0]) + "," + std::to_string(fill[1]) + "," + std::to_string(fill[2]) + "-" +
                            (T->style.classic ? "true" : "false") + "-" + std::to_string(size);
    auto cached = cache_.find(key);
    if (cached == cache_.end()) {
        CursorImage image = *cursor;
        if (pixelArt) {
            auto art = pixelArtCursorImage(*index, T->style.classic, T->style.red, T->style.green, T->style.blue);
            if (art) image = scaledRetroCursor(*art, size);
        }
        // Tested before inserting, so the cache grows to 49 images and the next new key empties it
        // first. The iterator is set again by the insertion.
        if (cache_.size() > 48) cache_.clear();
        cached = cache_.emplace(key, std::move(image)).first;
    }
    const CursorImage& image = cached->second;

    // The lease is taken before the first image is shown, and a refusal means nothing is drawn.
    // Later ticks keep the same lease.
    if (!leased_) {
        if (!recordLease(RetroCursorLease{index.value_or(0), T->style, true})) return hideReplacement(true);
        leased_ = true;
    }

    Point d;
    // The frame input's point is already a glass position. Without one, the hardware point is a
    // desktop position and has to be unbent to where it is seen.
    if (auto vp = input_->visiblePoint()) d = *vp;
    else d = unbendRetroPoint(p, T->frame, T->framed ? retroPictureRect(glassStyle, T->frame) : T->frame, T->curvature);

    // Opacity: television pointers fade after 5 s without movement.
    double opacity = 1;
    // Includes the filter, so changing it on the same target restarts the idle time.
    const std::string identity = T->key + std::string(toString(T->filter));
    if (retrocursor::filterFades(T->filter)) {
        auto* cursors = system_.find<platform::CursorServices>();
        const bool pressed = cursors && cursors->pressedMouseButtons() != 0;
        const bool idle = !pressed && idle_.lastPoint == p && idle_.lastTarget == identity;
        if (!idle) idle_ = {p, identity, t};
        // After 5.15 s without movement q is 0.5 and the opacity 0.5; from 5.3 s on it stays 0. A
        // pressed button counts as activity and restarts the wait.
        const double q = (t - idle_.lastMovement - platform::Seconds(5)) / platform::Seconds(0.3);
        if (q >= 0) opacity = 1 - std::min(q, 1.0);
    } else {
        idle_ = {p, identity, t};
    }
    if (opacityObserver) opacityObserver(opacity);

    const bool shown = presentForTest ? presentForTest(image, d, opacity) : (layer_ && layer_->present(image, d, opacity));
    if (!shown) return hideReplacement(true);

    if (observeEvents) {
        if (volume_) volume_->refresh();
        // Passes every enabled framed target, not just the one under the pointer.
        std::vector<RetroFrameInput::Target> framed;
        for (const Target& target : targets_)
            if (target.framed && (!target.isEnabled || target.isEnabled()))
                framed.push_back({target.key, target.frame, target.curvature, target.frameStyle.value_or(target.filter)});
        input_->update(std::move(framed), d);
    }
    // Counts changes of the displayed image, not ticks; hiding clears the key, so showing the same
    // image again counts once more.
    if (displayedKey_ != key) {
        displayedKey_ = key;
        ++replacements_;
    }
}

void RetroCursorController::runHideHook() {
    if (hideForTest) hideForTest();
}

void RetroCursorController::releaseLease() {
    // The flag stays set if the release is refused, so the next hide or exit tries again.
    if (leased_ && recordLease(std::nullopt)) leased_ = false;
}

void RetroCursorController::hideReplacement(bool restorePointer) {
    platform::assertMainThread(system_.mainRunLoop());
    idle_ = {};
    const std::optional<Point> visible = input_->visiblePoint();
    bool restore = false;
    // The pointer is restored only if one target contains both the drawn and the hardware point.
    // The visible point has to be read before the input is stopped below.
    if (restorePointer && visible) {
        const Point p = point();
        for (const Target& t : targets_)
            if (t.frame.contains(*visible) && t.frame.contains(p)) restore = true;
    }
    input_->stop(restore);
    // Read before the layer is emptied and the lease released, because those steps change the
    // state tested here. A pending recovery is kept.
    nativeRecoveryPending_ = nativeRecoveryPending_ || leased_ || (layer_ && layer_->active());
    if (layer_) layer_->empty();
    runHideHook();
    displayedKey_.reset();
    releaseLease();
}

// Used when the pointer has left the targets: unlike hideReplacement, it hands the current system
// cursor to the layer at the exit point.
void RetroCursorController::handleExit(Point p) {
    platform::assertMainThread(system_.mainRunLoop());
    idle_ = {};
    input_->stop(false);
    const bool pending = nativeRecoveryPending_ || leased_ || (layer_ && layer_->active());
    if (layer_) layer_->restoreNativeCursor(currentCursor(), p, pending && !layer_->handingOff());
    runHideHook();
    displayedKey_.reset();
    nativeRecoveryPending_ = pending;
    releaseLease();
}

void RetroCursorController::handleActivation() {
    platform::assertMainThread(system_.mainRunLoop());
    // Without a replacement, lease or pending recovery there is nothing to give back, so switching
    // applications changes nothing.
    if (!nativeRecoveryPending_ && !leased_ && !(layer_ && layer_->active())) return;
    suppressedUntilMovement_ = false;
    // Forgotten so that a cursor seen before the switch is not reused afterwards.
    lastObserved_.reset();
    input_->stop(false);
    if (layer_) layer_->restoreNativeCursor(currentCursor(), point(), true);
    runHideHook();
    displayedKey_.reset();
    releaseLease();
    // Stays set until a later tick finds the system pointer visible again.
    nativeRecoveryPending_ = true;
}

void RetroCursorController::stop() {
    platform::assertMainThread(system_.mainRunLoop());
    targets_.clear();
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    if (auto* monitors = system_.find<platform::EventMonitors>()) {
        if (globalMonitor_) monitors->removeMonitor(globalMonitor_);
        if (localMonitor_) monitors->removeMonitor(localMonitor_);
    }
    // Zero means no monitor, which keeps a second stop from removing the same one twice.
    globalMonitor_ = localMonitor_ = 0;
    activationObserver_ = platform::ObserverToken();
    hideReplacement(true);
    cache_.clear();
    lastObserved_.reset();
    suppressedUntilMovement_ = false;
    // Cleared after hideReplacement, which may have set it again from the lease or the active
    // layer.
    nativeRecoveryPending_ = false;
    previousHardwarePoint_.reset();
}

}  // namespace vistrel
