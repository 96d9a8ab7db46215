// The arrangement map as a resolution control of the selected display: the
// preview of the size under a slider or edge drag, and the edge drag itself,
// which drives the scaling engine's size drag from the dragged width.
#include "Vistrel/displays/DisplayArrangementView.h"

#include <algorithm>
#include <cmath>

#include "Vistrel/foundation/DisplayArrangementGeometry.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/ScalingSizes.h"
#include "Vistrel/ui/ControlDragSession.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/Notifications.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/ui/Window.h"

namespace vistrel {

namespace resize_geometry = DisplayArrangementGeometry;
using platform::Rect;

platform::ui::CursorKind DisplayArrangementView::resizeCursor(ResizeHandle handle) {
    return platform::ui::frameResizeCursor(handle.x, handle.y);
}

void DisplayArrangementView::postResolutionChanged() {
    system_.notificationCenter().post(kResolutionChangedNotification, std::string(kResolutionChangedController));
}

// ---- Edge drag ----------------------------------------------------------------------------------------

bool DisplayArrangementView::beginEdgeResize(std::size_t b, ResizeHandle handle) {
    platform::assertMainThread(system_.mainRunLoop());
    if (b >= screens.size() || (handle.x == 0 && handle.y == 0)) return false;
    // The key is copied because onSelectDisplay may rebuild screens. The index check is then
    // repeated together with the key, so the drag cannot start on another display that has moved
    // into the same slot.
    const std::string key = screens[b].key;
    if (scaling_.selectedKey() != key && onSelectDisplay) onSelectDisplay(key);
    if (b >= screens.size() || screens[b].key != key) return false;  // the selection changed the map
    std::shared_ptr<DisplayScalingSession> session = scaling_.selectedSession();
    if (scaling_.selectedKey() != key || !session || !session->percentRange() || !scaling_.canAdjustSelected())
        return false;
    releasedHoverKey.reset();
    if (platform::ui::Window* w = window()) w->makeFirstResponder(this);
    setHoverKey(std::nullopt);
    // The transform is held in fixedTransform for the whole drag, and the detent targets below are
    // measured at its scale. Both exits that follow a successful start, the failed one below and
    // endEdgeResize, have to release it.
    fixedTransform = layoutTransform();
    const double s = fixedTransform->scale;
    // The edge-resizing flag goes up before the engine's drag starts. If the engine does not take
    // the drag, the flag and the held transform are rolled back, and edgeResize has not been set
    // yet.
    if (scaling_.setEdgeResizing(true)) postResolutionChanged();
    scaling_.beginDrag();
    if (!scaling_.isSelectedDragging()) {
        if (scaling_.setEdgeResizing(false)) postResolutionChanged();
        fixedTransform.reset();
        return false;
    }

    std::vector<double> positions = session->alignmentSliderTargets();
    // Slider positions run from -1 to 1. Position 0 becomes an extra stop when the percent range
    // includes 100.
    if (auto range = session->percentRange(); range && range->first <= 100 && 100 <= range->second) positions.push_back(0);
    std::vector<double> targets;
    if (const ScalingDisplay* display = session->selectedDisplay()) {
        const double base = static_cast<double>(session->baseSize(*display).width);
        for (double v : positions) {
            std::vector<ScalingPlan> sizes;
            if (session->nativeHiDPIOnly() || display->builtIn != 0) {
                sizes = session->hiDPIPlans(*display);
                // A slider needs two different ends to map a position to a percent, so a position
                // is skipped when the sizes offer less than that.
                if (sizes.size() < 2) continue;
            } else {
                if (!session->inventory()) continue;
                sizes = session->offeredSizes(*display, session->inventory()->limits);
                if (sizes.empty() || sizes.front() == sizes.back()) continue;
            }
            // The first and last size are taken as the ends of the slider. With a base width of
            // 1600, sizes from 800 to 3200 give 50 and 200 percent. A nearest size 2400 wide then
            // becomes a target of 240 view units at a scale of 0.1.
            const double low = static_cast<double>(sizes.front().width) * 100 / base;
            const double high = static_cast<double>(sizes.back().width) * 100 / base;
            if (auto size = session->nearestSize(sliderValueToPercent(v, low, high), *display))
                targets.push_back(static_cast<double>(size->width) * s);
        }
    }
    const QRectF start = viewRect(screens[b].rect);
    // Setting edgeResize makes the drag live: continueEdgeResize and endEdgeResize do nothing
    // without it.
    edgeResize = EdgeResize{b, handle, start, std::move(targets), ArrangementAxisDetent(start.width())};
    ControlDragSession::shared().begin(this);
    setViewCursor(resizeCursor(handle));
    setNeedsDisplay();
    return true;
}

void DisplayArrangementView::continueEdgeResize(QPointF p) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!edgeResize) return;
    EdgeResize& e = *edgeResize;
    const QRectF& start = e.start;
    const double aspect = start.width() >= 1 ? start.height() / start.width() : start.height();
    // Vertical movement is turned into a width through the starting aspect. For a start of 160 by
    // 90, a bottom edge dragged to 108 below the top gives 108 / 0.5625 = 192. The floor of 0.001
    // keeps a flat rectangle from dividing by zero.
    const double a = std::max(aspect, 0.001);
    std::optional<double> horizontal, vertical;
    // The edge opposite the handle is the anchor, so the width is the distance from it to the
    // pointer.
    if (e.handle.x == -1) horizontal = start.right() - p.x();
    if (e.handle.x == 1) horizontal = p.x() - start.left();
    if (e.handle.y == -1) vertical = (start.bottom() - p.y()) / a;
    if (e.handle.y == 1) vertical = (p.y() - start.top()) / a;
    double width = start.width();
    // At a corner the axis that departs further from the starting width decides. From 160, a
    // horizontal 170 and a vertical 130 give 130, since 30 is more than 10.
    if (horizontal && vertical)
        width = std::fabs(*vertical - start.width()) > std::fabs(*horizontal - start.width()) ? *vertical : *horizontal;
    else if (horizontal)
        width = *horizontal;
    else if (vertical)
        width = *vertical;
    // A pointer that crosses the anchored edge would give a negative width, so a tenth of the
    // starting width is the least allowed.
    width = std::max(width, 0.1 * start.width());
    const double snapped = e.detent.step(e.targets, width, 4);
    scaling_.setResizeAlignmentHeld(e.detent.held.has_value());
    setNeedsDisplay();

    std::shared_ptr<DisplayScalingSession> session = scaling_.selectedSession();
    const ScalingDisplay* display = session ? session->selectedDisplay() : nullptr;
    auto range = session ? session->percentRange() : std::nullopt;
    // Without a session, display or range the size stays as it is, though the detent has already
    // been stepped and the redraw asked for.
    if (!display || !range) return;
    const double s = layoutTransform().scale;
    double base = static_cast<double>(session->baseSize(*display).width);
    if (base < 2) base = 1;
    // The view width goes back to display units and then to a percent of the base width. At a
    // scale of 0.1, a width of 192 is 1920 units, which is 120 percent of a base of 1600.
    const double percent = (snapped / std::max(s, 0.001)) * 100 / base;
    // The clamp holds the slider at its end when the pointer goes past the smallest or largest
    // size.
    scaling_.updateDrag(std::clamp(percentToSliderValue(percent, range->first, range->second), -1.0, 1.0));
}

