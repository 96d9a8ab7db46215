/*
 * Works out how display rectangles may sit beside one another: it pushes a moved one out of
 * overlaps, pulls detached ones back, adapts neighbours to a new size, and derives arrows and
 * alignment lines. No state is kept, and y grows downwards. Two tolerances matter throughout: an
 * overlap needs more than half a point on both axes, while touching allows edges to miss by less
 * than one point, so rectangles sharing an edge are clear of each other and still attached.
 * Reattachment relies on both, flooding through touching rectangles and then trying clear
 * placements.
 */
#include "Vistrel/foundation/DisplayArrangementGeometry.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace vistrel::DisplayArrangementGeometry {
namespace {

double roundPoint(double value) { return std::round(value); }  // ties away from zero

double area(const platform::Rect& r) { return r.width() * r.height(); }
double midX(const platform::Rect& r) { return r.minX() + r.width() / 2; }
double midY(const platform::Rect& r) { return r.minY() + r.height() / 2; }

bool overlaps(const platform::Rect& a, const platform::Rect& b) {
    const double w = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
    const double h = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
    return w > 0.5 && h > 0.5;
}

// Flood fill: marks what can be reached from `start` through touching neighbours. An index is
// marked when it is queued, so none is queued twice. Taking from the back changes the visiting
// order but not the result. A `start` out of range marks nothing.
std::vector<bool> attachedGroup(const std::vector<platform::Rect>& rects, std::size_t start) {
    std::vector<bool> in(rects.size(), false);
    if (start >= rects.size()) return in;
    std::vector<std::size_t> queue{start};
    in[start] = true;
    while (!queue.empty()) {
        const std::size_t i = queue.back();
        queue.pop_back();
        for (std::size_t j = 0; j < rects.size(); ++j) {
            if (in[j] || !touches(rects[i], rects[j])) continue;
            in[j] = true;
            queue.push_back(j);
        }
    }
    return in;
}

// One over the square root of two, so that a diagonal direction has length 1.
constexpr double kDiagonal = 0.7071067811865475;

}  // namespace

Edge arrangementEdge(const platform::Rect& a, const platform::Rect& b) {
    // Above and below are tested first, with a point of slack, so a rectangle diagonally off a
    // corner counts as top or bottom. What remains, deep overlaps included, is split by centre,
    // and equal centres give right.
    if (b.maxY() <= a.minY() + 1) return Edge::top;
    if (b.minY() >= a.maxY() - 1) return Edge::bottom;
    return midX(b) >= midX(a) ? Edge::right : Edge::left;
}

bool isClear(const platform::Rect& rect, const std::vector<platform::Rect>& others) {
    return std::none_of(others.begin(), others.end(), [&](const platform::Rect& o) { return overlaps(rect, o); });
}

platform::Rect resolveOverlap(const platform::Rect& proposed, const platform::Rect& previous,
                              const std::vector<platform::Rect>& others) {
    platform::Rect current = proposed;
    // Leaving one rectangle can push into another, so the search starts over after each move. The
    // bound ends it when two obstacles keep throwing the rectangle back and forth.
    for (std::size_t attempt = 0; attempt < 2 * others.size() + 1; ++attempt) {
        auto hit = std::find_if(others.begin(), others.end(), [&](const platform::Rect& o) { return overlaps(current, o); });
        if (hit == others.end()) break;
        const platform::Rect& o = *hit;
        // The side it came from picks the axis. With an obstacle over 0 to 100 on both axes, a 50
        // x 50 rectangle going from 150, 0 to 80, 10 was apart only in x, so it is pushed sideways
        // and ends at 100, 10.
        const bool apartX = previous.maxX() <= o.minX() + 0.5 || previous.minX() >= o.maxX() - 0.5;
        const bool apartY = previous.maxY() <= o.minY() + 0.5 || previous.minY() >= o.maxY() - 0.5;
        bool horizontal = false;
        // Coming from a diagonal, either axis would do, so the longer part of the movement decides
        // and a tie goes to horizontal. If `previous` was apart on neither axis, the push is
        // vertical.
        if (apartX && apartY)
            horizontal = std::abs(midY(proposed) - midY(previous)) <= std::abs(midX(proposed) - midX(previous));
        else
            horizontal = apartX;
        if (horizontal)
            current.origin.x = midX(proposed) <= midX(o) ? o.minX() - current.width() : o.maxX();
        else
            current.origin.y = midY(proposed) <= midY(o) ? o.minY() - current.height() : o.maxY();
    }
    // Still blocked after the last attempt: the old place is returned unchanged, without rounding.
    if (!isClear(current, others)) return previous;
    return platform::Rect(roundPoint(current.minX()), roundPoint(current.minY()), current.width(), current.height());
}

