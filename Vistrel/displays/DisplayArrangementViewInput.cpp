// The arrangement map's pointer and key handling: picking a display up,
// moving it with detents, swapping, dropping, committing, Escape, hover and
// the edge hover.
#include "Vistrel/displays/DisplayArrangementView.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "Vistrel/displays/ArrangementArrows.h"
#include "Vistrel/displays/ArrangementHoverPresenter.h"
#include "Vistrel/displays/DisplaySetupMemory.h"
#include "Vistrel/ui/HoverLift.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayArrangementGeometry.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/ui/ControlDragSession.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/Notifications.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace vistrel {

namespace geometry = DisplayArrangementGeometry;
using platform::Point;
using platform::Rect;

namespace {

// Straight-line distance, so offsets of 3 and 4 give 5. It ranks fallback placements in nearest.
double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }
// The larger of the two axis offsets, so 3 and 4 give 4. Compared with a reach, it makes the catch
// area around a corner a square, not a circle.
double chebyshev(Point a, Point b) { return std::max(std::fabs(a.x - b.x), std::fabs(a.y - b.y)); }
// All four edges count as inside, so a point on an edge shared by two thumbnails is in both. The
// callers settle that by their search order.
bool containsPoint(const QRectF& r, QPointF p) {
    return p.x() >= r.left() && p.x() <= r.right() && p.y() >= r.top() && p.y() <= r.bottom();
}
// Takes the new origin itself, not a shift; the size stays.
Rect moved(const Rect& r, double x, double y) { return Rect(x, y, r.width(), r.height()); }

// The parts of `rects` outside `hole`.
std::vector<QRectF> subtractRect(const std::vector<QRectF>& rects, const QRectF& hole) {
    // Cuts each overlapped rect into at most four pieces that do not overlap: strips of full width
    // above and below the cut, then left and right pieces of the cut's height. A 10 x 10 rect with
    // a 2 x 2 hole in its middle leaves 10 x 4, 10 x 4, 4 x 2 and 4 x 2.
    std::vector<QRectF> out;
    for (const QRectF& r : rects) {
        const QRectF cut = r.intersected(hole);
        // Rects that merely touch the hole give a cut without area and are kept whole.
        if (cut.width() <= 0 || cut.height() <= 0) {
            out.push_back(r);
            continue;
        }
        if (cut.top() > r.top()) out.emplace_back(QPointF(r.left(), r.top()), QPointF(r.right(), cut.top()));
        if (cut.bottom() < r.bottom()) out.emplace_back(QPointF(r.left(), cut.bottom()), QPointF(r.right(), r.bottom()));
        if (cut.left() > r.left()) out.emplace_back(QPointF(r.left(), cut.top()), QPointF(cut.left(), cut.bottom()));
        if (cut.right() < r.right()) out.emplace_back(QPointF(cut.right(), cut.top()), QPointF(r.right(), cut.bottom()));
    }
    return out;
}

// The candidate nearest to `origin` by the distance of origins; the first found on a tie.
std::optional<Rect> nearest(const std::vector<Rect>& candidates, Point origin) {
    // Stays empty when there are no candidates; dropArrangement and swapArrangement then give up
    // and leave the layout as it was.
    std::optional<Rect> best;
    for (const Rect& c : candidates)
        if (!best || distance(c.origin, origin) < distance(best->origin, origin)) best = c;
    return best;
}

}  // namespace

QPointF DisplayArrangementView::local(const platform::ui::Event& event) const {
    return convertFromWindow(event.locationInWindow);
}

// ---- Mouse down --------------------------------------------------------------------------------------

