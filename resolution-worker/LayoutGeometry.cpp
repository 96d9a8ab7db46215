#include "resolution-worker/LayoutGeometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "resolution-worker/ModeRules.h"

namespace brannock {

namespace {

std::int64_t truncated(double v) {
    if (!std::isfinite(v) || std::fabs(v) > 9.0e15) return 0;
    return static_cast<std::int64_t>(v);
}

const Json& emptyArray() {
    static const Json empty = Json::array();
    return empty;
}

const Json& asList(const Json& layout) { return layout.is_array() ? layout : emptyArray(); }

Json entryMode(const Json& entry) { return objectMember(entry, "mode"); }

}  // namespace

std::uint32_t entryID(const Json& entry) { return u32(entry, "id"); }
std::string entryUUID(const Json& entry) { return text(entry, "uuid"); }
std::uint32_t entryMirrorOf(const Json& entry) { return u32(entry, "mirrorOf"); }
std::int64_t entryIntX(const Json& entry) { return truncated(number(entry, "x")); }
std::int64_t entryIntY(const Json& entry) { return truncated(number(entry, "y")); }

const Json* entryForUUID(const Json& layout, const std::string& uuid) {
    for (const Json& entry : asList(layout)) {
        if (entry.is_object() && entry.contains("uuid") && entry["uuid"].is_string() &&
            entry["uuid"].get<std::string>() == uuid)
            return &entry;
    }
    return nullptr;
}

bool sameDisplaySet(const Json& a, const Json& b) {
    const Json& la = asList(a);
    const Json& lb = asList(b);
    if (la.empty() || la.size() != lb.size()) return false;
    for (const Json& entry : la) {
        const Json* other = entryForUUID(lb, entryUUID(entry));
        if (!other) return false;
        if (entryID(*other) != entryID(entry) || entryMirrorOf(*other) != entryMirrorOf(entry) ||
            text(*other, "mirrorUUID") != text(entry, "mirrorUUID"))
            return false;
        if (!modeMatches(entryMode(*other), entryMode(entry))) return false;
    }
    return true;
}

bool sameLayout(const Json& expected, const Json& actual) {
    const Json& le = asList(expected);
    const Json& la = asList(actual);
    if (le.empty() || la.empty()) return false;
    for (const Json& entry : le) {
        const Json* other = entryForUUID(la, entryUUID(entry));
        if (!other) return false;
        if (entryMirrorOf(*other) != entryMirrorOf(entry)) return false;
        if (entry.is_object() && entry.contains("mirrorUUID") && entry["mirrorUUID"].is_string() &&
            text(*other, "mirrorUUID") != text(entry, "mirrorUUID"))
            return false;
        if (!modeMatches(entryMode(*other), entryMode(entry))) return false;
        if (!mirrorGeometryConsistent(*other)) return false;
        if (entryIntX(*other) != entryIntX(entry) || entryIntY(*other) != entryIntY(entry)) return false;
    }
    return true;
}

bool mirrorsOwned(const Json& layout, const DisplayQueries& displays) {
    for (const Json& entry : asList(layout)) {
        std::uint32_t source = entryMirrorOf(entry);
        if (source == 0) continue;
        if (!ownsVirtualDisplay(displays.vendor(source), displays.serial(source), entryUUID(entry))) return false;
    }
    return true;
}

bool isValidLayout(const Json& layout, const DisplayQueries& displays) {
    const Json& list = asList(layout);
    if (list.empty() || !mirrorsOwned(list, displays)) return false;
    std::set<std::uint32_t> seen;
    for (const Json& entry : list) {
        std::uint32_t id = entryID(entry);
        if (!displays.isOnline(id) || displays.uuidString(id) != entryUUID(entry)) return false;
        if (!seen.insert(id).second) return false;
        std::uint32_t source = entryMirrorOf(entry);
        if (source == id) return false;
        if (source != 0 && (!displays.isOnline(source) || displays.uuidString(source) != text(entry, "mirrorUUID")))
            return false;
    }
    return true;
}

bool mirrorGeometryConsistent(const Json& entry) {
    if (entryMirrorOf(entry) == 0 || u32(entry, "mirrorVendor") != kScalingVendor) return true;
    Json mode = entryMode(entry);
    double w = number(mode, "width"), h = number(mode, "height");
    if (!(w > 0 && h > 0)) return false;
    if (!hasNumber(entry, "boundsWidth") || !hasNumber(entry, "boundsHeight")) return false;
    return number(entry, "boundsWidth") == w && number(entry, "boundsHeight") == h;
}

bool allMirrorGeometryConsistent(const Json& layout) {
    for (const Json& entry : asList(layout))
        if (!mirrorGeometryConsistent(entry)) return false;
    return true;
}

bool mirrorGeometryBroken(const Json& wanted, const Json& current) {
    std::uint32_t source = entryMirrorOf(wanted);
    return source != 0 && entryMirrorOf(current) == source &&
           text(current, "mirrorUUID") == text(wanted, "mirrorUUID") && !mirrorGeometryConsistent(current);
}

bool originMatches(std::uint32_t id, const Json& entry, const DisplayQueries& displays) {
    auto origin = displays.origin(id);
    if (!origin) return false;
    return origin->x == static_cast<double>(entryIntX(entry)) && origin->y == static_cast<double>(entryIntY(entry));
}

bool sameUUIDSet(const Json& a, const Json& b) {
    const Json& la = asList(a);
    const Json& lb = asList(b);
    if (la.empty() || la.size() != lb.size()) return false;
    for (const Json& entry : la)
        if (!entryForUUID(lb, entryUUID(entry))) return false;
    return true;
}

bool layoutNeedsRepair(const Json& recorded, const Json& current, bool strict) {
    const Json& lr = asList(recorded);
    if (lr.empty()) return false;
    if (sameUUIDSet(lr, current) && (!strict || sameLayout(lr, current))) {
        for (const Json& entry : lr) {
            const Json* now = entryForUUID(current, entryUUID(entry));
            if (now && mirrorGeometryBroken(entry, *now)) return true;
        }
        return false;
    }
    return true;
}

bool layoutUsable(bool anySetAllowed, const Json& recorded, const Json& current) {
    if (!allMirrorGeometryConsistent(current)) return false;
    return anySetAllowed || sameDisplaySet(recorded, current);
}

bool targetRestored(const Json& before, const Json& current, const std::string& uuid, std::uint32_t source) {
    const Json* was = entryForUUID(before, uuid);
    const Json* now = entryForUUID(current, uuid);
    if (!was || !now) return false;
    if (entryMirrorOf(*now) != source) return false;
    return sameLayout(Json::array({*was}), current);
}

bool externalMirrorEvidence(std::uint32_t expectedSource, std::uint32_t observedSource, std::uint32_t observedVendor,
                            bool primaryFallback) {
    return expectedSource != 0 && observedSource != 0 && expectedSource != observedSource &&
           observedVendor != kScalingVendor && !primaryFallback;
}

platform::Rect entryRect(const Json& entry, std::uint32_t overrideID, double overrideWidth, double overrideHeight) {
    if (overrideID != 0 && entryID(entry) == overrideID)
        return {number(entry, "x"), number(entry, "y"), overrideWidth, overrideHeight};
    const Json mode = entryMode(entry);
    return {number(entry, "x"), number(entry, "y"), number(mode, "width"), number(mode, "height")};
}

bool rectsOverlap(const platform::Rect& a, const platform::Rect& b) {
    double w = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
    double h = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
    return w > 0.5 && h > 0.5;
}

bool rectsTouch(const platform::Rect& a, const platform::Rect& b) {
    double overlapX = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
    double overlapY = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
    return (std::fabs(overlapX) < 1 && overlapY >= 0) || (std::fabs(overlapY) < 1 && overlapX >= 0);
}

std::optional<platform::Rect> rightEdgeSlot(const Json& layout, double width, double height) {
    const Json& list = asList(layout);
    if (list.empty() || width == 0 || height == 0) return std::nullopt;
    std::optional<platform::Rect> best;
    for (const Json& entry : list) {
        platform::Rect r = entryRect(entry);
        if (!(r.width() > 0) || !(r.height() > 0) || !std::isfinite(r.minX()) || !std::isfinite(r.minY()))
            return std::nullopt;
        if (!best || r.maxX() > best->maxX()) best = r;
    }
    platform::Rect slot{best->maxX(), best->minY(), width, height};
    if (std::fabs(slot.minX()) + width > 100000 || std::fabs(slot.minY()) + height > 100000) return std::nullopt;
    return slot;
}

std::optional<Json> resizedLayout(const Json& input, std::uint32_t id, std::uint32_t width, std::uint32_t height) {
    // Only records take part; anything else in a damaged layout is left out.
    Json objects = Json::array();
    for (const Json& entry : asList(input))
        if (entry.is_object()) objects.push_back(entry);
    const Json& list = objects;
    std::optional<std::size_t> e;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (entryID(list[i]) == id) e = i;
    if (!e) return std::nullopt;

    const double w = width, h = height;
    const Json& E = list[*e];
    const double x = static_cast<double>(entryIntX(E)), y = static_cast<double>(entryIntY(E));
    const double W = number(entryMode(E), "width"), H = number(entryMode(E), "height");

    std::optional<std::size_t> o;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (entryIntX(list[i]) == 0 && entryIntY(list[i]) == 0) {
            o = i;
            break;
        }
    }
    double OW = 0, OH = 0;
    if (o) {
        OW = number(entryMode(list[*o]), "width");
        OH = number(entryMode(list[*o]), "height");
    }