void DisplayArrangementView::endEdgeResize(bool commit) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!edgeResize) return;
    // Clearing this first means that a call coming back here while the steps below run returns at
    // the check above.
    edgeResize.reset();
    scaling_.setResizeAlignmentHeld(false);
    // The shared drag session is ended only while this view still owns it, so a drag begun by
    // another control is left alone.
    if (ControlDragSession::shared().owner() == this) ControlDragSession::shared().end();
    if (std::shared_ptr<DisplayScalingSession> session = scaling_.selectedSession()) {
        if (commit) session->applyDraggedSize();
        else session->endDrag();
    }
    // The flag falls after the size has been applied or the drag dropped, and the map gets its
    // free transform back after that.
    if (scaling_.setEdgeResizing(false)) postResolutionChanged();
    fixedTransform.reset();
    setNeedsDisplay();
    if (platform::ui::Window* w = window()) w->invalidateCursorRectsForView(this);
    updateCursor();

    // The hover is worked out afresh from where the pointer is now. If the view cannot take input
    // or the pointer is on no edge, the empty value clears it.
    std::optional<std::size_t> hovered;
    if (window() && enabled && interactionEnabled && !busy && !dragIndex && !isHiddenOrHasHiddenAncestor() &&
        isReachableThroughOverlay(this) && pointerOverOwnWindow())
        if (auto p = pointerInView())
            if (auto handle = edgeHandle(*p)) hovered = handle->first;
    updateEdgeResizeHover(hovered);
}

// ---- Resolution preview ---------------------------------------------------------------------------------