void DisplayArrangementView::mouseDown(const platform::ui::Event& event) {
    platform::assertMainThread(system_.mainRunLoop());
    // A refused press is logged with what held it: the person sees only
    // that the display did not move.
    const char* held = !enabled                          ? "inactive"
                       : !interactionEnabled              ? "wallpaper applying"
                       : !isReachableThroughOverlay(this) ? "overlay"
                       : scaling_.isClosing()             ? "closing"
                       : scaling_.isSleeping()            ? "sleeping"
                       : !(scaling_.isSettled() || scaling_.mayHoldArrangement()) ? "display change running"
                                                          : nullptr;
    // The tests above run in order, so the log names the first reason that applies. A running
    // display change does not refuse the press when the controller may hold the arrangement;
    // mouseDragged asks for that hold once the drag is real.
    if (held) {
        appLog(std::string("display arrangement ignored a press: ") + held);
        return;
    }
    const QPointF p = local(event);
    // Edges go before bodies, but not during a commit: then a press near an edge picks the display
    // up. The same happens when beginEdgeResize returns false.
    if (!busy)
        if (auto handle = edgeHandle(p); handle && beginEdgeResize(handle->first, handle->second)) return;
    std::optional<std::size_t> hit;
    // Runs from the last screen down, so that where thumbnails overlap the topmost one is picked,
    // as in the hover and cursor searches.
    for (std::size_t i = screens.size(); i-- > 0;)
        if (containsPoint(viewRect(screens[i].rect), p)) {
            hit = i;
            break;
        }
    if (!hit) return;
    releasedHoverKey.reset();
    if (platform::ui::Window* w = window()) w->makeFirstResponder(this);
    // Pins the map's transform from the press until endDrag clears it, so pointer distances keep
    // one scale while the layout under the drag changes.
    fixedTransform = layoutTransform();
    dragIndex = *hit;
    ControlDragSession::shared().begin(this);
    dragStart = p;
    // The drag is always computed from this rect and dragStart, not from the last draft, so
    // detents and overlap corrections do not add up in the pointer's path.
    originalRect = screens[*hit].rect;
    draft = originalRect;
    detents = ArrangementDragDetents{ArrangementAxisDetent(originalRect.minX()), ArrangementAxisDetent(originalRect.minY()), {}};
    // Stays false until the pointer has moved more than 3 view points; mouseUp takes a press that
    // never got that far as a click.
    dragged = false;
    // Must come after dragIndex is set: setHoverKey then leaves the arrows alone, and updateArrows
    // below shows them for the draft.
    setHoverKey(std::nullopt);
    updateEdgeResizeHover(std::nullopt);
    updateArrows();
    setNeedsDisplay();
}

// ---- Dragging ----------------------------------------------------------------------------------------