bool touches(const platform::Rect& a, const platform::Rect& b) {
    const double ox = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
    const double oy = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
    // One axis must have its edges within a point and the other must at least meet, so a shared
    // corner counts. Rectangles that overlap by a point or more on both axes do not touch.
    return (std::abs(ox) < 1 && oy >= 0) || (std::abs(oy) < 1 && ox >= 0);
}

std::vector<platform::Rect> candidatePlacements(const std::vector<platform::Rect>& fixed, const platform::Rect& m) {
    std::vector<platform::Rect> places;
    for (const platform::Rect& f : fixed) {
        // Clamping lets the place slide along the side, as near to `m` as contact allows, down to
        // a shared corner. For a 100 x 100 rectangle at 0, 0 and `m` 50 x 50 at 130, 20, the
        // right-hand place is 100, 20 and the lower one 100, 100.
        const double xc = std::min(std::max(m.minX(), f.minX() - m.width()), f.maxX());
        const double yc = std::min(std::max(m.minY(), f.minY() - m.height()), f.maxY());
        places.emplace_back(f.minX() - m.width(), yc, m.width(), m.height());
        places.emplace_back(f.maxX(), yc, m.width(), m.height());
        places.emplace_back(xc, f.minY() - m.height(), m.width(), m.height());
        places.emplace_back(xc, f.maxY(), m.width(), m.height());
    }
    return places;
}

std::vector<platform::Rect> reattachDetached(std::vector<platform::Rect> rects, const std::vector<platform::Rect>& previous,
                                             std::size_t m, std::size_t d) {
    if (m < previous.size() && m < rects.size()) {
        const auto wasWhole = attachedGroup(previous, m);
        // Gaps are closed only if everything was attached before; an arrangement that already had
        // gaps keeps them.
        if (std::all_of(wasWhole.begin(), wasWhole.end(), [](bool in) { return in; })) {
            // One rectangle moves per round, and the group is worked out afresh because the moved
            // one may now touch others that were detached.
            for (std::size_t round = 0; round < rects.size(); ++round) {
                const auto group = attachedGroup(rects, m);
                std::optional<std::size_t> pick;
                for (std::size_t i = 0; i < rects.size(); ++i) {
                    // Passes over `d` and whatever is not smaller than rects[m]. Of the rest the
                    // smallest goes first, the lower index on equal area.
                    if (group[i] || i == d || !(area(rects[i]) < area(rects[m]))) continue;
                    if (!pick || area(rects[i]) < area(rects[*pick])) pick = i;
                }
                if (!pick) break;
                std::vector<platform::Rect> groupRects, othersThanPick;
                for (std::size_t i = 0; i < rects.size(); ++i) {
                    if (group[i]) groupRects.push_back(rects[i]);
                    if (i != *pick) othersThanPick.push_back(rects[i]);
                }
                const platform::Rect moving = rects[*pick];
                std::optional<platform::Rect> best;
                double bestDistance = 0;
                for (const platform::Rect& place : candidatePlacements(groupRects, moving)) {
                    // A candidate is built from one rectangle of the group alone, so it may cover
                    // another; detached ones are checked as well.
                    if (!isClear(place, othersThanPick)) continue;
                    const double distance = std::hypot(place.minX() - moving.minX(), place.minY() - moving.minY());
                    if (!best || distance < bestDistance) {
                        best = place;
                        bestDistance = distance;
                    }
                }
                // If the smallest has no clear place the whole pass ends, and larger ones are not
                // tried.
                if (!best) break;
                rects[*pick] = *best;
            }
        }
    }
    // When `m` itself was moved, everything shifts so that it returns to its previous origin and
    // relative positions hold. If it went from x 0 to 100, each rectangle moves by -100.
    if (d == m && m < previous.size() && m < rects.size()) {
        const double dx = previous[m].minX() - rects[m].minX();
        const double dy = previous[m].minY() - rects[m].minY();
        for (platform::Rect& r : rects) {
            r.origin.x += dx;
            r.origin.y += dy;
        }
    }
    return rects;
}

