/*
 * Decides whether two layouts agree, whether a layout fits the live displays, and where displays
 * go when one changes size. Most rules decode the Json into LayoutEntry lists first and then pair
 * entries by UUID. Mirror geometry is a shared condition: the comparison, repair and usability
 * checks all rest on mirrorGeometryConsistent. On the placement side, resizedLayout computes new
 * positions around the display at the origin and then lets reattachIslands pull in what no longer
 * touches. Both write positions alone, so the modes in the returned layout keep their old sizes.
 */
#include "resolution-worker/LayoutGeometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "resolution-worker/ModeRules.h"

namespace brannock {

namespace {

// Cuts toward zero, so 12.9 gives 12 and -0.5 gives 0. Non-finite and huge values become 0 because
// casting a double outside the integer's range is undefined.
std::int64_t truncated(double v) {
    if (!std::isfinite(v) || std::fabs(v) > 9.0e15) return 0;
    return static_cast<std::int64_t>(v);
}

std::int64_t intX(const LayoutEntry& entry) { return truncated(entry.x); }
std::int64_t intY(const LayoutEntry& entry) { return truncated(entry.y); }
std::string mirrorUUIDText(const LayoutEntry& entry) { return entry.mirrorUUID.value_or(std::string()); }

// Items of a layout that are no records name no display: a rule that walks
// every item fails on one, a lookup passes over it.
bool hasNonRecord(const Json& layout) {
    if (!layout.is_array()) return false;
    for (const Json& item : layout)
        if (!item.is_object()) return true;
    return false;
}

std::size_t itemCount(const Json& layout) { return layout.is_array() ? layout.size() : 0; }

const LayoutEntry* findUUID(const std::vector<LayoutEntry>& layout, const std::string& uuid) {
    for (const LayoutEntry& entry : layout)
        if (entry.uuid == uuid) return &entry;
    return nullptr;
}

// One-sided: each expected entry must be found in `actual`, but extra displays there do not
// matter. Modes are compared through modeMatches, positions as whole numbers, and mirror geometry
// is judged on the actual entry. An empty list on either side is no match.
bool sameLayout(const std::vector<LayoutEntry>& expected, const std::vector<LayoutEntry>& actual) {
    if (expected.empty() || actual.empty()) return false;
    for (const LayoutEntry& entry : expected) {
        const LayoutEntry* other = findUUID(actual, entry.uuid);
        if (!other) return false;
        if (other->mirrorOf != entry.mirrorOf) return false;
        if (entry.mirrorUUID && mirrorUUIDText(*other) != *entry.mirrorUUID) return false;
        if (!modeMatches(other->mode, entry.mode)) return false;
        if (!mirrorGeometryConsistent(*other)) return false;
        if (intX(*other) != intX(entry) || intY(*other) != intY(entry)) return false;
    }
    return true;
}

}  // namespace

std::uint32_t entryID(const Json& entry) { return u32(entry, "id"); }
std::string entryUUID(const Json& entry) { return text(entry, "uuid"); }
std::uint32_t entryMirrorOf(const Json& entry) { return u32(entry, "mirrorOf"); }
std::int64_t entryIntX(const Json& entry) { return truncated(number(entry, "x")); }
std::int64_t entryIntY(const Json& entry) { return truncated(number(entry, "y")); }

// The pointer leads into `layout` and lives no longer than it. An entry without a string "uuid"
// does not match even an empty `uuid`, unlike a decoded entry, whose missing UUID reads as "".
const Json* entryForUUID(const Json& layout, const std::string& uuid) {
    if (!layout.is_array()) return nullptr;
    for (const Json& entry : layout) {
        if (entry.is_object() && entry.contains("uuid") && entry["uuid"].is_string() &&
            entry["uuid"].get<std::string>() == uuid)
            return &entry;
    }
    return nullptr;
}

// Compares identifiers, mirrors and modes but not positions. Equal item counts are required, so an
// extra display on either side fails.
bool sameDisplaySet(const Json& a, const Json& b) {
    if (itemCount(a) == 0 || itemCount(a) != itemCount(b) || hasNonRecord(a)) return false;
    const auto la = decodeLayout(a), lb = decodeLayout(b);
    for (const LayoutEntry& entry : la) {
        const LayoutEntry* other = findUUID(lb, entry.uuid);
        if (!other) return false;
        if (other->id != entry.id || other->mirrorOf != entry.mirrorOf || mirrorUUIDText(*other) != mirrorUUIDText(entry))
            return false;
        if (!modeMatches(other->mode, entry.mode)) return false;
    }
    return true;
}

bool sameLayout(const Json& expected, const Json& actual) {
    // A damaged expected layout is refused, while items in `actual` that are no records are
    // skipped by decoding.
    if (hasNonRecord(expected)) return false;
    return sameLayout(decodeLayout(expected), decodeLayout(actual));
}

bool mirrorsOwned(const Json& layout, const DisplayQueries& displays) {
    for (const LayoutEntry& entry : decodeLayout(layout)) {
        if (entry.mirrorOf == 0) continue;
        // Ownership is judged from the source's live vendor and serial together with the UUID of
        // the entry that mirrors it. Entries mirroring nothing pass, so an empty layout passes as
        // well.
        if (!ownsVirtualDisplay(displays.vendor(entry.mirrorOf), displays.serial(entry.mirrorOf), entry.uuid))
            return false;
    }
    return true;
}

// Checks a recorded layout against the live displays. Identifiers must be online, unrepeated and
// still carry the recorded UUID; a mirror source must be another online display with the recorded
// mirror UUID. A layout whose identifiers have since moved to other displays therefore fails.
bool isValidLayout(const Json& layout, const DisplayQueries& displays) {
    const auto list = decodeLayout(layout);
    if (list.empty() || hasNonRecord(layout) || !mirrorsOwned(layout, displays)) return false;
    std::set<std::uint32_t> seen;
    for (const LayoutEntry& entry : list) {
        if (!displays.isOnline(entry.id) || displays.uuidString(entry.id) != entry.uuid) return false;
        if (!seen.insert(entry.id).second) return false;
        const std::uint32_t source = entry.mirrorOf;
        if (source == entry.id) return false;
        if (source != 0 && (!displays.isOnline(source) || displays.uuidString(source) != mirrorUUIDText(entry)))
            return false;
    }
    return true;
}

// Applies to mirrors of a kScalingVendor source; other entries pass. The bounds must equal the
// mode's size exactly: mode 1920x1080 with bounds 1280x720 is inconsistent, and so are missing
// bounds or a size that is not positive.
bool mirrorGeometryConsistent(const LayoutEntry& entry) {
    if (entry.mirrorOf == 0 || entry.mirrorVendor != kScalingVendor) return true;
    const double w = number(entry.mode, "width"), h = number(entry.mode, "height");
    if (!(w > 0 && h > 0)) return false;
    if (!entry.boundsWidth || !entry.boundsHeight) return false;
    return *entry.boundsWidth == w && *entry.boundsHeight == h;
}

bool mirrorGeometryConsistent(const Json& entry) { return mirrorGeometryConsistent(entry.get<LayoutEntry>()); }

bool allMirrorGeometryConsistent(const Json& layout) {
    for (const LayoutEntry& entry : decodeLayout(layout))
        if (!mirrorGeometryConsistent(entry)) return false;
    return true;
}

// True when the wanted mirror is in place but its geometry is off. A different source gives false
// here, since that is a difference the layout comparisons find.
bool mirrorGeometryBroken(const LayoutEntry& wanted, const LayoutEntry& current) {
    const std::uint32_t source = wanted.mirrorOf;
    return source != 0 && current.mirrorOf == source && mirrorUUIDText(current) == mirrorUUIDText(wanted) &&
           !mirrorGeometryConsistent(current);
}

bool mirrorGeometryBroken(const Json& wanted, const Json& current) {
    return mirrorGeometryBroken(wanted.get<LayoutEntry>(), current.get<LayoutEntry>());
}

bool originMatches(std::uint32_t id, const LayoutEntry& entry, const DisplayQueries& displays) {
    auto origin = displays.origin(id);
    if (!origin) return false;
    // The recorded position is truncated and the live one is not: a recorded 100.7 matches a live
    // 100 but not a live 100.7.
    return origin->x == static_cast<double>(intX(entry)) && origin->y == static_cast<double>(intY(entry));
}

bool originMatches(std::uint32_t id, const Json& entry, const DisplayQueries& displays) {
    return originMatches(id, entry.get<LayoutEntry>(), displays);
}

bool sameUUIDSet(const Json& a, const Json& b) {
    if (itemCount(a) == 0 || itemCount(a) != itemCount(b) || hasNonRecord(a)) return false;
    const auto lb = decodeLayout(b);
    for (const LayoutEntry& entry : decodeLayout(a))
        if (!findUUID(lb, entry.uuid)) return false;
    return true;
}

// With `strict`, any difference sameLayout finds calls for repair; otherwise a changed set of
// displays or a broken mirror does. An empty recorded layout asks for nothing, as there is no
// state to return to.
bool layoutNeedsRepair(const Json& recorded, const Json& current, bool strict) {
    if (itemCount(recorded) == 0) return false;
    if (sameUUIDSet(recorded, current) && (!strict || sameLayout(recorded, current))) {
        const auto lr = decodeLayout(recorded), lc = decodeLayout(current);
        // This loop decides the non-strict case; in the strict case sameLayout has already
        // rejected inconsistent mirror geometry.
        for (const LayoutEntry& entry : lr) {
            const LayoutEntry* now = findUUID(lc, entry.uuid);
            if (now && mirrorGeometryBroken(entry, *now)) return true;
        }
        return false;
    }
    return true;
}

bool layoutUsable(bool anySetAllowed, const Json& recorded, const Json& current) {
    // Comes first because `anySetAllowed` waives the match with the recorded displays, not the
    // mirror geometry.
    if (!allMirrorGeometryConsistent(current)) return false;
    return anySetAllowed || sameDisplaySet(recorded, current);
}

bool targetRestored(const Json& before, const Json& current, const std::string& uuid, std::uint32_t source) {
    const auto was = layoutEntryFor(before, uuid);
    const auto now = layoutEntryFor(current, uuid);
    if (!was || !now) return false;
    if (now->mirrorOf != source) return false;
    // Compares the one target entry with the current layout, so changes to other displays do not
    // count. Since sameLayout also compares mirrorOf, `source` has to agree with the earlier
    // record too.
    return sameLayout(std::vector<LayoutEntry>{*was}, decodeLayout(current));
}

bool externalMirrorEvidence(std::uint32_t expectedSource, std::uint32_t observedSource, std::uint32_t observedVendor,
                            bool primaryFallback) {
    // Needs two known, different sources: expected 5 and observed 7 can count, while observed 0, a
    // display mirroring nothing, cannot.
    return expectedSource != 0 && observedSource != 0 && expectedSource != observedSource &&
           observedVendor != kScalingVendor && !primaryFallback;
}

platform::Rect entryRect(const Json& entry, std::uint32_t overrideID, double overrideWidth, double overrideHeight) {
    const LayoutEntry e = entry.get<LayoutEntry>();
    // An override identifier of 0 means no override, so an entry whose id reads as 0 keeps its own
    // size.
    if (overrideID != 0 && e.id == overrideID) return {e.x, e.y, overrideWidth, overrideHeight};
    return e.frame();
}

bool rectsOverlap(const platform::Rect& a, const platform::Rect& b) {
    double w = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
    double h = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
    // Displays side by side, one ending at 1920 and the next starting there, overlap by 0 and do
    // not count.
    return w > 0.5 && h > 0.5;
}

bool rectsTouch(const platform::Rect& a, const platform::Rect& b) {
    double overlapX = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
    double overlapY = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
    // A gap gives a negative overlap, so half a point apart still touches. The >= 0 tests let two
    // displays meeting at just a corner count as touching.
    return (std::fabs(overlapX) < 1 && overlapY >= 0) || (std::fabs(overlapY) < 1 && overlapX >= 0);
}

std::optional<platform::Rect> rightEdgeSlot(const Json& layout, double width, double height) {
    const auto list = decodeLayout(layout);
    if (list.empty() || hasNonRecord(layout) || width == 0 || height == 0) return std::nullopt;
    std::optional<platform::Rect> best;
    for (const LayoutEntry& entry : list) {
        const platform::Rect r = entry.frame();
        // One entry without a usable frame rejects the whole layout, because the true right edge
        // would be unknown.
        if (!(r.width() > 0) || !(r.height() > 0) || !std::isfinite(r.minX()) || !std::isfinite(r.minY()))
            return std::nullopt;
        if (!best || r.maxX() > best->maxX()) best = r;
    }
    // The slot shares the top edge of the display reaching farthest right: if that one spans 1920
    // to 4480 at y -200, the slot starts at (4480, -200). The first display wins a tie.
    platform::Rect slot{best->maxX(), best->minY(), width, height};
    if (std::fabs(slot.minX()) + width > 100000 || std::fabs(slot.minY()) + height > 100000) return std::nullopt;
    return slot;
}

std::optional<Json> resizedLayout(const Json& input, std::uint32_t id, std::uint32_t width, std::uint32_t height) {
    // Only records take part; anything else in a damaged layout is left out.
    Json result = Json::array();
    if (input.is_array())
        for (const Json& entry : input)
            if (entry.is_object()) result.push_back(entry);
    // Decoded from the filtered copy so that both lists share indexes; the writes to `result`
    // below rely on that.
    const std::vector<LayoutEntry> list = decodeLayout(result);
    std::optional<std::size_t> e;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].id == id) e = i;
    if (!e) return std::nullopt;

    const double w = width, h = height;
    const LayoutEntry& E = list[*e];
    const double x = static_cast<double>(intX(E)), y = static_cast<double>(intY(E));
    const double W = E.frame().width(), H = E.frame().height();

    // The first entry at (0, 0) is the reference for the placement rules and the anchor for
    // reattaching.
    std::optional<std::size_t> o;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (intX(list[i]) == 0 && intY(list[i]) == 0) {
            o = i;
            break;
        }
    }
    double OW = 0, OH = 0;
    if (o) {
        OW = list[*o].frame().width();
        OH = list[*o].frame().height();
    }

    double nx = x, ny = y;
    // A display wholly to the left keeps its right edge: x -1920 and width 1920 shrinking to 1280
    // gives x -1280.
    bool rightEdgeRule = x < 0 && x + W <= 1;
    if (o && *o != *e && (y + H < 2 || y >= OH - 1) && W > 0) {
        if (std::min(OW, x + W) - std::max(x, 0.0) > 1) {
            // Above or below the origin display, the point under that display's centre keeps its
            // relative place. With OW 1920, x -320 and W 2560 shrinking to 1280, the centre 960
            // lies halfway along, so the new x is 960 - 640 = 320.
            nx = roundHalfAway(OW / 2 - ((OW / 2 - x) / W) * w);
        } else if (rightEdgeRule) {
            nx = x + W - w;
        }
    } else if (rightEdgeRule) {
        nx = x + W - w;
    }
    // The vertical counterpart keeps the bottom edge: y -1080 with height 1080 shrinking to 720
    // gives y -720.
    if (y < 0 && y + H <= 1) ny = y + H - h;

    result[*e]["x"] = nx;
    result[*e]["y"] = ny;

    // When the resized display is at the origin, its neighbours move instead. The tests use the
    // old size W x H, since the neighbours were placed against it.
    if (x == 0 && y == 0) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i == *e) continue;
            const LayoutEntry& other = list[i];
            double X = static_cast<double>(intX(other)), Y = static_cast<double>(intY(other));
            double W2 = other.frame().width(), H2 = other.frame().height();
            double NX = X, NY = Y;
            if ((Y + H2 <= 1 || Y >= H - 1) && std::min(X + W2, W) - std::max(X, 0.0) >= 2) {
                // A neighbour above or below keeps its offset from the centre: going from 1920 to
                // 1280 wide moves x 200 to 640 + 200 - 960 = -120. One to the right moves by the
                // change in width, from 1920 to 1280.
                NX = roundHalfAway(w / 2) + X - roundHalfAway(W / 2);
            } else if (X >= W - 1) {
                NX = X + w - W;
            }
            if (Y >= H) NY = Y + h - H;
            result[i]["x"] = NX;
            result[i]["y"] = NY;
        }
    }

    // `list` still holds the old frames, so this asks whether displays overlapped before the
    // change. If so, the positions computed above stand and nothing is reattached.
    bool anyOverlap = false;
    for (std::size_t i = 0; i < list.size() && !anyOverlap; ++i)
        for (std::size_t j = i + 1; j < list.size(); ++j)
            if (rectsOverlap(list[i].frame(), list[j].frame())) {
                anyOverlap = true;
                break;
            }
    if (!anyOverlap) {
        std::uint32_t anchor = o ? list[*o].id : 0;
        reattachIslands(result, anchor, id, w, h);
    }
    return result;
}