void DisplayArrangementView::mouseDragged(const platform::ui::Event& event) {
    platform::assertMainThread(system_.mainRunLoop());
    // An edge drag and a display drag exclude each other: mouseDown returns before setting
    // dragIndex when an edge was grabbed.
    if (edgeResize) {
        continueEdgeResize(local(event));
        return;
    }
    // The index is checked again at each event, because a shorter `screens` would make it point
    // past the end.
    if (!dragIndex || !detents || *dragIndex >= screens.size()) return;
    const QPointF p = local(event);
    const double s = layoutTransform().scale;
    if (!dragged) {
        if (std::hypot(p.x() - dragStart.x(), p.y() - dragStart.y()) <= 3) return;
        // Reached once per drag, as `dragged` is set right after. While an earlier commit is still
        // running, it asks the controller to hold it; endDrag releases the hold.
        if (busy && scaling_.holdArrangement()) appLog("display arrangement held for a new drag");
        dragged = true;
    }
    const std::size_t w = *dragIndex;
    // Where the pointer alone would put the display. View distances are divided by the scale: at
    // scale 0.1, moving 20 view points to the right means 200 display points.
    const Rect raw(originalRect.minX() + (p.x() - dragStart.x()) / s, originalRect.minY() + (p.y() - dragStart.y()) / s,
                   originalRect.width(), originalRect.height());
    const double width = raw.width(), height = raw.height();
    const Rect previous = draft.value_or(originalRect);
    std::vector<Rect> others;
    for (std::size_t i = 0; i < screens.size(); ++i)
        if (i != w) others.push_back(screens[i].rect);
    ArrangementDragDetents& d = *detents;
    // An estimate of where the display will be, with the axis offsets added and overlaps resolved.
    // It decides which neighbours offer detents on each axis.
    const Rect probe =
        geometry::resolveOverlap(moved(raw, raw.minX() + d.x.offset, raw.minY() + d.y.offset), previous, others);

    std::vector<double> xTargets, yTargets;
    for (const Rect& o : others) {
        // Neighbours that share a vertical range, if only by touching, offer their left and right
        // sides. For a dragged width of 1000 and a neighbour from x 1440 to 3360, the targets are
        // 440 and 3360.
        if (std::min(probe.maxY(), o.maxY()) - std::max(probe.minY(), o.minY()) >= 0)
            for (double t : {o.minX() - width, o.maxX()}) xTargets.push_back(t);
        // The same for stacking: sharing a horizontal range offers the places directly above and
        // below.
        if (std::min(probe.maxX(), o.maxX()) - std::max(probe.minX(), o.minX()) >= 0)
            for (double t : {o.minY() - height, o.maxY()}) yTargets.push_back(t);
        // Once side by side within 1 point, the tops or the bottoms can be aligned. With a height
        // of 900 beside a neighbour from y 0 to 1080, the y targets are 0 and 180.
        if (std::fabs(probe.maxX() - o.minX()) < 1 || std::fabs(probe.minX() - o.maxX()) < 1)
            for (double t : {o.minY(), o.maxY() - height}) yTargets.push_back(t);
        if (std::fabs(probe.maxY() - o.minY()) < 1 || std::fabs(probe.minY() - o.maxY()) < 1)
            for (double t : {o.minX(), o.maxX() - width}) xTargets.push_back(t);
    }
    // Drops targets that would put the display onto a third one. Each is tested with the other
    // axis at the probe's position, since that axis has not been stepped yet.
    std::erase_if(xTargets, [&](double t) { return !geometry::isClear(Rect(t, probe.minY(), width, height), others); });
    std::erase_if(yTargets, [&](double t) { return !geometry::isClear(Rect(probe.minX(), t, width, height), others); });
    // 4 view points in display points, so the catch feels the same at any zoom: 40 at scale 0.1.
    // The lower bound keeps the division finite when the scale is 0.
    const double threshold = 4 / std::max(s, 0.001);
    // The detents get the raw position, not the probe, which already includes their offsets.
    const double x = d.x.step(xTargets, raw.minX(), threshold);
    const double y = d.y.step(yTargets, raw.minY(), threshold);

    // Diagonal places, where the display meets a neighbour at a corner alone. The side targets
    // above do not pair up these positions, so they have a detent of their own that works on both
    // axes together.
    std::vector<Point> corners;
    for (const Rect& o : others)
        for (Point c : {Point{o.maxX(), o.maxY()}, Point{o.minX() - width, o.maxY()}, Point{o.maxX(), o.minY() - height},
                        Point{o.minX() - width, o.minY() - height}})
            if (geometry::isClear(Rect(c.x, c.y, width, height), others)) corners.push_back(c);
    // The position after the axis detents, shifted by the lag left from corners released earlier
    // in this drag.
    const Point c{x + d.corner.offset.x, y + d.corner.offset.y};
    const double reach = 6 / std::max(s, 0.001);
    Point position = c;
    if (!d.corner.held) {
        // A released corner cannot catch again until the display is more than `reach` away from
        // it. Without this it would stick again at the very next event, as the release leaves the
        // display exactly on it.
        if (d.corner.left && chebyshev(*d.corner.left, c) > reach) d.corner.left.reset();
        std::optional<Point> best;
        for (Point t : corners) {
            if (chebyshev(t, c) > reach) continue;
            if (d.corner.left && std::fabs(t.x - d.corner.left->x) < 0.001 && std::fabs(t.y - d.corner.left->y) < 0.001)
                continue;
            // The strict comparison keeps the first corner found when two are equally near.
            if (!best || chebyshev(t, c) < chebyshev(*best, c)) best = t;
        }
        if (best) {
            d.corner.held = best;
            position = *best;
        }
    } else {
        // Holding on needs the corner to be among the clear corners still, compared with a
        // tolerance because the coordinates are computed anew at each event.
        const Point held = *d.corner.held;
        const bool still = std::any_of(corners.begin(), corners.end(), [&](Point t) {
            return std::fabs(t.x - held.x) < 0.001 && std::fabs(t.y - held.y) < 0.001;
        });
        if (still && chebyshev(held, c) <= reach) {
            position = held;
        } else {
            // Takes the distance pulled into the offset, so the display moves on from the corner
            // instead of jumping to the pointer. Held at x 1000 and released at 1070, the offset
            // drops by 70, and the next event starts from 1000 again.
            d.corner.offset = {d.corner.offset.x + held.x - c.x, d.corner.offset.y + held.y - c.y};
            d.corner.held.reset();
            d.corner.left = held;
            position = held;
        }
    }
    // Resolved once more, because the detents and the corner offset may have moved the display
    // away from the clear probe.
    draft = geometry::resolveOverlap(Rect(position.x, position.y, width, height), previous, others);

    auto inset = [&](std::size_t i, double fraction) {
        const QRectF r = viewRect(screens[i].rect);
        return r.adjusted(r.width() * fraction, r.height() * fraction, -r.width() * fraction, -r.height() * fraction);
    };
    // A swap target is taken within the inner 60% of a thumbnail but kept within the inner 80%, so
    // it does not flicker at the border. On one 100 wide, it starts between 20 and 80 and lasts
    // from 10 to 90. The pointer decides, not the draft.
    if (!(swapIndex && *swapIndex != w && *swapIndex < screens.size() && containsPoint(inset(*swapIndex, 0.1), p))) {
        swapIndex.reset();
        for (std::size_t i = screens.size(); i-- > 0;)
            if (i != w && containsPoint(inset(i, 0.2), p)) {
                swapIndex = i;
                break;
            }
    }
    swapPoint = p;
    swapRaw = raw;
    updateArrows();
    setNeedsDisplay();
}

