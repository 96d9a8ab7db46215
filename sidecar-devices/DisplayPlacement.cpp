/*
 * Reads the display arrangement, judges when it has stopped changing, and plans and carries out
 * the separation of a mirroring Sidecar display. Reads go through one helper that folds a null
 * service and a failed listing into "none", and each caller decides what that means. The plan is
 * computed from plain records without touching the displays, then written in a single
 * configuration. The state needed to judge settling belongs to the caller.
 */
#include "sidecar-devices/DisplayPlacement.h"
#include "platform/core/Json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "platform/display/DisplayServices.h"

namespace pallwick {

namespace {

constexpr std::uint32_t kMaxDisplays = 64;

std::optional<std::vector<platform::DisplayID>> onlineDisplays(platform::DisplayServices* displays) {
    if (!displays) return std::nullopt;
    platform::DisplayResult<std::vector<platform::DisplayID>> list = displays->onlineDisplayList(kMaxDisplays);
    if (!list.ok()) return std::nullopt;
    return list.value;
}

}  // namespace

Json toJson(const SeparationPlan& plan) {
    Json place = Json::array();
    for (const PlacedDisplay& p : plan.place) place.push_back(Json{{"id", p.id}, {"x", p.x}, {"y", p.y}});
    Json json{{"separate", plan.separate}, {"place", place}};
    // The member is left out when the present main display can stay.
    if (plan.main) json["main"] = *plan.main;
    return json;
}

bool sidecarDisplayOnline(platform::DisplayServices* displays) {
    std::optional<std::vector<platform::DisplayID>> online = onlineDisplays(displays);
    // Not knowing counts as online, so a caller that connects only while no Sidecar display is
    // online holds back.
    if (!online) return true;
    return std::any_of(online->begin(), online->end(), [&](platform::DisplayID id) {
        return displays->vendorNumber(id) == platform::kSidecarVendorNumber;
    });
}

std::optional<std::string> displaySignature(platform::DisplayServices* displays) {
    std::optional<std::vector<platform::DisplayID>> online = onlineDisplays(displays);
    if (!online) return std::nullopt;
    std::vector<std::string> parts;
    for (platform::DisplayID id : *online) {
        std::optional<platform::DisplayMode> mode = displays->currentMode(id);
        // One unreadable mode voids the whole signature, which makes displaysSettled start over
        // instead of comparing a partial arrangement.
        if (!mode) return std::nullopt;
        platform::Rect bounds = displays->bounds(id);
        char text[160];
        // Display 1 with a mode of 1512 by 982, 3024 by 1964 pixels, no mirror source and its
        // origin at zero gives "1:1512:982:3024:1964:0:0:0".
        std::snprintf(text, sizeof text, "%u:%zu:%zu:%zu:%zu:%u:%.0f:%.0f", id, std::size_t(mode->width),
                      std::size_t(mode->height), std::size_t(mode->pixelWidth), std::size_t(mode->pixelHeight),
                      displays->mirrorsDisplay(id), bounds.origin.x, bounds.origin.y);
        parts.emplace_back(text);
    }
    // Makes the signature independent of the order in which displays are listed. The order is
    // textual, so "10:" comes before "2:"; that does no harm, as signatures are only compared for
    // equality.
    std::sort(parts.begin(), parts.end());
    std::string signature;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) signature += ";";
        signature += parts[i];
    }
    return signature;
}

std::vector<DisplayRecord> onlineDisplayRecords(platform::DisplayServices* displays) {
    std::vector<DisplayRecord> records;
    std::optional<std::vector<platform::DisplayID>> online = onlineDisplays(displays);
    // No records means no mirrors, so a plan made from this result is none.
    if (!online) return records;
    for (platform::DisplayID id : *online) {
        platform::Rect bounds = displays->bounds(id);
        records.push_back(DisplayRecord{id, displays->mirrorsDisplay(id), displays->vendorNumber(id),
                                        displays->isBuiltin(id), displays->isMain(id), displays->isActive(id),
                                        bounds.origin.x, bounds.size.width});
    }
    return records;
}

bool hasVendor(const DisplayRecord& record, std::uint32_t vendor) { return record.vendor == vendor; }

bool compareDisplayRecordIDs(const DisplayRecord& lhs, const DisplayRecord& rhs) { return lhs.id < rhs.id; }

bool displaysSettled(const std::optional<std::string>& signature, bool sidecarOnline,
                     std::optional<std::string>& remembered, platform::Uptime& rememberedTime, platform::Uptime uptime,
                     platform::Seconds stable) {
    // A repeated sighting leaves `rememberedTime` alone, so the time runs from the first one. With
    // `stable` at 2 s and a first sighting at uptime 100, a call at 101.5 returns false and one at
    // 102 returns true.
    if (sidecarOnline && signature && remembered && *signature == *remembered)
        return uptime >= rememberedTime + stable;
    // A changed or missing signature restarts the wait. Without a Sidecar display none is stored,
    // so the next call cannot match either.
    remembered = sidecarOnline ? signature : std::nullopt;
    rememberedTime = uptime;
    return false;
}

