/*
 * Decides which sizes and modes a display may use, by arithmetic on its arguments alone; nothing
 * here changes a display or keeps state between calls. Brand text becomes limits, and those limits
 * settle both whether a size fits and whether it is rendered at double size. The JSON comparisons
 * and the UUID hash let other code recognise a mode or a display it has met before.
 */
#include "resolution-worker/ModeRules.h"

#include <algorithm>
#include <cmath>

#include "platform/core/Utf8.h"
#include "resolution-worker/DisplayQueries.h"

namespace brannock {

Json RenderingLimits::toJson() const {
    return Json{{"chip", chip}, {"maxWidth", maxWidth}, {"maxHeight", maxHeight}, {"maxPixels", maxPixels}};
}

RenderingLimits renderingLimitsForBrand(const std::string& brand) {
    RenderingLimits limits;
    limits.chip = brand;
    bool apple = brand.find("Apple") != std::string::npos;
    // "Pro", "Max" and "Ultra" count only beside "Apple", and matching is case-sensitive; other
    // text, "Unknown Mac" included, gets the smaller limits.
    bool large = apple && (brand.find("Pro") != std::string::npos || brand.find("Max") != std::string::npos ||
                           brand.find("Ultra") != std::string::npos);
    if (large) {
        limits.maxWidth = 10240;
        limits.maxHeight = 6144;
        limits.maxPixels = 55296000;
    } else {
        limits.maxWidth = 6144;
        limits.maxHeight = 6144;
        limits.maxPixels = 21233664;
    }
    return limits;
}

int hidpiScaleFor(std::uint32_t width, std::uint32_t height, const ScaleContext& context) {
    if (context.nativeHiDPIOnly) return 2;
    if (context.lowResolution) return 1;
    if (context.panel) {
        const PanelSize& p = *context.panel;
        if (!(p.width != 0 && p.height != 0 && width < p.width && height < p.height)) return 1;
    }
    std::int64_t w = width, h = height;
    const RenderingLimits& l = context.limits;
    // Doubling each side gives four times the pixels. 3072x1728 needs 6144x3456 = 21233664,
    // exactly the smaller pixel limit, so it still returns 2; 3200x1800 needs a width of 6400 and
    // returns 1 there.
    if (l.maxWidth >= 2 * w && l.maxHeight >= 2 * h && l.maxPixels >= 4 * w * h) return 2;
    return 1;
}

bool modeMatches(const Json& actual, const Json& wanted) {
    if (!hasNumber(wanted, "width") || !hasNumber(wanted, "height")) return false;
    for (const char* key : {"width", "height", "pixelsWide", "pixelsHigh"}) {
        if (!hasNumber(wanted, key)) continue;
        if (!hasNumber(actual, key) || number(actual, key) != number(wanted, key)) return false;
    }
    if (hasNumber(wanted, "refreshRate")) {
        // Written as a negated "<" so that a NaN difference fails too; 59.94 matches 60, 50 does
        // not.
        if (!(std::fabs(number(actual, "refreshRate") - number(wanted, "refreshRate")) < 0.1)) return false;
    }
    return true;
}

bool sameResolution(const Json& a, const Json& b) {
    for (const char* key : {"width", "height", "pixelsWide", "pixelsHigh"}) {
        if (!hasNumber(a, key) || !hasNumber(b, key) || number(a, key) != number(b, key)) return false;
    }
    return true;
}

namespace {

// Walks the UTF-16 code units of UTF-8 text; an invalid or truncated
// sequence counts as U+FFFD, as a string object built from such bytes holds.
template <typename F>
void forEachUtf16Unit(std::string_view s, F&& emit) {
    auto unit = [&](std::uint32_t cp) {
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 here, which gives the units 0xD83D and 0xDE00.
            cp -= 0x10000;
            emit(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
            emit(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            emit(static_cast<std::uint16_t>(cp));
        }
    };
    platform::utf8::forEachCodePoint(s, unit);
}

}  // namespace

std::uint32_t identityHash(std::string_view utf8) {
    std::uint32_t hash = 2166136261u;
    forEachUtf16Unit(utf8, [&](std::uint16_t u) {
        // Takes in a whole 16-bit unit per step, so non-ASCII text hashes differently from a
        // bytewise FNV-1a.
        hash ^= u;
        hash *= 16777619u;
    });
    return hash == 0 ? 1 : hash;
}

bool ownsVirtualDisplay(std::uint32_t vendor, std::uint32_t serial, const std::string& physicalUUID) {
    if (vendor != kScalingVendor) return true;
    return !physicalUUID.empty() && serial == identityHash(physicalUUID);
}

double chooseRefreshRate(bool native, bool builtIn, double currentRate, double restoreRate, double cap) {
    bool scaled = !native;
    double rate;
    // With a cap of 60, a current rate of 120 gives 60, 50 stays 50 and an unknown 0 gives 60;
    // restoreRate counts only without a cap.
    if (cap > 0) {
        rate = currentRate > 0 ? std::min(currentRate, cap) : cap;
    } else {
        rate = restoreRate > 0 ? restoreRate : (builtIn && scaled ? 60.0 : restoreRate);
    }
    if (!(rate > 0) && builtIn && scaled) rate = 60.0;
    return rate;
}

bool withinLimits(std::uint32_t width, std::uint32_t height, const RenderingLimits& limits) {
    std::int64_t w = width, h = height;
    return w <= limits.maxWidth && h <= limits.maxHeight && w * h <= limits.maxPixels;
}

}  // namespace brannock
