/*
 * Collects dirty rectangles as whole-pixel regions and answers which parts of a picture may differ
 * from one graded earlier. Each taken picture is queued with its changes since the one before, and
 * a query walks back from the newer picture to the graded one, joining the changes on the way. Any
 * unknown link makes the answer none.
 */
#include "Vistrel/capture/PictureChanges.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vistrel {

namespace {

// Half the int range, so that a later x1 - x0 cannot overflow.
int toPixel(double v) {
    constexpr double limit = std::numeric_limits<int>::max() / 2;
    return static_cast<int>(std::clamp(v, -limit, limit));
}

}  // namespace

// An empty list means nothing changed and keeps the state known, while a missing list loses it.
// Once lost, later additions are ignored.
void KnownChanges::add(const std::optional<std::vector<platform::Rect>>& rects) {
    if (!known) return;
    if (!rects) return lose();
    for (const platform::Rect& r : *rects) {
        if (!(r.width() > 0 && r.height() > 0)) continue;
        // Rounded outwards so that partly covered pixels count: 10.2 to 20.5 becomes 10 to 21.
        regions.push_back({toPixel(std::floor(r.minX())), toPixel(std::floor(r.minY())), toPixel(std::ceil(r.maxX())),
                           toPixel(std::ceil(r.maxY()))});
    }
    if (regions.size() <= kMaxRegions) return;
    Region bounds = regions.front();
    for (const Region& r : regions)
        bounds = {std::min(bounds.x0, r.x0), std::min(bounds.y0, r.y0), std::max(bounds.x1, r.x1), std::max(bounds.y1, r.y1)};
    // A ninth region collapses all into one box, which may cover unchanged pixels but misses no
    // changed one.
    regions.assign(1, bounds);
}

void KnownChanges::add(const KnownChanges& other) {
    if (!known) return;
    if (!other.known) return lose();
    std::vector<platform::Rect> rects;
    for (const Region& r : other.regions) rects.push_back(platform::Rect(r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0));
    add(std::optional<std::vector<platform::Rect>>(std::move(rects)));
}

void PictureChanges::taken(const platform::gpu::PixelBuffer* picture, KnownChanges changes) {
    taken_.push_back({picture, std::move(changes)});
    while (taken_.size() > kRemembered) taken_.pop_front();
}

std::optional<NativeGradeState::Changes> PictureChanges::since(const platform::gpu::PixelBuffer* graded,
                                                               const platform::gpu::PixelBuffer* picture) const {
    if (!graded || !picture) return std::nullopt;
    // Newest first: a live picture's entry is newer than any of a freed
    // picture that had its address.
    auto at = std::find_if(taken_.rbegin(), taken_.rend(), [&](const Taken& t) { return t.picture == picture; });
    if (at == taken_.rend()) return std::nullopt;
    KnownChanges changed;
    if (graded == picture) return NativeGradeState::Changes{graded, {}};
    for (auto it = at; it != taken_.rend(); ++it) {
        if (it->picture == graded) {
            if (!changed.known) return std::nullopt;
            return NativeGradeState::Changes{graded, std::move(changed.regions)};
        }
        // The graded picture's own entry is left out, as it tells of changes before it. For A, B,
        // C taken in that order, since(A, C) joins those of C and B.
        changed.add(it->changes);
        if (!changed.known) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace vistrel