std::optional<SeparationPlan> sidecarSeparationPlan(const std::vector<DisplayRecord>& records) {
    // The index, like `partners` and `main` below, points into `records` and is valid only during
    // this call.
    std::map<platform::DisplayID, const DisplayRecord*> index;
    for (const DisplayRecord& r : records) index[r.id] = &r;
    auto isSidecar = [](const DisplayRecord& r) { return hasVendor(r, platform::kSidecarVendorNumber); };
    auto isWorker = [](const DisplayRecord& r) { return hasVendor(r, kWorkerVirtualDisplayVendor); };

    SeparationPlan plan;
    std::set<platform::DisplayID> sidecarDisplays;
    std::vector<const DisplayRecord*> partners;
    for (const DisplayRecord& r : records) {
        if (r.mirrorOf == 0) continue;
        auto found = index.find(r.mirrorOf);
        // The source is not among the records, so its vendor cannot be judged and the pair is
        // passed over.
        if (found == index.end()) continue;
        const DisplayRecord& s = *found->second;
        if (!isSidecar(r) && !isSidecar(s)) continue;
        // Mirrors that involve a display of the resolution worker are left as they are, even when
        // the other side is a Sidecar display.
        if (isWorker(r) || isWorker(s)) continue;
        // The mirroring side is the one to release, whichever of the two is the Sidecar display.
        // `sidecarDisplays` is a set, so a Sidecar display mirrored by two others is still placed
        // once.
        plan.separate.push_back(r.id);
        const DisplayRecord& sidecar = isSidecar(r) ? r : s;
        const DisplayRecord& partner = isSidecar(r) ? s : r;
        sidecarDisplays.insert(sidecar.id);
        partners.push_back(&partner);
    }
    if (plan.separate.empty()) return std::nullopt;

    const DisplayRecord* main = nullptr;
    for (const DisplayRecord& r : records) {
        if (r.main) main = &r;
    }
    // A new main display is needed only if there is none or if it is a Sidecar display about to be
    // moved. A built-in display is preferred; failing that, the partner with the lowest identifier
    // is taken.
    if (!main || sidecarDisplays.count(main->id)) {
        const DisplayRecord* chosen = nullptr;
        for (const DisplayRecord& r : records) {
            if (r.builtIn && !isSidecar(r)) chosen = &r;
        }
        if (!chosen) {
            for (const DisplayRecord* p : partners) {
                if (!chosen || p->id < chosen->id) chosen = p;
            }
        }
        if (chosen) plan.main = chosen->id;
    }

    std::set<platform::DisplayID> separated(plan.separate.begin(), plan.separate.end());
    std::optional<double> leftEdge;
    for (const DisplayRecord& r : records) {
        // The edge is measured only on displays that stay where they are: inactive ones, Sidecar
        // displays and those leaving a mirror do not count.
        if (!r.active || isSidecar(r) || separated.count(r.id)) continue;
        if (!leftEdge || r.x < *leftEdge) leftEdge = r.x;
    }
    double left = leftEdge.value_or(0);
    // The new main display goes to x 0, so the Sidecar displays must start no further right than
    // that: an edge of 300 becomes 0, one of -500 stays.
    if (plan.main) left = std::min(left, 0.0);

    for (platform::DisplayID id : sidecarDisplays) {  // ascending
        // Each display is put to the left of the previous one. From an edge of 0, widths of 1024
        // and 1366 give x -1024 and then -2390. floor moves a fractional edge to the next whole
        // point on the left.
        left -= index[id]->width;
        plan.place.push_back(PlacedDisplay{id, static_cast<std::int64_t>(std::floor(left)), 0});
    }
    return plan;
}

bool applySeparationPlan(platform::DisplayServices* displays, const SeparationPlan& plan) {
    if (!displays) return false;
    // Once this succeeds, every path below ends the configuration, by cancelling or by completing
    // it.
    platform::DisplayResult<platform::DisplayConfigRef> config = displays->beginConfiguration();
    if (!config.ok()) return false;
    bool failed = false;
    for (platform::DisplayID id : plan.separate) {
        if (displays->configureDisplayMirrorOfDisplay(config.value, id, platform::kNoDisplay) !=
            platform::DisplayError::success) {
            failed = true;
            break;
        }
    }
    if (!failed && plan.main) {
        // On macOS the main display is the one whose origin is (0, 0), so this request is what
        // makes it main.
        failed = displays->configureDisplayOrigin(config.value, *plan.main, 0, 0) != platform::DisplayError::success;
    }
    for (const PlacedDisplay& p : plan.place) {
        if (failed) break;
        failed = displays->configureDisplayOrigin(config.value, p.id, static_cast<std::int32_t>(p.x),
                                                  static_cast<std::int32_t>(p.y)) != platform::DisplayError::success;
    }
    // Cancelling drops the requests already accepted, so a failure halfway leaves the arrangement
    // unchanged.
    if (failed) {
        (void)displays->cancelConfiguration(config.value);
        return false;
    }
    return displays->completeConfiguration(config.value, platform::ConfigureOption::forSession) ==
           platform::DisplayError::success;
}

}  // namespace pallwick
