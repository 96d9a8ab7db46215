/*
 * Turns what the display services report into Json records, and matches wanted records back to
 * real modes. listDisplays is the widest path: it walks the online identifiers and builds one
 * record per display from the current mode, the panel size and the mode lists, which scaleModes
 * filters once per backing scale. bestModeFor runs the other way, from a wanted record to a mode
 * that modeMatches accepts. The functions keep no state of their own and reach the displays
 * through the environment passed in, so a result is a snapshot that goes stale when the displays
 * change.
 */
#include "resolution-worker/Inventory.h"

#include <algorithm>
#include <cmath>

namespace brannock {

// A failed query gives an empty list, so a caller cannot tell it from having no display online.
std::vector<std::uint32_t> onlineDisplays(WorkerEnvironment& env, std::uint32_t maxCount) {
    auto list = env.displays().onlineDisplayList(maxCount);
    if (!list.ok()) return {};
    return list.value;
}

bool isDisplayOnline(WorkerEnvironment& env, std::uint32_t id) { return env.queries().isOnline(id); }

std::string displayUUIDString(WorkerEnvironment& env, std::uint32_t id) { return env.queries().uuidString(id); }

Json modeRecord(const platform::DisplayMode& mode) {
    return Json{{"width", mode.width},           {"height", mode.height},
                {"pixelsWide", mode.pixelWidth}, {"pixelsHigh", mode.pixelHeight},
                {"refreshRate", mode.refreshRate}, {"modeID", mode.modeID}};
}

Json currentModeRecord(WorkerEnvironment& env, std::uint32_t id) {
    auto mode = env.displays().currentMode(id);
    if (!mode) return Json::object();
    return modeRecord(*mode);
}

// Filters the display's modes by size, scale, usability and refresh rate, then keeps one mode per
// width. A display in a mirror set gets an empty list.
Json scaleModes(WorkerEnvironment& env, std::uint32_t id, int scale) {
    auto& ds = env.displays();
    Json result = Json::array();
    if (ds.isInMirrorSet(id)) return result;
    auto current = ds.currentMode(id);
    double target = current ? current->refreshRate : 0;
    const double cap = env.refreshCap;
    // The cap lowers the target or stands in for an unknown rate: a current 120 with cap 60 gives
    // 60, and so does no current mode. A cap of 0 leaves the current rate as it is.
    if (cap > 0) target = target > 0 ? std::min(target, cap) : cap;

    auto modes = ds.allModes(id, true);
    // The last native mode with a nonzero height sets the aspect. Without one, the current mode's
    // pixels do, and the 1.0 floor keeps a zero height from dividing. With no current mode the
    // aspect is 0, which favours the tallest mode of a width.
    std::optional<double> nativeAspect;
    for (const auto& m : modes)
        if (m.isNative() && m.pixelHeight != 0) nativeAspect = double(m.pixelWidth) / double(m.pixelHeight);
    if (!nativeAspect) {
        double pw = current ? current->pixelWidth : 0, ph = current ? current->pixelHeight : 0;
        nativeAspect = pw / std::max(ph, 1.0);
    }

    std::vector<platform::DisplayMode> kept;
    for (const auto& m : modes) {
        if (m.width < 320 || m.height < 240) continue;
        // Scale 2 keeps 1280x800 backed by 2560x1600, while scale 1 keeps modes whose pixels equal
        // their points.
        if (m.pixelWidth != m.width * std::uint32_t(scale) || m.pixelHeight != m.height * std::uint32_t(scale)) continue;
        if (!m.usableForDesktop) continue;
        // Written as a negated test so that a NaN refresh rate is rejected too.
        if (!(std::fabs(m.refreshRate - target) <= 0.001)) continue;
        // The tolerance above could let 60.0005 through under a cap of 60; this holds the cap
        // exactly.
        if (cap > 0 && !(m.refreshRate > 0 && m.refreshRate <= cap)) continue;
        auto same = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.width == m.width; });
        if (same == kept.end()) {
            kept.push_back(m);
        } else {
            // The shape nearer the native aspect wins the width: for a 2560x1600 panel (1.6),
            // 1280x800 replaces 1280x720 (1.78). On a tie the earlier mode stays.
            double keptDistance = std::fabs(double(same->width) / double(same->height) - *nativeAspect);
            double newDistance = std::fabs(double(m.width) / double(m.height) - *nativeAspect);
            if (newDistance < keptDistance) *same = m;
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.width < b.width; });
    for (const auto& m : kept) result.push_back(modeRecord(m));
    return result;
}

// Scale 2 modes come before scale 1 modes, and a width offered at both scales appears twice, so
// the joined list is not sorted by width as a whole.
Json nativeModeList(WorkerEnvironment& env, std::uint32_t id) {
    Json list = scaleModes(env, id, 2);
    for (const auto& m : scaleModes(env, id, 1)) list.push_back(m);
    return list;
}