// Grows a group outward from the anchor. Entries that already touch it join in place; when none is
// left, the entry with the shortest move is placed against the group and the search repeats.
// Without an entry for the anchor nothing moves.
void reattachIslands(Json& layout, std::uint32_t anchor, std::uint32_t resizedID, double width, double height) {
    if (!layout.is_array()) return;
    const std::size_t n = layout.size();
    std::vector<platform::Rect> rects(n);
    // The layout's mode still has the old size, so the resized display's rectangle takes the new
    // one here.
    for (std::size_t i = 0; i < n; ++i) rects[i] = entryRect(layout[i], resizedID, width, height);
    std::vector<bool> attached(n, false);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i)
        if (entryID(layout[i]) == anchor) attached[i] = any = true;
    if (!any) return;

    auto overlapsAttached = [&](const platform::Rect& r, std::size_t self) {
        for (std::size_t j = 0; j < n; ++j)
            if (attached[j] && j != self && rectsOverlap(r, rects[j])) return true;
        return false;
    };

    for (;;) {
        bool joined = true;
        while (joined) {
            joined = false;
            for (std::size_t i = 0; i < n; ++i) {
                if (attached[i]) continue;
                bool touches = false;
                for (std::size_t j = 0; j < n; ++j)
                    if (attached[j] && rectsTouch(rects[i], rects[j])) touches = true;
                // An entry that touches the group but overlaps a member does not join; it stays
                // loose and is moved below.
                if (touches && !overlapsAttached(rects[i], i)) {
                    attached[i] = true;
                    joined = true;
                }
            }
        }
        bool remaining = false;
        double bestCost = std::numeric_limits<double>::infinity();
        std::size_t bestIndex = 0;
        platform::Rect bestRect;
        for (std::size_t i = 0; i < n; ++i) {
            if (attached[i]) continue;
            remaining = true;
            const platform::Rect& R = rects[i];
            for (std::size_t j = 0; j < n; ++j) {
                if (!attached[j]) continue;
                const platform::Rect& S = rects[j];
                const double rw = R.width(), rh = R.height();
                // Clamping keeps the entry in contact along the shared edge with the least shift:
                // beside a display spanning 0 to 1080, a 720 high entry may sit from y -720 to
                // 1080. The inner max keeps the upper limit from falling below the lower one,
                // which std::clamp requires.
                double clampedY = std::clamp(R.minY(), S.minY() - rh, std::max(S.minY() - rh, S.maxY()));
                double clampedX = std::clamp(R.minX(), S.minX() - rw, std::max(S.minX() - rw, S.maxX()));
                const platform::Rect candidates[4] = {
                    {S.minX() - rw, clampedY, rw, rh},
                    {S.maxX(), clampedY, rw, rh},
                    {clampedX, S.minY() - rh, rw, rh},
                    {clampedX, S.maxY(), rw, rh},
                };
                for (const platform::Rect& c : candidates) {
                    if (overlapsAttached(c, i)) continue;
                    // Cost is the straight distance moved. A 1280x720 display at (3000, 0) beside
                    // a 1920x1080 one at the origin goes to (1920, 0) at cost 1080, cheaper than
                    // the corner above at about 1298.
                    double cost = std::hypot(c.minX() - R.minX(), c.minY() - R.minY());
                    if (cost < bestCost) {
                        bestCost = cost;
                        bestIndex = i;
                        bestRect = c;
                    }
                }
            }
        }
        // Ends when no entry is loose or when no loose entry has a free place; in the latter case
        // the rest keep their positions.
        if (!remaining || !std::isfinite(bestCost)) return;
        double nx = roundHalfAway(bestRect.minX()), ny = roundHalfAway(bestRect.minY());
        layout[bestIndex]["x"] = nx;
        layout[bestIndex]["y"] = ny;
        // The stored rectangle must follow the move, because later passes test contact and overlap
        // against it. Each pass attaches one more entry, so the loop ends.
        rects[bestIndex].origin = {nx, ny};
        attached[bestIndex] = true;
    }
}

}  // namespace brannock