std::vector<platform::Rect> resizeInArrangement(std::vector<platform::Rect> rects, std::size_t index, double width,
                                                double height) {
    if (index >= rects.size()) return rects;
    const platform::Rect old = rects[index];
    // The main screen is the one with its origin at exactly 0, 0. This pointer leads into `rects`,
    // so it must be read before the elements are changed below.
    const platform::Rect* main = nullptr;
    for (const platform::Rect& r : rects)
        if (r.minX() == 0 && r.minY() == 0) {
            main = &r;
            break;
        }
    const bool isMain = old.minX() == 0 && old.minY() == 0;

    double x = old.minX();
    bool overOrUnder = false;
    if (main && !isMain) {
        const double overlap = std::min(old.maxX(), main->width()) - std::max(old.minX(), 0.0);
        overOrUnder = (old.maxY() <= 1 || old.minY() >= main->height() - 1) && overlap > 1;
        if (overOrUnder) {
            const double half = main->width() / 2;
            // Keeps the main screen's centre line at the same fraction of the resized screen's
            // width. With a main width of 1000, a screen at 300 that is 400 wide has the centre
            // halfway along, so at 600 wide it starts at 500 - 300 = 200.
            x = roundPoint(half - width * ((half - old.minX()) / std::max(old.width(), 1.0)));
        }
    }
    // A screen left of the origin keeps its right edge and grows outwards: -800 to 0 becomes -1000
    // to 0 at a width of 1000.
    if (!overOrUnder && old.minX() < 0 && old.maxX() <= 1) x = old.maxX() - width;
    double y = old.minY();
    // In the same way a screen above keeps its bottom edge and grows upwards.
    if (old.minY() < 0 && old.maxY() <= 1) y = old.maxY() - height;

    if (isMain) {
        // The main screen stays at the origin, so its neighbours move. Widening it from 1000 to
        // 1200 moves those above or below by 100, following its centre, and those on the right by
        // the full 200. Rounding each half first keeps the shift a whole number.
        const double shiftCentred = roundPoint(width / 2) - roundPoint(old.width() / 2);
        for (std::size_t i = 0; i < rects.size(); ++i) {
            if (i == index) continue;
            platform::Rect& s = rects[i];
            const double overlap = std::min(s.maxX(), old.width()) - std::max(s.minX(), 0.0);
            const bool above = s.maxY() <= 1 && overlap > 1;
            const bool below = s.minY() >= old.height() - 1 && overlap > 1;
            if (above || below)
                s.origin.x += shiftCentred;
            else if (s.minX() >= old.width() - 1)
                s.origin.x += width - old.width();
            // Kept apart from the horizontal choice, since a screen below can need both shifts.
            if (s.minY() >= old.height()) s.origin.y += height - old.height();
        }
    }
    rects[index] = platform::Rect(x, y, width, height);
    return rects;
}

ArrowPlacement arrowPlacement(const platform::Rect& a, const platform::Rect& b) {
    const bool cornerY = std::min(std::abs(b.maxY() - a.minY()), std::abs(b.minY() - a.maxY())) < 1;
    const bool cornerX = std::min(std::abs(b.maxX() - a.minX()), std::abs(b.minX() - a.maxX())) < 1;
    // Edges that meet on both axes mean a shared corner, so the arrow runs diagonally through it.
    // If `b` lies to the lower right, it goes from the bottom right of `a` to the top left of `b`.
    if (cornerX && cornerY) {
        const bool r = std::abs(b.maxX() - a.minX()) < 1;
        const bool u = std::abs(b.maxY() - a.minY()) < 1;
        return ArrowPlacement{{r ? 0 : a.width(), u ? 0 : a.height()},
                              {r ? b.width() : 0, u ? b.height() : 0},
                              {r ? -kDiagonal : kDiagonal, u ? -kDiagonal : kDiagonal}};
    }
    const Edge e = arrangementEdge(a, b);
    if (e == Edge::top || e == Edge::bottom) {
        const double lo = std::max(a.minX(), b.minX());
        const double hi = std::min(a.maxX(), b.maxX());
        // Aims for the centre of `a`, clamped to the stretch both share: 0 to 100 against 60 to
        // 200 gives 60. Without a shared stretch it takes the point of `a` nearest to the centre
        // of `b`.
        const double x = lo <= hi ? std::min(hi, std::max(lo, midX(a))) : std::min(a.maxX(), std::max(a.minX(), midX(b)));
        const bool top = e == Edge::top;
        // Each point is measured from its own rectangle's origin. The clamp for `b` matters when
        // nothing is shared, as x can then lie outside it.
        return ArrowPlacement{{x - a.minX(), top ? 0 : a.height()},
                              {std::min(std::max(x - b.minX(), 0.0), b.width()), top ? b.height() : 0},
                              {0, top ? -1.0 : 1.0}};
    }
    const double lo = std::max(a.minY(), b.minY());
    const double hi = std::min(a.maxY(), b.maxY());
    const double y = lo <= hi ? std::min(hi, std::max(lo, midY(a))) : std::min(a.maxY(), std::max(a.minY(), midY(b)));
    const bool right = e == Edge::right;
    return ArrowPlacement{{right ? a.width() : 0, y - a.minY()},
                          {right ? 0 : b.width(), std::min(std::max(y - b.minY(), 0.0), b.height())},
                          {right ? 1.0 : -1.0, 0}};
}