std::optional<PanelSize> panelSize(WorkerEnvironment& env, std::uint32_t id) {
    auto& ds = env.displays();
    std::optional<platform::DisplayMode> best;
    for (const auto& m : ds.allModes(id, true)) {
        if (!m.isNative() || m.pixelWidth == 0 || m.pixelHeight == 0) continue;
        // The product is taken in 64 bits because two 32-bit sides can overflow 32 bits.
        if (!best || std::uint64_t(m.pixelWidth) * m.pixelHeight > std::uint64_t(best->pixelWidth) * best->pixelHeight)
            best = m;
    }
    if (!best) return std::nullopt;
    PanelSize size{best->pixelWidth, best->pixelHeight};
    // Normalises the angle before the sides are swapped: -90 becomes 270, so a 3840x2160 panel is
    // reported as 2160x3840. Half turns leave the size alone.
    long rotation = std::lround(ds.rotation(id)) % 360;
    if (rotation < 0) rotation += 360;
    if (rotation == 90 || rotation == 270) std::swap(size.width, size.height);
    return size;
}

Json listDisplays(WorkerEnvironment& env) {
    auto& ds = env.displays();
    // The records describe one moment, read at once rather than fact by fact.
    const auto reading = env.holdOneReading();
    Json result = Json::array();
    std::vector<platform::ScreenInfo> screens;
    if (auto* s = env.screens()) screens = s->screens();
    for (std::uint32_t id : onlineDisplays(env, 32)) {
        std::uint32_t vendor = ds.vendorNumber(id);
        // Displays of these two vendors get no record, but a display that mirrors one still names
        // it through mirrorOf and mirrorVendor.
        if (vendor == kScalingVendor || vendor == kPortraitVendor) continue;
        std::uint32_t mirrorOf = ds.mirrorsDisplay(id);
        bool builtIn = ds.isBuiltin(id);
        std::string name;
        for (const auto& screen : screens)
            if (screen.displayID == id) name = screen.localizedName;
        bool hasScreen = std::any_of(screens.begin(), screens.end(), [&](const auto& s) { return s.displayID == id; });
        // The fallback depends on a missing screen, not on an empty name: display 5 without a
        // screen becomes "External display 5", while a screen with an empty name keeps it.
        if (!hasScreen) name = builtIn ? "Built-in display" : "External display " + std::to_string(id);
        Json physical = currentModeRecord(env, id);
        auto panel = panelSize(env, id);
        auto bounds = ds.bounds(id);
        // For a mirroring display "mode" is the source's mode and "physicalMode" its own;
        // otherwise the two are equal. An unknown panel size is written as 0.
        result.push_back(Json{
            {"id", id},
            {"uuid", displayUUIDString(env, id)},
            {"name", name},
            {"builtIn", builtIn ? 1 : 0},
            {"mirrored", ds.isInMirrorSet(id) ? 1 : 0},
            {"mirrorOf", mirrorOf},
            {"mirrorUUID", mirrorOf ? displayUUIDString(env, mirrorOf) : std::string()},
            {"mirrorVendor", mirrorOf ? ds.vendorNumber(mirrorOf) : 0u},
            {"vendor", vendor},
            {"model", ds.modelNumber(id)},
            {"serial", ds.serialNumber(id)},
            {"mode", mirrorOf ? currentModeRecord(env, mirrorOf) : physical},
            {"physicalMode", physical},
            {"nativeModes", nativeModeList(env, id)},
            {"panelWidth", panel ? panel->width : 0u},
            {"panelHeight", panel ? panel->height : 0u},
            {"x", bounds.origin.x},
            {"y", bounds.origin.y},
            {"boundsWidth", bounds.size.width},
            {"boundsHeight", bounds.size.height},
        });
    }
    return result;
}

std::optional<platform::DisplayMode> bestModeFor(WorkerEnvironment& env, std::uint32_t id, const Json& wanted) {
    auto& ds = env.displays();
    // A current mode that already matches wins before scoring, even if it is not marked usable for
    // the desktop.
    if (auto current = ds.currentMode(id); current && modeMatches(modeRecord(*current), wanted)) return current;
    std::optional<platform::DisplayMode> best;
    int bestScore = -1;
    for (const auto& m : ds.allModes(id, true)) {
        if (!m.usableForDesktop || !modeMatches(modeRecord(m), wanted)) continue;
        // Native outweighs double width: a native mode at scale 1 scores 2, a non-native one at
        // scale 2 scores 1, and a mode with both scores 3. Starting from -1 lets a score of 0 win,
        // and ties keep the earlier mode.
        int score = (m.isNative() ? 2 : 0) + (m.pixelWidth == 2 * m.width ? 1 : 0);
        if (score > bestScore) {
            bestScore = score;
            best = m;
        }
    }
    return best;
}

Json annotateMirror(WorkerEnvironment& env, const Json& layout, std::uint32_t sink, std::uint32_t source,
                    const Json& mode) {
    Json result = Json::array();
    if (!layout.is_array()) return result;
    for (const Json& entry : layout) {
        Json copy = entry;
        // Other entries and items that are not objects are copied unchanged, so positions in the
        // list stay the same. A source of 0 writes the sink as mirroring nothing.
        if (u32(entry, "id") == sink && copy.is_object()) {
            copy["mode"] = mode;
            copy["mirrorOf"] = source;
            copy["mirrorUUID"] = source ? displayUUIDString(env, source) : std::string();
            copy["mirrored"] = source ? 1 : 0;
        }
        result.push_back(std::move(copy));
    }
    return result;
}

Json modeRecordsWithUsable(WorkerEnvironment& env, std::uint32_t id) {
    Json list = Json::array();
    for (const auto& m : env.displays().allModes(id, true)) {
        Json record = modeRecord(m);
        record["usable"] = m.usableForDesktop;
        list.push_back(record);
    }
    return list;
}

}  // namespace brannock