void DisplayArrangementView::updateArrows() {
    platform::assertMainThread(system_.mainRunLoop());
    // A swap ignores the draft's position, so arrows for the draft would mislead; they are hidden
    // while a swap target is set.
    if (dragIndex && draft && !swapIndex) {
        arrows_.show(geometry::arrowPairs(screens, *dragIndex, *draft));
        return;
    }
    arrows_.hide(swapIndex.has_value());
}

// ---- Mouse up: click, swap or drop ----------------------------------------------------------------------

void DisplayArrangementView::mouseUp(const platform::ui::Event&) {
    platform::assertMainThread(system_.mainRunLoop());
    if (edgeResize) {
        endEdgeResize(true);
        return;
    }
    if (!dragIndex || *dragIndex >= screens.size()) return;
    const std::size_t w = *dragIndex;
    // A copy, because it is still needed after endDrag, which may reload.
    const std::string key = screens[w].key;
    // Keeps setHoverKey from bringing the arrows back for the display just let go, until the hover
    // moves to another display or to none.
    releasedHoverKey = key;
    if (!dragged) {
        endDrag(true);
        if (onSelectDisplay) onSelectDisplay(key);
        return;
    }
    std::vector<Rect> rects;
    for (const auto& s : screens) rects.push_back(s.rect);
    std::vector<Rect> result = rects;
    bool changed = false;
    // A swap target takes precedence over the draft, so the exact drop position does not matter
    // here.
    if (swapIndex && *swapIndex != w && *swapIndex < screens.size()) {
        if (!swapArrangement(result, w, *swapIndex)) {
            appLog("drag to align swap left the displays as they were: no arrangement fits");
            endDrag(true);
            return;
        }
        changed = result != rects;
    } else {
        // Dropping a display back where it was compares equal and commits nothing, as does a drop
        // for which no place is found.
        changed = dropArrangement(result, w) && result != rects;
    }
    // The commit goes first: it writes the new rects to `screens` before endDrag discards the
    // draft, and sets busy, on which endDrag releases the arrangement.
    if (changed) commitArrangement(result, key);
    endDrag(true);
}

// `result` holds the present layout on entry and is written only on success, so a false return
// leaves it untouched.
bool DisplayArrangementView::dropArrangement(std::vector<Rect>& result, std::size_t w) {
    const std::size_t n = mainIndex();
    if (n >= screens.size() || w >= screens.size() || !draft) return false;
    std::vector<Rect> rects = result, others;
    for (std::size_t i = 0; i < rects.size(); ++i)
        if (i != w) others.push_back(rects[i]);
    std::vector<Rect> proposed = rects;
    if (geometry::isClear(*draft, others)) {
        proposed[w] = *draft;
    } else {
        // The draft may still overlap a neighbour. The clear candidate nearest to it is used then,
        // and the drop fails if there is none.
        std::vector<Rect> clear;
        for (const Rect& c : geometry::candidatePlacements(others, *draft))
            if (geometry::isClear(c, others)) clear.push_back(c);
        auto best = nearest(clear, draft->origin);
        if (!best) return false;
        proposed[w] = *best;
    }
    // Gets the layout before and after the move, with the indexes of the main and the dragged
    // display, so that displays cut off by the move can be joined again.
    result = geometry::reattachDetached(proposed, rects, n, w);
    return true;
}

