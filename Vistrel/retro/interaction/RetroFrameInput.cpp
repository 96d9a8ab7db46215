/*
 * Runs the pointer input on framed displays. While there are framed targets, update() keeps a
 * mouse event tap installed, and handle() takes its events one by one, working out which target
 * the pointer is in and whether it is on the glass or on the rail. Crossing between the two warps
 * the real pointer through movePointer(), and the time of that warp lets handle() recognise
 * movement that predates it. On the rail the same method drives the power button and the dials
 * through the owner's closures. A disabled tap or a failed warp ends in stop(), which takes the
 * tap down and forgets the pointer, rail and drag state.
 */
#include "Vistrel/retro/interaction/RetroFrameInput.h"

#include <algorithm>
#include <cmath>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/retro/RetroSurroundView.h"
#include "Vistrel/retro/interaction/RetroBend.h"
#include "platform/core/Clock.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/cursor/CursorServices.h"
#include "platform/display/Screens.h"
#include "platform/events/EventTaps.h"
#include "platform/permissions/Permissions.h"

namespace vistrel {

using platform::EventType;
using platform::InputEvent;
using platform::Point;
using platform::Rect;

// The width is 0.58 of the margin to the right of the picture, held between 18 and 44 points, and
// the button is centred across that margin: a margin of 50 gives a button 29 wide with 10.5 on
// either side.
platform::Rect retroBezelKnobRect(RetroFilter filter, const Rect& frame) {
    const Rect pic = retroPictureRect(filter, frame);
    const double gap = frame.maxX() - pic.maxX();
    const double w = std::min(std::max(0.58 * gap, 18.0), 44.0);
    const double x = pic.maxX() + (gap - w) / 2;
    // Centred between the bottom of the frame and the bottom of the picture, but at least 7 points
    // up, which decides when the lower margin is thin.
    const double y = frame.minY() + std::max((pic.minY() - frame.minY() - 0.62 * w) / 2, 7.0);
    return Rect(x, y, w, 0.62 * w);
}

std::vector<RetroFrameDialPlacement> retroFrameDialPlacements(RetroFilter filter, const Rect& frame) {
    if (filter != RetroFilter::monochromeTV && filter != RetroFilter::vhs) return {};
    const Rect pic = retroPictureRect(filter, frame);
    const double gap = frame.maxX() - pic.maxX();
    const double s = std::min({0.044 * frame.width(), 86.0, 0.72 * gap});
    // The pitch is 4 more than the height of a hit rectangle, so neighbours never overlap: with s
    // = 44 they are 60 high and 64 apart. c is the centre of the middle dial.
    const double hd = s + 16, pitch = s + 20;
    const double c = frame.minY() + 0.668 * frame.height() - 0.1 * s - 7 - pitch;
    constexpr int n = 3;
    const RetroFrameDial kinds[n] = {RetroFrameDial::volume, RetroFrameDial::brightness, RetroFrameDial::contrast};
    std::vector<RetroFrameDialPlacement> placements;
    // The factor on the pitch runs 1, 0, -1. As y grows upwards, volume lands one pitch above c
    // and contrast one below.
    for (int i = 0; i < n; ++i)
        placements.push_back({kinds[i], Rect(frame.maxX() - gap / 2 - s / 2, c + pitch * ((n - 1) / 2.0 - i) - hd / 2, s, hd)});
    return placements;
}

namespace frameinput {

bool isMouseMovement(EventType type) {
    return type == EventType::mouseMoved || type == EventType::leftMouseDragged || type == EventType::rightMouseDragged ||
           type == EventType::otherMouseDragged;
}

// A dragged dial reports its value at most this often (its release always).
constexpr platform::Seconds kDialUpdateSpacing{1.0 / 30};

constexpr platform::EventMask kFrameInputMask =
    platform::eventMask(EventType::mouseMoved) | platform::eventMask(EventType::leftMouseDown) |
    platform::eventMask(EventType::leftMouseUp) | platform::eventMask(EventType::leftMouseDragged) |
    platform::eventMask(EventType::rightMouseDown) | platform::eventMask(EventType::rightMouseUp) |
    platform::eventMask(EventType::rightMouseDragged) | platform::eventMask(EventType::otherMouseDown) |
    platform::eventMask(EventType::otherMouseUp) | platform::eventMask(EventType::otherMouseDragged) |
    platform::eventMask(EventType::scrollWheel);

}  // namespace frameinput

RetroFrameInput::RetroFrameInput(platform::System& system) : system_(system) {}

RetroFrameInput::~RetroFrameInput() { stop(true); }

std::uint64_t RetroFrameInput::nowNanoseconds() const {
    if (clockOverride) return clockOverride();
    return static_cast<std::uint64_t>(std::llround(platform::secondsOf(system_.clock().uptimeReading()) * 1e9));
}

bool RetroFrameInput::isRunning() const {
    platform::assertMainThread(system_.mainRunLoop());
    return availabilityOverride ? *availabilityOverride : tap_ != nullptr;
}

// The result points into targets_, so it is good only until the next update() or stop(). handle()
// copies the target for that reason.
const RetroFrameInput::Target* RetroFrameInput::target(const std::string& key) const {
    for (const Target& t : targets_)
        if (t.key == key) return &t;
    return nullptr;
}

void RetroFrameInput::update(std::vector<Target> targets, Point at) {
    platform::assertMainThread(system_.mainRunLoop());
    targets_ = std::move(targets);
    auto* permissions = system_.find<platform::Permissions>();
    if (targets_.empty() || !permissions || !permissions->isProcessTrusted()) {
        stop(true);
        return;
    }
    // Converts between global and event coordinates as mainTop_ - y: with a top of 900, a global y
    // of 100 is an event y of 800. It is read again on each tick, so a changed screen arrangement
    // is picked up.
    mainTop_ = 0;
    if (auto* screens = system_.find<platform::Screens>()) {
        const auto list = screens->screens();
        if (!list.empty()) mainTop_ = list.front().frame.maxY();
    }
    // With a tap already there, a tick refreshes just the targets and mainTop_. The visible point
    // stays as handle() left it and `at` is ignored.
    if (tap_) return;
    auto* taps = system_.find<platform::EventTaps>();
    if (!taps) return;
    // The callback holds a weak handle that expires with this object; after that, events pass
    // through unchanged.
    std::weak_ptr<RetroFrameInput*> weak = self_;
    auto tap = taps->createTap(platform::EventTapLocation::session, platform::EventTapPlacement::head,
                               platform::EventTapOptions::active, frameinput::kFrameInputMask,
                               [weak](EventType type, const InputEvent& event) -> std::optional<InputEvent> {
                                   if (auto self = weak.lock()) return (*self)->handle(type, event);
                                   return event;
                               });
    if (!tap) return;  // the next tick tries again
    tap_ = std::move(tap);
    platform::RunLoop* loop = &system_.mainRunLoop();
    tap_->schedule([loop](std::function<void()> block) { loop->post(std::move(block)); });
    // Set before the tap is enabled, because handle() passes events on untouched while there is no
    // visible point.
    visiblePoint_ = at;
    railKey_.reset();
    handoffTime_ = 0;
    tap_->setEnabled(true);
}

void RetroFrameInput::stop(bool restorePointer) {
    platform::assertMainThread(system_.mainRunLoop());
    if (tap_) {
        tap_->setEnabled(false);
        tap_->invalidate();
    }
    // Has to come before the resets: it reads visiblePoint_, and a successful move sets
    // handoffTime_, which is cleared again below.
    if (restorePointer && visiblePoint_) (void)movePointer({visiblePoint_->x, mainTop_ - visiblePoint_->y});
    tap_.reset();
    visiblePoint_.reset();
    railKey_.reset();
    handoffTime_ = 0;
    dragDial_.reset();
    suppressClick_ = false;
    powerPressed_.reset();
    targets_.clear();
}

bool RetroFrameInput::movePointer(Point eventPoint) {
    platform::assertMainThread(system_.mainRunLoop());
    std::int32_t error = 0;
    if (moveOverride) {
        error = moveOverride(eventPoint) ? 0 : 1000;
    } else if (auto* cursors = system_.find<platform::CursorServices>()) {
        error = cursors->warpPointer(eventPoint);
    } else {
        // 1000 stands in for an error code where there is none to report: the override refused, or
        // there is no cursor service.
        error = 1000;
    }
    if (error != 0) {
        if (!warpFailureLogged_) {
            appLog("framed pointer handoff failed move=" + std::to_string(error));
            warpFailureLogged_ = true;
        }
        return false;
    }
    // Stamped after the move succeeded; handle() compares the times of later movement events with
    // it.
    handoffTime_ = nowNanoseconds();
    return true;
}

// Stops first, so the owner's closure already finds the tap gone. The event itself still goes on.
std::optional<InputEvent> RetroFrameInput::failed(const InputEvent& event) {
    stop(true);
    if (onFailure) onFailure();
    return event;
}

std::optional<InputEvent> RetroFrameInput::exit(Point at, const InputEvent& event) {
    railKey_.reset();
    visiblePoint_ = at;
    if (onExit) onExit(at);
    return event;
}

std::optional<InputEvent> RetroFrameInput::handle(EventType type, const InputEvent& event) {
    platform::assertMainThread(system_.mainRunLoop());
    if (type == EventType::tapDisabledByTimeout || type == EventType::tapDisabledByUserInput) return failed(event);
    if (!visiblePoint_) return event;
    // Such an event carries a position from the other side of the edge and would throw the pointer
    // straight back. A timestamp of zero cannot be compared and is let through.
    if (frameinput::isMouseMovement(type) && event.timestampNanoseconds() != 0 && event.timestampNanoseconds() < handoffTime_)
        return std::nullopt;  // made before the last pointer move made here

    const Point xy = event.location;
    std::optional<Target> f;
    bool onRail = false;
    if (const Target* railTarget = railKey_ ? target(*railKey_) : nullptr) {
        // A dial drag keeps its target even when the pointer runs off the frame; without a drag,
        // leaving the frame ends the rail state.
        if (!dragDial_ && !railTarget->frame.contains(xy)) return exit(xy, event);
        f = *railTarget;
        onRail = true;
    } else {
        // At the right edge the real pointer may already be on a neighbouring display, so the
        // target is picked by where the visible point was. The plain search by position below
        // would find the neighbour instead.
        if (type == EventType::mouseMoved && event.deltaX > 0)
            for (const Target& t : targets_)
                if (t.frame.contains(*visiblePoint_) && t.frame.maxX() - 1 <= xy.x && t.frame.minY() <= xy.y &&
                    xy.y < t.frame.maxY()) {
                    f = t;
                    break;
                }
        if (!f)
            for (const Target& t : targets_)
                if (t.frame.contains(xy)) {
                    f = t;
                    break;
                }
        if (!f) return exit(xy, event);
    }
    const Target& F = *f;
    const Rect pic = retroPictureRect(F.filter, F.frame);
    const double k = retroBendStrength(F.curvature);

    if (onRail && !dragDial_ && xy.x < pic.maxX()) {
        // Back over the glass: the real pointer goes to where the glass edge shows.
        const Point n = normalisedInRect(xy, pic);
        // Applies the bend to the height. With n.x near 1, k = 0.1 and n.y = 0.5, the factor 1.1
        // gives 0.55, which is 0.775 of the frame's height. The clamp keeps the result a point
        // inside the frame.
        const double h = std::clamp(F.frame.minY() + F.frame.height() * (n.y * (1 + k * n.x * n.x) + 1) / 2,
                                    F.frame.minY() + 1, F.frame.maxY() - 1);
        // Two points in from the edge stays short of the maxX - 1 limit that sends the pointer
        // onto the rail, so it does not bounce back at once.
        const Point real{F.frame.maxX() - 2, h};
        railKey_.reset();
        visiblePoint_ = unbendRetroPoint(real, F.frame, pic, F.curvature);
        if (!movePointer({real.x, mainTop_ - real.y})) return failed(event);
        InputEvent moved = event;
        moved.location = real;
        return moved;
    }
    if (!onRail) {
        // Only plain rightward movement at the last point of the frame enters the rail; a drag
        // over the glass stays with the desktop.
        if (type == EventType::mouseMoved && F.filter != RetroFilter::off && F.frame.maxX() - 1 <= xy.x && event.deltaX > 0) {
            const double gy = unbendRetroDesktop(normalisedInRect({F.frame.maxX() - 0.1, xy.y}, F.frame), k).y;
            // One point right of the picture, so the test for going back over the glass does not
            // fire on the next event. gy runs from -1 to 1: 0.5 on a picture 800 high is 600 above
            // its bottom.
            const Point visible{pic.maxX() + 1, pic.minY() + pic.height() * (gy + 1) / 2};
            visiblePoint_ = visible;
            railKey_ = F.key;
            if (!movePointer({visible.x, mainTop_ - visible.y})) return failed(event);
            InputEvent moved = event;
            moved.location = visible;
            return moved;
        }
        visiblePoint_ = unbendRetroPoint(xy, F.frame, pic, F.curvature);
        if (!dragDial_) return event;  // over the glass the event goes to the desktop under the real pointer
    } else {
        visiblePoint_ = xy;
    }
    const Point P = *visiblePoint_;

    // The power button.
    const Rect knob = retroBezelKnobRect(F.filter, F.frame);
    // A press only arms the button. The release switches off if it comes on the same frame's
    // button, so sliding off first cancels it.
    if (type == EventType::leftMouseDown && !dragDial_ && knob.contains(P)) {
        powerPressed_ = F.key;
        return std::nullopt;
    }
    if (type == EventType::leftMouseUp && powerPressed_) {
        const std::string pressed = *powerPressed_;
        powerPressed_.reset();
        if (pressed == F.key && knob.contains(P) && powerOff) {
            auto action = powerOff;
            const std::string key = F.key;
            // Posted so that the owner's action runs after the tap callback has returned; closure
            // and key are copied because it outlives this call.
            system_.mainRunLoop().post([action, key] { action(key); });
        }
        return std::nullopt;
    }

    // The dials.
    const auto placements = retroFrameDialPlacements(F.filter, F.frame);
    auto dialAt = [&](Point p) -> std::optional<RetroFrameDialPlacement> {
        for (const auto& placement : placements)
            if (placement.rect.contains(p)) return placement;
        return std::nullopt;
    };
    // Volume runs from 0 to 1, the other dials from -1 to 1.
    auto lowest = [](RetroFrameDial kind) { return kind == RetroFrameDial::volume ? 0.0 : -1.0; };
    if (dragDial_) {
        if (type == EventType::leftMouseDragged || type == EventType::leftMouseUp) {
            const double lo = lowest(dragDial_->kind);
            // 140 points of travel cover the whole range, upwards being more. Brightness from 0
            // moved 35 up gives 0 + 2 * 35 / 140 = 0.5; volume would gain 0.25. Measuring from the
            // press rather than the last event keeps skipped updates from losing travel.
            const double next = std::max(lo, dragDial_->start + (1 - lo) * (P.y - dragDial_->y) / 140);
            const platform::Uptime now{platform::Seconds(nowNanoseconds() / 1e9)};
            if (type == EventType::leftMouseUp || !lastDialUpdate_ || now - *lastDialUpdate_ >= frameinput::kDialUpdateSpacing) {
                lastDialUpdate_ = now;
                if (change) change(dragDial_->target.key, dragDial_->kind, std::min(next, 1.0));
            }
            if (type == EventType::leftMouseUp) {
                dragDial_.reset();
                suppressClick_ = false;
            }
        }
        // During a drag everything else is swallowed too, scrolling and other buttons included.
        return std::nullopt;
    }
    if (type == EventType::leftMouseDown) {
        // A dial without a readable value starts no drag; the press then falls through and is
        // swallowed below.
        if (auto dial = dialAt(P); dial && value) {
            if (auto v = value(F.key, dial->kind)) {
                double start = *v;
                if (event.clickCount > 1 && dial->kind != RetroFrameDial::volume) {
                    if (change) change(F.key, dial->kind, 0);
                    start = 0;  // a double click resets brightness and contrast to the middle
                }
                dragDial_ = DialDrag{F, dial->kind, start, P.y};
                suppressClick_ = true;
                return std::nullopt;
            }
        }
    }
    if (type == EventType::scrollWheel) {
        auto dial = dialAt(P);
        std::optional<double> v = dial && value ? value(F.key, dial->kind) : std::nullopt;
        if (!v) return event;
        // A hundredth per line, within the dial's range: three lines up from 0.5 give 0.53.
        if (change) change(F.key, dial->kind, std::min(std::max(*v + event.scrollLines * 0.01, lowest(dial->kind)), 1.0));
        return std::nullopt;
    }
    // Clicks on the frame never reach the desktop.
    if (type == EventType::leftMouseDown || type == EventType::leftMouseUp || type == EventType::rightMouseDown ||
        type == EventType::rightMouseUp)
        return std::nullopt;
    return event;
}

}  // namespace vistrel