std::pair<double, double> gapAndContact(const ArrangementScreen& screen, const platform::Rect& r) {
    const platform::Rect& s = screen.rect;
    // Negative where the two overlap on that axis, and raised to 0 for the gap so that only real
    // separation counts. A 50 x 50 rectangle at 100, 0 beside a 100 x 100 one at 0, 0 has gap 0
    // and contact 50.
    const double dx = std::max(s.minX() - r.maxX(), r.minX() - s.maxX());
    const double dy = std::max(s.minY() - r.maxY(), r.minY() - s.maxY());
    const double gap = std::hypot(std::max(dx, 0.0), std::max(dy, 0.0));
    const double contact = std::max(std::min(r.maxX(), s.maxX()) - std::max(s.minX(), r.minX()), 0.0) +
                           std::max(std::min(r.maxY(), s.maxY()) - std::max(s.minY(), r.minY()), 0.0);
    return {gap, contact};
}

std::vector<ArrowPair> arrowPairs(const std::vector<ArrangementScreen>& screens, std::size_t index,
                                  const platform::Rect& rect) {
    if (index >= screens.size()) return {};
    const ArrangementScreen& moving = screens[index];
    struct Other {
        const ArrangementScreen* screen;
        double gap, contact;
    };
    std::vector<Other> others;
    for (const auto& s : screens) {
        if (s.key == moving.key) continue;
        auto [gap, contact] = gapAndContact(s, rect);
        others.push_back({&s, gap, contact});
    }
    // Nearest first, then the longest contact, then the main screen. The key settles what is left,
    // so the order does not hang on the input order for screens with distinct keys.
    std::stable_sort(others.begin(), others.end(), [](const Other& a, const Other& b) {
        if (a.gap != b.gap) return a.gap < b.gap;
        if (a.contact != b.contact) return a.contact > b.contact;
        if (a.screen->main != b.screen->main) return a.screen->main;
        return a.screen->key < b.screen->key;
    });
    std::vector<const ArrangementScreen*> kept;
    for (const auto& o : others)
        if (o.gap <= 1) kept.push_back(o.screen);
    // With nothing in contact the nearest screen is still paired, so a valid index gives an empty
    // result only when there is no other screen.
    if (kept.empty() && !others.empty()) kept.push_back(others.front().screen);

    std::vector<ArrowPair> pairs;
    for (const ArrangementScreen* t : kept) {
        // The main or built-in screen serves as the reference, otherwise the larger of the two; on
        // equal areas it is the screen that is not moving.
        const bool movingIsReference = moving.main || moving.builtIn ||
                                       (!t->main && !t->builtIn && area(t->rect) < area(rect));
        if (movingIsReference) {
            // The reference is shown where it was, so the movement is applied to the other screen
            // in reverse: going 40 to the right shifts the other 40 to the left, which leaves the
            // same relative position.
            platform::Rect shifted = t->rect;
            shifted.origin.x += moving.rect.minX() - rect.minX();
            shifted.origin.y += moving.rect.minY() - rect.minY();
            pairs.push_back({moving, *t, shifted});
        } else {
            pairs.push_back({*t, moving, rect});
        }
    }
    return pairs;
}

}  // namespace vistrel::DisplayArrangementGeometry

namespace vistrel::ArrangementGuides {

std::map<Pair, Line> lines(const platform::Rect& r, const std::vector<platform::Rect>& others, bool vertical,
                           bool horizontal) {
    std::map<Pair, Line> result;
    for (std::size_t k = 0; k < others.size(); ++k) {
        const platform::Rect& o = others[k];
        for (bool v : {true, false}) {
            if ((v && !vertical) || (!v && !horizontal)) continue;
            const double mine[2] = {v ? r.minX() : r.minY(), v ? r.maxX() : r.maxY()};
            const double theirs[2] = {v ? o.minX() : o.minY(), v ? o.maxX() : o.maxY()};
            // The line spans both rectangles from end to end, across any space between them.
            const double from = v ? std::min(o.minY(), r.minY()) : std::min(o.minX(), r.minX());
            const double to = v ? std::max(o.maxY(), r.maxY()) : std::max(o.maxX(), r.maxX());
            // Both edges of `r` are tried against both edges of the other. The key holds
            // direction, index and edge pair, so two alignments at one position stay separate
            // entries. An edge at 100.2 matches one at 100, and the line is placed at 100.
            for (int a = 0; a < 2; ++a)
                for (int b = 0; b < 2; ++b)
                    if (std::abs(mine[a] - theirs[b]) < 0.5)
                        result[Pair{v, static_cast<int>(k), a == 1, b == 1}] = Line{v, std::round(mine[a]), from, to};
        }
    }
    return result;
}

}  // namespace vistrel::ArrangementGuides