// Treats the old rects as slots, exchanges the occupants of two and rebuilds the layout outward
// from the main display's slot, keeping how each slot met its parent. Example: main A, 1440 x 900
// at (0, 0), and B, 1920 x 1080 at (1440, 0). B takes slot 0 at (0, 0), A lands at (1920, 0), and
// the final shift of -1920 gives A (0, 0) and B (-1920, 0).
bool DisplayArrangementView::swapArrangement(std::vector<Rect>& result, std::size_t w, std::size_t q) {
    const std::size_t n = mainIndex();
    const std::vector<Rect> rects = result;
    const std::size_t count = rects.size();
    if (n >= count) return false;
    std::vector<std::size_t> perm(count);
    for (std::size_t k = 0; k < count; ++k) perm[k] = k;
    // perm[k] is the display that moves into slot k; the other slots keep their own.
    std::swap(perm[w], perm[q]);
    // The contact graph, walked breadth first from the main display.
    std::vector<std::optional<std::size_t>> parent(count);
    std::vector<bool> reached(count, false);
    std::vector<std::size_t> walk{n};
    reached[n] = true;
    for (std::size_t at = 0; at < walk.size(); ++at)
        for (std::size_t k = 0; k < count; ++k)
            if (!reached[k] && geometry::touches(rects[walk[at]], rects[k])) {
                reached[k] = true;
                parent[k] = walk[at];
                walk.push_back(k);
            }
    // A slot with no chain of contacts to the main display has no parent to be placed against, so
    // the swap is refused.
    if (walk.size() != count) return false;
    std::map<std::size_t, Rect> placed;
    // The breadth-first order guarantees that a slot's parent is placed before the slot itself.
    for (std::size_t k : walk) {
        const double W = rects[perm[k]].width(), H = rects[perm[k]].height();
        // The main display's slot alone has no parent. It keeps its origin but takes its new
        // occupant's size.
        if (!parent[k]) {
            placed[k] = Rect(rects[k].minX(), rects[k].minY(), W, H);
            continue;
        }
        const Rect& kr = rects[k];
        const Rect& pr = rects[*parent[k]];
        // Stays valid when `placed` grows below, as a std::map does not move its elements on
        // insertion.
        const Rect& P = placed[*parent[k]];
        auto axis = [](double kMin, double kMax, double pMin, double pMax, double PMin, double PMax, double size) {
            // Lowercase k and p are the old slot and its parent, uppercase P the parent as now
            // placed, and `size` the new occupant's extent. Contact is tested before alignment, so
            // that a side that touched its parent touches it again.
            const double kMid = (kMin + kMax) / 2, pMid = (pMin + pMax) / 2, PMid = (PMin + PMax) / 2;
            if (std::fabs(kMax - pMin) < 1) return PMin - size;
            if (std::fabs(kMin - pMax) < 1) return PMax;
            // Equal near edges stay equal. If the far edges matched too, the spans were the same
            // and the centre decides.
            if (std::fabs(kMin - pMin) < 1)
                return std::fabs(kMax - pMax) < 1 ? kMid - pMid + PMid - size / 2 : PMin;
            if (std::fabs(kMax - pMax) < 1) return PMax - size;
            // Keeps the distance between centres. A child from 200 to 600 against a parent from 0
            // to 1000 sits 100 before its centre; with the parent now 0 to 1600 and a size of 500,
            // it starts at 800 - 100 - 250 = 450.
            return kMid - pMid + PMid - size / 2;
        };
        Rect r(std::round(axis(kr.minX(), kr.maxX(), pr.minX(), pr.maxX(), P.minX(), P.maxX(), W)),
               std::round(axis(kr.minY(), kr.maxY(), pr.minY(), pr.maxY(), P.minY(), P.maxY(), H)), W, H);
        std::vector<Rect> sofar;
        for (const auto& [slot, rect] : placed) sofar.push_back(rect);
        // Fitting to the parent does not rule out overlapping another placed display, and an
        // offset kept between centres can lose contact when sizes differ. Either sends the display
        // to the nearest clear candidate.
        const bool touchesOne = std::any_of(sofar.begin(), sofar.end(), [&](const Rect& o) { return geometry::touches(r, o); });
        if (!geometry::isClear(r, sofar) || !touchesOne) {
            std::vector<Rect> clear;
            for (const Rect& c : geometry::candidatePlacements(sofar, r))
                if (geometry::isClear(c, sofar)) clear.push_back(c);
            auto best = nearest(clear, r.origin);
            // `result` has not been written yet, so the caller keeps the old layout.
            if (!best) return false;
            r = Rect(std::round(best->minX()), std::round(best->minY()), W, H);
        }
        placed[k] = r;
    }
    std::vector<Rect> arranged(count);
    // Turns slots back into displays, since `result` is indexed by display.
    for (std::size_t k = 0; k < count; ++k) arranged[perm[k]] = placed[k];
    // If the main display changed slots, the whole layout is shifted to bring it back to its old
    // origin; relative positions stay.
    const double dx = rects[n].minX() - arranged[n].minX(), dy = rects[n].minY() - arranged[n].minY();
    for (Rect& r : arranged) r = moved(r, r.minX() + dx, r.minY() + dy);
    result = arranged;
    return true;
}

// ---- Commit ----------------------------------------------------------------------------------------------