void DisplayArrangementView::previewResolutionChange() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!enabled || dragIndex) return;
    auto preview = scaling_.dragPreview();
    std::optional<std::size_t> index;
    if (preview)
        for (std::size_t i = 0; i < screens.size(); ++i)
            if (screens[i].key == std::get<0>(*preview)) index = i;
    // A preview for a display that is not on the map is treated like no preview and falls through
    // to the ending below.
    if (preview && index) {
        // The first preview of a change freezes the map's transform. Later previews replace the
        // draft but keep that transform.
        if (!resolutionDraft) {
            resolutionTransform = layoutTransform();
            resolutionAwaitingCommit = false;
            setHoverKey(std::nullopt);
        }
        resolutionKey = std::get<0>(*preview);
        // Each preview starts from the real rectangles and not from the last draft, so placements
        // do not drift as the slider moves.
        std::vector<Rect> current;
        for (const auto& s : screens) current.push_back(s.rect);
        std::vector<Rect> W = resize_geometry::resizeInArrangement(current, *index, double(std::get<1>(*preview)),
                                                                   double(std::get<2>(*preview)));
        // Re-seat the others around the display at the origin, when the current layout is sound.
        const bool atOrigin =
            std::any_of(current.begin(), current.end(), [](const Rect& r) { return r.minX() == 0 && r.minY() == 0; });
        bool sound = atOrigin;
        // Every pair must be clear of each other as well. If not, the result of
        // resizeInArrangement is drafted without re-seating.
        for (std::size_t a = 0; sound && a < current.size(); ++a)
            for (std::size_t b = a + 1; sound && b < current.size(); ++b)
                sound = resize_geometry::isClear(current[a], {current[b]});
        if (sound) {
            std::vector<bool> placed(W.size(), false);
            for (std::size_t i = 0; i < current.size(); ++i)
                if (current[i].minX() == 0 && current[i].minY() == 0) {
                    placed[i] = true;
                    break;
                }
            auto placedRects = [&] {
                std::vector<Rect> list;
                for (std::size_t i = 0; i < W.size(); ++i)
                    if (placed[i]) list.push_back(W[i]);
                return list;
            };
            // Each round places at least one display or leaves the loop, so it ends.
            while (std::find(placed.begin(), placed.end(), false) != placed.end()) {
                bool placedSome = false;
                // Displays that already touch a placed one and are clear of all placed ones stay
                // where they are. The pass repeats because each newly placed display may be the
                // neighbour that another one touches.
                for (bool any = true; any;) {
                    any = false;
                    for (std::size_t m = 0; m < W.size(); ++m) {
                        if (placed[m]) continue;
                        const auto done = placedRects();
                        const bool touchesOne = std::any_of(done.begin(), done.end(),
                                                            [&](const Rect& o) { return resize_geometry::touches(W[m], o); });
                        if (touchesOne && resize_geometry::isClear(W[m], done)) placed[m] = any = placedSome = true;
                    }
                }
                if (placedSome) continue;
                // When none can stay, the smallest move among all the remaining displays wins. A
                // display at x 1930 with a clear candidate at 1920 and the same y costs 10.
                std::optional<std::pair<std::size_t, Rect>> best;
                double bestDistance = 0;
                const auto done = placedRects();
                for (std::size_t m = 0; m < W.size(); ++m) {
                    if (placed[m]) continue;
                    for (std::size_t j = 0; j < W.size(); ++j) {
                        if (!placed[j]) continue;
                        for (const Rect& c : resize_geometry::candidatePlacements({W[j]}, W[m])) {
                            if (!resize_geometry::isClear(c, done)) continue;
                            const double d = std::hypot(c.minX() - W[m].minX(), c.minY() - W[m].minY());
                            if (!best || d < bestDistance) {
                                best = std::pair{m, c};
                                bestDistance = d;
                            }
                        }
                    }
                }
                // With no clear candidate left, the remaining displays keep the rectangles they
                // got from the resize.
                if (!best) break;
                W[best->first] = Rect(std::round(best->second.minX()), std::round(best->second.minY()),
                                      W[best->first].width(), W[best->first].height());
                placed[best->first] = true;
            }
        }
        std::map<std::string, Rect> drafted;
        for (std::size_t i = 0; i < screens.size() && i < W.size(); ++i) drafted[screens[i].key] = W[i];
        resolutionDraft = drafted;
        setNeedsDisplay();
        return;
    }
    if (!resolutionDraft) return;
    // The preview is gone but a draft is still shown. While the engine works on the same display,
    // the draft stays up and is marked as waiting for the commit.
    const bool stillSelected = resolutionKey && resolutionKey == scaling_.selectedKey();
    const bool engineBusy = scaling_.isChangingDisplays() || scaling_.isSelectedChangeInProgress();
    if (stillSelected && engineBusy) {
        resolutionAwaitingCommit = true;
        return;
    }
    // Once that mark is set, an idle engine alone does not drop the draft; here it goes when the
    // selection moves to another display.
    if (resolutionAwaitingCommit && stillSelected) return;
    // No change followed the preview, or another display is selected, so all four draft fields are
    // cleared together before the map is reloaded.
    resolutionDraft.reset();
    resolutionTransform.reset();
    resolutionKey.reset();
    resolutionAwaitingCommit = false;
    setNeedsDisplay();
    reload();
}

}  // namespace vistrel
