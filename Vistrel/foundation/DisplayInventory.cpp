/*
 * Turns raw display lists into the forms the program compares, logs and shows: vendor lists, mode
 * signatures, mirror relations, numbered names and screen frames. Queries that depend on the
 * online display list return nothing or an empty result when it cannot be read. The worker's
 * virtual displays are left out of mode signatures and filtered mirror relations, and in the frame
 * list they give way to the one physical display mirroring them. The mirror filter and the name
 * numbering work purely on the values passed in, so they need no display services.
 */
#include "Vistrel/foundation/DisplayInventory.h"

#include <algorithm>
#include <random>

#include "Vistrel/foundation/CollectionFilters.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/foundation/Orderings.h"
#include "platform/core/Defaults.h"
#include "platform/core/Json.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"

namespace vistrel {

namespace {

// Every online display: the count, then that many identifiers.
std::optional<std::vector<platform::DisplayID>> allOnlineDisplays(platform::DisplayServices& ds) {
    auto count = ds.onlineDisplayCount();
    if (!count.ok()) return std::nullopt;
    auto list = ds.onlineDisplayList(count.value);
    if (!list.ok()) return std::nullopt;
    // The two calls can see different moments, so a list longer than the count is cut to the size
    // that was asked for.
    if (list.value.size() > count.value) list.value.resize(count.value);
    return list.value;
}

// Doubles as the shortest text that reads back, always with a fraction.
std::string doubleText(double v) { return platform::json::compact(platform::json::Json(v)); }

}  // namespace

DisplayInventory::DisplayInventory(platform::DisplayServices& displays, platform::Screens& screens)
    : displays_(displays), screens_(screens) {}

DisplayInventory::DisplayInventory(platform::System& system)
    : DisplayInventory(system.get<platform::DisplayServices>(), system.get<platform::Screens>()) {}

std::string DisplayInventory::displayUUIDKey(std::uint32_t display) const {
    if (auto uuid = displays_.displayUUID(display)) return uuid->toString();
    return "display-id-" + std::to_string(display);
}

std::optional<std::vector<std::uint32_t>> DisplayInventory::onlineDisplayVendors() const {
    platform::DisplayServices& ds = displays_;
    auto list = ds.onlineDisplayList(64);
    // A list that fills all 64 places may have been cut off, so it counts as unreadable rather
    // than being returned incomplete.
    if (!list.ok() || list.value.size() >= 64) return std::nullopt;
    std::vector<std::uint32_t> vendors;
    for (platform::DisplayID id : list.value) vendors.push_back(ds.vendorNumber(id));
    return vendors;
}

// Physical displays may be online as well, as only the virtual ones are counted. With one session,
// vendors {22100, 1} give true, {22100, 22100} give false, and an unreadable list gives false.
bool isSoleVirtualDisplayOnline(std::size_t count, const std::optional<std::vector<std::uint32_t>>& vendors) {
    if (count != 1 || !vendors) return false;
    auto isVirtual = [](std::uint32_t v) { return v == platform::kSystemVirtualVendorNumber || v == kWorkerVirtualDisplayVendor || v == platform::kSidecarVendorNumber; };
    return std::count_if(vendors->begin(), vendors->end(), isVirtual) == 1;
}

std::optional<std::string> DisplayInventory::physicalModeSignature() const {
    platform::DisplayServices& ds = displays_;
    auto online = allOnlineDisplays(ds);
    if (!online) return std::nullopt;
    std::vector<platform::DisplayID> physical;
    for (platform::DisplayID id : *online) {
        // Only the worker's own vendor is excluded here; other virtual displays stay in the
        // signature. A display that mirrors another is skipped too.
        if (ds.vendorNumber(id) != kWorkerVirtualDisplayVendor && ds.mirrorsDisplay(id) == platform::kNoDisplay) {
            physical.push_back(id);
        }
    }
    // Sorting makes the signature independent of the order in which the system lists displays, so
    // equal states compare equal as text.
    stableSort(physical, std::less<platform::DisplayID>());
    std::string signature;
    for (std::size_t i = 0; i < physical.size(); ++i) {
        if (i > 0) signature += ';';
        const platform::DisplayID id = physical[i];
        signature += std::to_string(id);
        // A display without a readable mode contributes its identifier alone, as in
        // "1:1440x900:2880x1800:60.0;5".
        if (auto mode = ds.currentMode(id)) {
            signature += ":" + std::to_string(mode->width) + "x" + std::to_string(mode->height) + ":" +
                         std::to_string(mode->pixelWidth) + "x" + std::to_string(mode->pixelHeight) + ":" +
                         doubleText(mode->refreshRate);
        }
    }
    return signature;
}

std::vector<MirrorTriple> DisplayInventory::onlineDisplayMirrors() const {
    platform::DisplayServices& ds = displays_;
    auto online = allOnlineDisplays(ds);
    // Callers cannot tell this failure from a state with no displays online.
    if (!online) return {};
    std::vector<MirrorTriple> triples;
    for (platform::DisplayID id : *online) triples.push_back({id, ds.mirrorsDisplay(id), ds.vendorNumber(id)});
    return triples;
}

// A relation is kept only if its target is itself in the list and neither side is a worker
// display. When display 2 mirrors 1, the triple of 2 is returned; if 1 has vendor 22100 or is
// absent, it is dropped.
std::vector<MirrorTriple> mirrorTargets(const std::vector<MirrorTriple>& triples) {
    std::map<std::uint32_t, std::uint32_t> vendors;
    for (const MirrorTriple& t : triples) vendors.emplace(t.display, t.vendor);  // first occurrence wins
    std::vector<MirrorTriple> result;
    for (const MirrorTriple& t : triples) {
        if (t.mirrorOf == 0) continue;
        auto mirrored = vendors.find(t.mirrorOf);
        if (mirrored == vendors.end()) continue;
        if (t.vendor == kWorkerVirtualDisplayVendor || mirrored->second == kWorkerVirtualDisplayVendor) continue;
        result.push_back(t);
    }
    return result;
}

std::map<std::string, std::string> physicalDisplayNames(const platform::Defaults& appDefaults) {
    std::map<std::string, std::string> names;
    auto stored = appDefaults.dictionary("physicalDisplayNames");
    if (!stored) return names;
    for (const auto& [key, value] : *stored) {
        const std::string* text = value.asString();
        if (!text) return {};
        names[key] = *text;
    }
    return names;
}

// Names are first narrowed to those sharing the first word, then to those matching the whole name.
// If keys A and B are both "Desk", they become "Desk 1" and "Desk 2". The number is the position
// among the names passed in, so adding a key that sorts earlier shifts the later ones.
std::string disambiguateDisplayNames(const std::string& key, const std::map<std::string, std::string>& names) {
    auto own = names.find(key);
    const std::string base = own != names.end() ? own->second : "Display";
    const std::string word = firstWord(base).value_or(base);
    const TextDictionary sharingWord = sameFirstWordPredicate(names, word);
    if (sharingWord.size() < 2) return base;
    std::vector<std::string> keys = stringKeys(sameDisplayNamePredicate(sharingWord, base));
    if (keys.size() < 2) return base;
    sortStrings(keys);
    auto at = std::find(keys.begin(), keys.end(), key);
    // A key without a stored name falls back to "Display" and is not among the matching keys, so
    // it gets no number.
    if (at == keys.end()) return base;
    return base + " " + std::to_string(at - keys.begin() + 1);
}

std::optional<platform::ScreenInfo> DisplayInventory::screen(std::uint32_t displayID) const {
    for (const platform::ScreenInfo& s : screens_.screens()) {
        if (s.displayID == displayID) return s;
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, platform::Rect>> DisplayInventory::visibleScreenFramesByDisplayUUID() const {
    platform::DisplayServices& ds = displays_;
    std::vector<std::pair<std::string, platform::Rect>> frames;
    auto online = ds.onlineDisplayList(32);
    if (!online.ok()) return frames;
    const std::vector<platform::ScreenInfo> screens = screens_.screens();
    if (screens.empty()) return frames;
    // The top of the first screen is the zero line for converting frames whose y grows upwards
    // into top-left coordinates. With that top at 900, a visible frame reaching up to 875 gets y =
    // 25.
    const double topLine = screens.front().frame.maxY();
    for (const platform::ScreenInfo& s : screens) {
        platform::DisplayID chosen = s.displayID;
        if (chosen == platform::kNoDisplay) continue;
        if (ds.vendorNumber(chosen) == kWorkerVirtualDisplayVendor) {
            std::vector<platform::DisplayID> physical;
            for (platform::DisplayID id : online.value) {
                if (ds.vendorNumber(id) != kWorkerVirtualDisplayVendor && ds.mirrorsDisplay(id) == chosen) {
                    physical.push_back(id);
                }
            }
            // Only a single physical mirror identifies the monitor behind the virtual display.
            // With none or several, the virtual display is reported under its own UUID.
            if (physical.size() == 1) chosen = physical.front();
        }
        auto uuid = ds.displayUUID(chosen);
        if (!uuid) continue;
        const platform::Rect& v = s.visibleFrame;
        frames.emplace_back(uuid->toString(), platform::Rect(v.minX(), topLine - v.maxY(), v.width(), v.height()));
    }
    return frames;
}

// The set is taken by value, so the caller's own set stays unchanged and duplicates collapse.
std::set<std::uint32_t> insertDisplayIDs(const std::vector<std::uint32_t>& ids, std::set<std::uint32_t> into) {
    into.insert(ids.begin(), ids.end());
    return into;
}

CaptureSourcePattern CaptureSourcePattern::random(platform::Size desktop) {
    std::random_device source;
    CaptureSourcePattern pattern;
    pattern.colours.reserve(64);
    // Each cell uses the lowest bit of its own draw, which gives both colours without bias if the
    // source is uniform.
    for (int i = 0; i < 64; ++i) pattern.colours.push_back((source() & 1u) ? 7 : 0);
    // Spread over the 8 x 8 grid, 32 points give cells of 4 x 4 points.
    pattern.rect = platform::Rect(16, 16, 32, 32);
    pattern.desktop = desktop;
    return pattern;
}

// Bounds and mirror state are read at the time of the call, while the key, mode and pixel size
// come from this record, so the line can mix two moments. Without a capture identifier, the
// display's own identifier is printed twice.
std::string DisplayInfo::logDescription(platform::DisplayServices& ds) const {
    const platform::Rect b = ds.bounds(id);
    return key + ":" + std::to_string(id) + ":" + std::to_string(captureID.value_or(id)) +
           ":mirror=" + std::to_string(ds.mirrorsDisplay(id)) + ":" + std::to_string(modeID) + ":(" +
           doubleText(b.minX()) + ", " + doubleText(b.minY()) + ", " + doubleText(b.width()) + ", " +
           doubleText(b.height()) + "):(" + doubleText(pixelSize.width) + ", " + doubleText(pixelSize.height) + ")";
}


}  // namespace vistrel