void DisplayArrangementView::commitArrangement(const std::vector<Rect>& rects, const std::string& key) {
    platform::assertMainThread(system_.mainRunLoop());
    // Starts from the full snapshot and changes x and y alone, so the other fields of each record
    // go back as they were read. Records without a string uuid are passed on unchanged.
    std::vector<platform::json::Json> desired = snapshot;
    for (auto& record : desired) {
        auto uuid = record.find("uuid");
        if (uuid == record.end() || !uuid->is_string()) continue;
        for (std::size_t j = 0; j < screens.size() && j < rects.size(); ++j)
            if (screens[j].key == uuid->get<std::string>()) {
                record["x"] = static_cast<std::int64_t>(std::trunc(rects[j].minX()));
                record["y"] = static_cast<std::int64_t>(std::trunc(rects[j].minY()));
            }
    }
    // Shows the new layout at once, without waiting for the engine; the reload in finishCommit
    // follows later.
    for (std::size_t j = 0; j < screens.size() && j < rects.size(); ++j) screens[j].rect = rects[j];
    if (cancelSetupRecall) cancelSetupRecall();
    // Set before the request, because finishCommit does nothing unless busy.
    busy = true;
    setNeedsDisplay();
    if (platform::ui::Window* w = window()) w->invalidateCursorRectsForView(this);
    updateCursor();
    // The completion can come after the view is gone; the weak pointer is checked before `this` is
    // used.
    std::weak_ptr<int> alive = alive_;
    // The result is ignored: after success or failure alike, finishCommit reloads the layout, so a
    // refused arrangement does not rest on the rects set above.
    scaling_.requestArrangement(key, snapshot, desired, [this, alive](bool) {
        if (alive.lock()) finishCommit();
    });
}

void DisplayArrangementView::finishCommit() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!busy) return;
    busy = false;
    reload();
    setNeedsDisplay();
}

// The common end of clicks, drops, swaps and Escape. It leaves `screens` alone, so without a
// commit the display returns to its old place once the draft is gone.
void DisplayArrangementView::endDrag(bool animated) {
    platform::assertMainThread(system_.mainRunLoop());
    // Another control may own the shared session by now; its drag must not be ended from here.
    if (ControlDragSession::shared().owner() == this) ControlDragSession::shared().end();
    dragIndex.reset();
    dragged = false;
    draft.reset();
    detents.reset();
    fixedTransform.reset();
    swapIndex.reset();
    swapRaw.reset();
    arrows_.hide(animated);
    setNeedsDisplay();
    if (platform::ui::Window* w = window()) w->invalidateCursorRectsForView(this);
    // Comes after dragIndex is cleared, otherwise the closed hand would stay.
    updateCursor();
    // Busy here means a commit just made or an earlier one held for this drag.
    if (busy) scaling_.releaseArrangement();
    // A refresh put off during the drag runs last, when no drag state refers to `screens` by
    // index.
    if (refreshAfterDrag) {
        refreshAfterDrag = false;
        reload();
    }
}

bool DisplayArrangementView::keyDown(const platform::ui::Event& event) {
    platform::assertMainThread(system_.mainRunLoop());
    if (event.key == platform::ui::Key::escape) {
        cancelOperation();
        return true;
    }
    return View::keyDown(event);
}

void DisplayArrangementView::cancelOperation() {
    platform::assertMainThread(system_.mainRunLoop());
    if (edgeResize) endEdgeResize(false);
    else endDrag(false);
}

// ---- Hover and cursor -------------------------------------------------------------------------------------

void DisplayArrangementView::pointerMoved(QPointF p, Point screenPoint) {
    // Hover is off during a drag or a commit, and wherever another window or an overlay lies over
    // the map. Any hover still shown is then cleared.
    const bool acts = enabled && interactionEnabled && !busy && !dragIndex && !isHiddenOrHasHiddenAncestor() &&
                      isReachableThroughOverlay(this) && isPointerOverOwnWindow(window(), screenPoint);
    if (!acts) {
        setHoverKey(std::nullopt);
        updateEdgeResizeHover(std::nullopt);
        return;
    }
    // The edge hover and the display hover exclude each other; near an edge, the edge wins.
    if (auto handle = edgeHandle(p)) {
        setHoverKey(std::nullopt);
        updateEdgeResizeHover(handle->first);
    } else {
        std::optional<std::string> key;
        for (std::size_t i = screens.size(); i-- > 0;)
            if (containsPoint(viewRect(screens[i].rect), p)) {
                key = screens[i].key;
                break;
            }
        setHoverKey(key);
        updateEdgeResizeHover(std::nullopt);
    }
    updateCursor();
}

void DisplayArrangementView::mouseMoved(const platform::ui::Event& event) {
    platform::assertMainThread(system_.mainRunLoop());
    pointerMoved(local(event), event.screenLocation);
}

