/*
 * Decides where the controls window may sit and which mouse events reach its views. Frame requests
 * go through constrainFrameRect, which answers with protectedFrame while protecting() holds and
 * drops it once it does not; fitToBestScreen and a press on the title bar or an edge can end the
 * protection early. Both frame paths take their bounds from bestVisibleFrame. Event filtering is
 * separate and rests on where the pointer is and whether a blocking overlay is showing.
 */
#include "Vistrel/scaling/ResolutionStableWindow.h"

#include <algorithm>

#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/Clock.h"
#include "platform/core/MainThread.h"
#include "platform/ui/Application.h"

namespace vistrel {

using platform::Rect;
using platform::ui::Event;
using platform::ui::EventType;
using platform::ui::View;

namespace {

// How close to the left, right or bottom edge a press counts as a resize.
constexpr double kResizeEdge = 7;

double overlapArea(const Rect& a, const Rect& b) {
    const double w = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
    const double h = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
    return w > 0 && h > 0 ? w * h : 0;
}

bool within(const View* view, const View* ancestor) {
    for (const View* v = view; v; v = v->superview())
        if (v == ancestor) return true;
    return false;
}

// The last visible input-blocking overlay among the content view's subviews.
const View* blockingOverlay(const View* content) {
    if (!content) return nullptr;
    const auto subviews = content->subviews();
    for (auto it = subviews.rbegin(); it != subviews.rend(); ++it)
        if (dynamic_cast<const InputBlockingOverlayView*>(*it) && !(*it)->isHiddenOrHasHiddenAncestor()) return *it;
    return nullptr;
}

}  // namespace

std::optional<Rect> bestVisibleFrame(const Rect& frame, bool overlapping) {
    const auto screens = platform::ui::Application::shared().screens();
    if (screens.empty()) return std::nullopt;
    std::size_t best = 0;
    // Starting below zero lets the first screen win with an area of 0, so a frame that touches no
    // screen still gets an answer unless the caller asked for an overlap.
    double bestArea = -1;
    for (std::size_t i = 0; i < screens.size(); ++i) {
        const double area = overlapArea(screens[i].frame, frame);
        if (area > bestArea) best = i, bestArea = area;
    }
    if (overlapping && bestArea <= 0) return std::nullopt;
    return screens[best].visibleFrame;
}

ResolutionStableWindow::ResolutionStableWindow(Rect contentRect, std::uint32_t styleMask, const platform::Clock& clock)
    : Window(contentRect, styleMask), clock_(clock) {}

bool ResolutionStableWindow::protecting() const {
    return !matchingImages && protectedFrame && clock_.hostReading() < protectionDeadline;
}

Rect ResolutionStableWindow::constrainFrameRect(Rect frame) const {
    platform::assertMainThread();
    // The requested frame is ignored while protected. A protected frame that overlaps no screen is
    // returned as it stands, not pulled onto another display.
    if (protecting()) {
        auto visible = bestVisibleFrame(*protectedFrame, true);
        return visible ? clampRect(*protectedFrame, *visible) : *protectedFrame;
    }
    protectedFrame.reset();
    return Window::constrainFrameRect(frame);
}

void ResolutionStableWindow::fitToBestScreen() {
    platform::assertMainThread();
    if (matchingImages) return;
    auto visible = bestVisibleFrame(frame());
    if (!visible) return;
    const Rect fitted = clampRect(frame(), *visible);
    if (fitted == frame()) return;
    // Protection ends before setFrame, because until then constrainFrameRect would answer with the
    // protected frame in place of the fitted one.
    protectedFrame.reset();
    // The minimum is held to what the screen can show: with a visible height of 400 and a title
    // bar of 28 it becomes 372, while a tall screen stops at 540.
    setContentMinSize({std::min(visible->width(), 560.0),
                       std::min(std::max(visible->height() - titleBarHeight(), 100.0), 540.0)});
    setFrame(fitted, true);
    if (scrollContentToTop) scrollContentToTop();
}

bool ResolutionStableWindow::shouldRouteEvent(const Event& event) {
    switch (event.type) {
        case EventType::mouseMoved:
        case EventType::scrollWheel:
            return isPointerOverOwnWindow(this, event.screenLocation);
        case EventType::leftMouseDown: {
            const QPointF p = event.locationInWindow;
            const Rect f = frame();
            // In a window 900 wide, x below 7 or above 893 is an edge. The press itself is still
            // routed.
            if (p.y() < titleBarHeight() || p.x() < kResizeEdge || p.x() > f.width() - kResizeEdge ||
                p.y() > f.height() - kResizeEdge)
                protectedFrame.reset();  // the user is moving or resizing the window
            return true;
        }
        default: return true;
    }
}

bool ResolutionStableWindow::shouldDeliverTrackingEvent(const Event& event, View* owner,
                                                        const platform::ui::TrackingArea& area) {
    if (!isPointerOverOwnWindow(this, event.screenLocation)) return false;
    const View* overlay = blockingOverlay(contentView());
    if (!overlay) return true;
    // Under an overlay, an area counts if its view is the overlay or lies inside it; an area with
    // no known view is refused, since within() returns false for null.
    const View* holder = owner ? owner : viewOwningTrackingArea(&area, contentView());
    return within(holder, overlay);
}

void ResolutionStableWindow::cancelOperation() {
    if (matchingImages && onMatchEscape) onMatchEscape();
}

}  // namespace vistrel