    double nx = x, ny = y;
    bool rightEdgeRule = x < 0 && x + W <= 1;
    if (o && *o != *e && (y + H < 2 || y >= OH - 1) && W > 0) {
        if (std::min(OW, x + W) - std::max(x, 0.0) > 1) {
            nx = roundHalfAway(OW / 2 - ((OW / 2 - x) / W) * w);
        } else if (rightEdgeRule) {
            nx = x + W - w;
        }
    } else if (rightEdgeRule) {
        nx = x + W - w;
    }
    if (y < 0 && y + H <= 1) ny = y + H - h;

    Json result = Json::array();
    for (const Json& entry : list) result.push_back(entry);
    result[*e]["x"] = nx;
    result[*e]["y"] = ny;

    if (x == 0 && y == 0) {
        for (std::size_t i = 0; i < result.size(); ++i) {
            if (i == *e) continue;
            Json& other = result[i];
            double X = static_cast<double>(entryIntX(other)), Y = static_cast<double>(entryIntY(other));
            double W2 = number(entryMode(other), "width"), H2 = number(entryMode(other), "height");
            double NX = X, NY = Y;
            if ((Y + H2 <= 1 || Y >= H - 1) && std::min(X + W2, W) - std::max(X, 0.0) >= 2) {
                NX = roundHalfAway(w / 2) + X - roundHalfAway(W / 2);
            } else if (X >= W - 1) {
                NX = X + w - W;
            }
            if (Y >= H) NY = Y + h - H;
            other["x"] = NX;
            other["y"] = NY;
        }
    }