void DisplayArrangementView::mouseEntered(const platform::ui::Event& event) {
    platform::assertMainThread(system_.mainRunLoop());
    mouseMoved(event);
}

void DisplayArrangementView::mouseExited(const platform::ui::Event& event) {
    platform::assertMainThread(system_.mainRunLoop());
    const QPointF p = local(event);
    // An exit can be reported while the pointer is still within the bounds; it is then handled as
    // a move, so the hover does not drop out.
    if (containsPoint(bounds(), p)) {
        pointerMoved(p, event.screenLocation);
        return;
    }
    setHoverKey(std::nullopt);
    updateEdgeResizeHover(std::nullopt);
}

std::optional<QPointF> DisplayArrangementView::pointerInView() const {
    const platform::ui::Window* w = window();
    if (!w) return std::nullopt;
    // Asks for the current pointer position, because updateCursor also runs without a mouse event,
    // as after a commit.
    return convertFromWindow(w->convertFromScreen(platform::ui::Application::shared().pointerLocation()));
}

bool DisplayArrangementView::pointerOverOwnWindow() const {
    return isPointerOverOwnWindow(window(), platform::ui::Application::shared().pointerLocation());
}

void DisplayArrangementView::setViewCursor(platform::ui::CursorKind kind) {
    platform::ui::Application::shared().setCursor(kind);
    setCursor(platform::ui::toQtCursor(kind));
    // During this view's own drag, the shared session has to be given the new cursor as well.
    if (ControlDragSession::shared().owner() == this) ControlDragSession::shared().setCursor(kind);
}

void DisplayArrangementView::updateCursor() {
    platform::assertMainThread(system_.mainRunLoop());
    using platform::ui::CursorKind;
    // While a display is dragged over another window, the cursor is left as it is.
    if (dragIndex && !pointerOverOwnWindow()) return;
    if (edgeResize) {
        setViewCursor(resizeCursor(edgeResize->handle));
        return;
    }
    const bool interactive = enabled && interactionEnabled;
    const std::optional<QPointF> p = pointerInView();
    // Same conditions as for a press: no edge grab while busy, so no resize cursor either.
    if (!dragIndex && interactive && !busy && p)
        if (auto handle = edgeHandle(*p)) {
            setViewCursor(resizeCursor(handle->second));
            return;
        }
    CursorKind kind = CursorKind::arrow;
    if (dragIndex) {
        kind = CursorKind::closedHand;
    } else if (interactive && p) {
        for (std::size_t i = screens.size(); i-- > 0;)
            if (containsPoint(viewRect(screens[i].rect), *p)) {
                kind = CursorKind::openHand;
                break;
            }
    }
    setViewCursor(kind);
}

void DisplayArrangementView::updateTrackingAreas() {
    platform::assertMainThread(system_.mainRunLoop());
    // Removes the area added by the last call, found by the userInfo key set below; otherwise
    // areas would pile up.
    removeTrackingAreas("arrangement");
    platform::ui::TrackingArea area;
    area.options = platform::ui::tracking::mouseEnteredAndExited | platform::ui::tracking::mouseMoved |
                   platform::ui::tracking::activeInKeyWindow | platform::ui::tracking::inVisibleRect;
    area.userInfo["arrangement"] = true;
    addTrackingArea(area);
    View::updateTrackingAreas();
}