    bool anyOverlap = false;
    for (std::size_t i = 0; i < list.size() && !anyOverlap; ++i)
        for (std::size_t j = i + 1; j < list.size(); ++j)
            if (rectsOverlap(entryRect(list[i]), entryRect(list[j]))) {
                anyOverlap = true;
                break;
            }
    if (!anyOverlap) {
        std::uint32_t anchor = o ? entryID(list[*o]) : 0;
        reattachIslands(result, anchor, id, w, h);
    }
    return result;
}

void reattachIslands(Json& layout, std::uint32_t anchor, std::uint32_t resizedID, double width, double height) {
    if (!layout.is_array()) return;
    const std::size_t n = layout.size();
    std::vector<platform::Rect> rects(n);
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
                    double cost = std::hypot(c.minX() - R.minX(), c.minY() - R.minY());
                    if (cost < bestCost) {
                        bestCost = cost;
                        bestIndex = i;
                        bestRect = c;
                    }
                }
            }
        }
        if (!remaining || !std::isfinite(bestCost)) return;
        double nx = roundHalfAway(bestRect.minX()), ny = roundHalfAway(bestRect.minY());
        layout[bestIndex]["x"] = nx;
        layout[bestIndex]["y"] = ny;
        rects[bestIndex].origin = {nx, ny};
        attached[bestIndex] = true;
    }
}

}  // namespace brannock