void DisplayArrangementView::resetCursorRects() {
    platform::assertMainThread(system_.mainRunLoop());
    View::resetCursorRects();
    if (!enabled || !interactionEnabled || !isReachableThroughOverlay(this)) return;
    using platform::ui::CursorKind;
    const QRectF visible = bounds();
    auto add = [&](const QRectF& cell, CursorKind kind) {
        const QRectF r = cell.intersected(visible);
        // Keeps out empty cells, such as those clipped away by the bounds, and coordinates that
        // are not finite.
        if (std::isfinite(r.x()) && std::isfinite(r.y()) && std::isfinite(r.width()) && std::isfinite(r.height()) &&
            r.width() > 0 && r.height() > 0)
            addCursorRect(r, kind);
    };
    // Edges cannot be grabbed during a commit, so whole thumbnails show the open hand.
    if (busy) {
        for (const auto& s : screens) add(viewRect(s.rect), CursorKind::openHand);
        return;
    }
    // Topmost picture first; an outside band gives way to the pictures above it.
    std::vector<QRectF> covered;
    for (std::size_t i = screens.size(); i-- > 0;) {
        const QRectF r = viewRect(screens[i].rect);
        // Two bands of 6 points must leave a middle wider than 6 to pick the display up by.
        // Smaller thumbnails get no resize cells at all.
        if (r.width() > 18 && r.height() > 18) {
            // Three columns and three rows. For a thumbnail from x 100 to 200, the inner columns
            // are 100-106, 106-194 and 194-200; the outer ones begin at 96 and end at 204.
            const double inX[4] = {r.left(), r.left() + 6, r.right() - 6, r.right()};
            const double inY[4] = {r.top(), r.top() + 6, r.bottom() - 6, r.bottom()};
            const double outX[4] = {r.left() - 4, r.left() + 6, r.right() - 6, r.right() + 4};
            const double outY[4] = {r.top() - 4, r.top() + 6, r.bottom() - 6, r.bottom() + 4};
            for (int row = 0; row < 3; ++row)
                for (int column = 0; column < 3; ++column) {
                    const QRectF cell(QPointF(inX[column], inY[row]), QPointF(inX[column + 1], inY[row + 1]));
                    // Column and row 0, 1, 2 become handle -1, 0, 1, so row 0, column 2 is the top
                    // right corner. The middle cell is the body.
                    add(cell, row == 1 && column == 1 ? CursorKind::openHand
                                                      : resizeCursor({column - 1, row - 1}));
                }
            for (int row = 0; row < 3; ++row)
                for (int column = 0; column < 3; ++column) {
                    if (row == 1 && column == 1) continue;
                    std::vector<QRectF> parts{QRectF(QPointF(outX[column], outY[row]), QPointF(outX[column + 1], outY[row + 1]))};
                    for (const QRectF& above : covered) parts = subtractRect(parts, above);
                    for (const QRectF& part : parts) add(part, resizeCursor({column - 1, row - 1}));
                }
        } else {
            add(r, CursorKind::openHand);
        }
        // Added after its own bands, so a thumbnail cuts the bands of those below it but not its
        // own.
        covered.push_back(r);
    }
}

void DisplayArrangementView::setHoverKey(const std::optional<std::string>& key) {
    platform::assertMainThread(system_.mainRunLoop());
    // Called before the check for an unchanged key, so the presenter hears of every call.
    presenter_.show(key, window());
    if (releasedHoverKey && key != releasedHoverKey) releasedHoverKey.reset();
    // During a drag the arrows belong to updateArrows.
    if (!dragIndex) {
        if (key) {
            // The same key does show the arrows again if something has hidden them since.
            const bool alreadyShown = key == hoverKey && arrows_.visible;
            if (key != releasedHoverKey && !alreadyShown) {
                std::optional<std::size_t> index;
                for (std::size_t i = 0; i < screens.size(); ++i)
                    if (screens[i].key == *key) index = i;
                // The key may belong to a display that is no longer in `screens`.
                if (!index) arrows_.hide(true);
                else arrows_.show(geometry::arrowPairs(screens, *index, screens[*index].rect));
            }
        } else if (hoverKey) {
            arrows_.hide(true);
        }
    }
    if (key == hoverKey) return;
    hoverKey = key;
    // Not cleared when the hover ends, so the display that is fading out is still known while the
    // lift animates to 0.
    if (key) animatedHoverKey = key;
    std::weak_ptr<int> alive = alive_;
    hoverLift->animate(key ? 1 : 0, [this, alive](double) {
        if (alive.lock()) setNeedsDisplay();
    });
}

void DisplayArrangementView::updateEdgeResizeHover(std::optional<std::size_t> index) {
    platform::assertMainThread(system_.mainRunLoop());
    const bool counts = index && *index < screens.size();
    // The controller is told of a hover on the selected display's edge alone; the help text below
    // goes with any display's edge.
    const bool onSelected = counts && scaling_.selectedKey() && screens[*index].key == *scaling_.selectedKey();
    if (scaling_.setEdgeHovering(onSelected)) {
        appLog(std::string("drag to align edge hover ") + (onSelected ? "on" : "off"));
        system_.notificationCenter().post(kResolutionChangedNotification, std::string("DisplayScalingController"));
    }
    // An index past the end is stored as none, so a later read of resizeHoverIndex does not start
    // from a bad one.
    const std::optional<std::size_t> stored = counts ? index : std::nullopt;
    if (stored == resizeHoverIndex) return;
    resizeHoverIndex = stored;
    const std::optional<std::string> help =
        stored ? std::optional<std::string>("Drag to resize display resolution") : std::nullopt;
    setHoverHelp(help, this);
    accessibilityHelp = help.value_or("");
    setNeedsDisplay();
}

}  // namespace vistrel
