/*
 * Puts displays back to a recorded layout and mode: at once, or through a plan made before a
 * shutdown and carried out later. Recorded entries are matched to live displays by UUID, since ids
 * may have changed, and then handed to restoreTopology; a restored layout is reported only after a
 * fresh reading agrees. shutdownPlan and commandFinalizeShutdown share the plan's "layout",
 * "sources" and "createdAt" members, so they must change together. applyLayoutOrigins and
 * commandNativeConfigure work through a display transaction instead.
 */
#include "resolution-worker/Restoration.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "platform/core/BuildSlowdown.h"
#include "resolution-worker/Inventory.h"
#include "resolution-worker/LayoutEntry.h"
#include "resolution-worker/LayoutGeometry.h"
#include "resolution-worker/ModeRules.h"
#include "resolution-worker/ScalingLock.h"
#include "resolution-worker/protocol/Commands.h"
#include "resolution-worker/SubToolRunner.h"
#include "resolution-worker/Topology.h"
#include "resolution-worker/WorkerCommands.h"
#include "resolution-worker/WorkerFiles.h"

namespace brannock {

namespace {

// A mirror of the main display counts as the fallback this long after the
// worker that owned its source exited.
constexpr platform::Seconds kFallbackWindow{8};
// A shutdown plan older than this is not carried out.
constexpr platform::Seconds kShutdownPlanLife{180};
// The restored layout must hold this long before the shutdown counts as verified.
constexpr platform::Seconds kStableLayout{1};

// Casting a double outside the int32 range is undefined, so 3e9 is first clamped to 2147483647,
// and NaN or infinity becomes 0.
std::int32_t coordinate(double value) {
    if (!std::isfinite(value)) return 0;
    return static_cast<std::int32_t>(std::clamp(value, -2147483648.0, 2147483647.0));
}

}  // namespace

// Gives each recorded entry the id its display has now: recorded with id 2 and online as 5, the
// copy says 5. Strict mode returns nothing if a recorded display or mirror source is missing;
// otherwise such entries are skipped or fall back to the live ones. Live displays without a record
// are appended unchanged.
std::optional<Json> rebindLayout(WorkerEnvironment& env, const Json& recorded, const Json& current, bool strict) {
    std::map<std::string, std::uint32_t> online;
    for (std::uint32_t id : onlineDisplays(env, 128)) {
        std::string uuid = displayUUIDString(env, id);
        // Empty UUIDs stay out, so an entry with no mirrorUUID finds no source in the lookup
        // below.
        if (!uuid.empty()) online.emplace(uuid, id);
    }
    Json result = Json::array();
    std::set<std::string> present;
    if (recorded.is_array()) {
        for (const Json& item : recorded) {
            if (!item.is_object()) continue;  // a damaged record entry names no display
            const LayoutEntry entry = item.get<LayoutEntry>();
            const Json* now = entryForUUID(current, entry.uuid);
            if (!now) {
                if (strict) return std::nullopt;
                continue;
            }
            Json copy = item;  // the record as it stands, members it does not model included
            copy["id"] = entryID(*now);
            if (entry.mirrorOf != 0) {
                auto source = online.find(entry.mirrorUUID.value_or(std::string()));
                if (source != online.end()) {
                    copy["mirrorOf"] = source->second;
                } else if (strict) {
                    return std::nullopt;
                } else {
                    // The mirror source is gone, so the live state is taken and only the recorded
                    // position is kept.
                    copy = *now;
                    copy["x"] = entry.x;
                    copy["y"] = entry.y;
                }
            }
            present.insert(entry.uuid);
            result.push_back(std::move(copy));
        }
    }
    if (current.is_array())
        for (const Json& entry : current)
            if (entry.is_object() && !present.count(entryUUID(entry))) result.push_back(entry);
    return result;
}

// commandFinalizeShutdown filters the plan with this before a strict rebind, so the entry of an
// unplugged display does not make the rebind fail.
Json entriesPresentIn(const Json& a, const Json& b) {
    Json result = Json::array();
    if (!a.is_array()) return result;
    for (const Json& entry : a)
        if (entryForUUID(b, entryUUID(entry))) result.push_back(entry);
    return result;
}

// The UUID test guards against an id now used by another display, and a mirror is accepted only if
// its source is `allowedSource`. With nothing recorded, the live layout serves as the base. Either
// way the display is annotated with source 0 and restoreMode before the topology is restored.
bool restoreRecordedLayout(WorkerEnvironment& env, std::uint32_t id, const std::string& uuid, const Json& recorded,
                           std::uint32_t allowedSource, const std::optional<Json>& restoreMode) {
    if (!isDisplayOnline(env, id) || displayUUIDString(env, id) != uuid) return false;
    std::uint32_t source = env.displays().mirrorsDisplay(id);
    if (source != 0 && source != allowedSource) return false;
    if (!restoreMode) return false;
    Json current = freshLayout(env).value_or(Json::array());
    Json base = recorded.is_array() && !recorded.empty() ? recorded : current;
    auto rebound = rebindLayout(env, base, current, false);
    if (!rebound) return false;
    Json wanted = annotateMirror(env, *rebound, id, 0, *restoreMode);
    return restoreTopology(env, wanted, 0).has_value();
}

// Tells a mirror left behind when the worker's virtual display went away from one set up
// otherwise. That display must be gone, the worker must have exited at most 8 seconds ago and not
// in the future (exit at 100: 105 passes, 109 does not), and the current source must be what the
// main display showed in the record.
bool fallbackMirror(const Json& record, std::uint32_t source, const std::string& sourceUUID, std::uint32_t mainID,
                    bool ownedOnline, platform::WallTime now) {
    const std::uint32_t owned = u32(record, "ownedVirtualID");
    if (source == 0 || owned == 0 || ownedOnline) return false;
    const double exitedSeconds = number(record, "workerExitedAt");
    const platform::WallTime exitedAt{platform::Seconds(exitedSeconds)};
    if (!(exitedSeconds > 0) || exitedAt > now || now - exitedAt > kFallbackWindow) return false;
    const Json layout = arrayMember(record, "layout");
    const std::string uuid = text(record, "uuid");
    const auto own = layoutEntryFor(layout, uuid);
    if (!own) return false;
    // The record must show the display standing alone or mirroring the worker's own virtual
    // display.
    if (own->mirrorOf != 0 && own->mirrorOf != owned) return false;
    if (sourceUUID.empty()) return false;
    for (const LayoutEntry& entry : decodeLayout(layout)) {
        if (entry.uuid == uuid) continue;
        // The display whose image this entry shows: its source when mirrored, otherwise itself.
        const std::uint32_t picture = entry.mirrorOf != 0 ? entry.mirrorOf : entry.id;
        const bool isMain = entry.id == mainID || picture == mainID;
        const std::string shows = entry.mirrorOf != 0 ? entry.mirrorUUID.value_or(std::string()) : entry.uuid;
        if (isMain && picture == source && shows == sourceUUID) return true;
    }
    return false;
}

int commandRestore(WorkerEnvironment& env, const Arguments& args) {
    if (!scalingLock(env).take()) return 2;
    Json record = readJSONFile(args[2], JsonKind::Object).value_or(Json::object());
    const std::uint32_t id = u32(record, "displayID");
    const std::string uuid = text(record, "uuid");
    auto& ds = env.displays();
    const std::string liveUUID = displayUUIDString(env, id);
    if (id == 0 || !isDisplayOnline(env, id) || liveUUID != uuid) {
        printEvent(protocol::RestoreDisconnected{id, uuid, liveUUID});
        return 2;
    }
    const Json layout = arrayMember(record, "layout");
    if (layout.empty()) {
        printEvent(protocol::RestoreNoChanges{freshMode(env, id)});
        return 0;
    }
    const std::uint32_t owned = u32(record, "ownedVirtualID");
    const std::uint32_t source = ds.mirrorsDisplay(id);
    if (source != 0 && source != owned) {
        bool fallback = fallbackMirror(record, source, displayUUIDString(env, source), ds.mainDisplayID(),
                                       owned != 0 && isDisplayOnline(env, owned), env.wallReading());
        if (!fallback) {
            printEvent(protocol::RestoreMirrorChanged{source, ds.vendorNumber(source), owned, listDisplays(env)});
            return 2;
        }
    }
    const Json restoreMode = objectMember(record, "restoreMode");
    if (!(number(restoreMode, "width") != 0 && number(restoreMode, "height") != 0)) {
        printEvent(protocol::RestoreUnavailable{restoreMode});
        return 2;
    }
    // The source was vetted above, so passing it on lets restoreRecordedLayout accept the fallback
    // mirror as well as the owned one.
    bool repaired = restoreRecordedLayout(env, id, uuid, layout, source, restoreMode);
    Json actual = freshMode(env, id);
    bool verified = false;
    // Success needs the mode to match and the display to mirror nothing; the health file is
    // written only then.
    if (repaired && modeMatches(actual, restoreMode)) {
        auto fresh = freshLayout(env);
        const Json* entry = fresh ? entryForUUID(*fresh, uuid) : nullptr;
        if (entry && entryMirrorOf(*entry) == 0) {
            verified = true;
            healthFile(env).write(*fresh);
        }
    }
    if (verified) printEvent(protocol::Restored{{actual, restoreMode}});
    else printEvent(protocol::RestoreMismatch{{actual, restoreMode}});
    return verified ? 0 : 2;
}

// Computes the layout wanted once the virtual displays are gone, without changing any display.
// Each record works on the layout left by the one before it, so the effects of several resized
// displays add up. Records of absent displays are skipped, but one that disagrees with the live
// mirror spoils the whole plan.
std::optional<Json> shutdownPlan(WorkerEnvironment& env, const Json& current, const Json& records, platform::WallTime now) {
    if (!current.is_array() || current.empty() || !records.is_array() || records.empty()) return std::nullopt;
    Json layout = current;
    Json sources = Json::array();
    for (const Json& record : records) {
        const auto entry = layoutEntryFor(layout, text(record, "uuid"));
        if (!entry) continue;
        const Json restoreMode = objectMember(record, "restoreMode");
        const std::uint32_t owned = u32(record, "ownedVirtualID");
        const double width = number(restoreMode, "width"), height = number(restoreMode, "height");
        // With an owned id of 0, the equality demands that the display mirrors nothing.
        if (entry->mirrorOf != owned || !(width >= 1) || !(height >= 1)) return std::nullopt;
        const std::uint32_t id = entry->id;
        if (owned != 0)
            sources.push_back(Json{{"id", owned}, {"uuid", entry->mirrorUUID.value_or(std::string())}});
        auto resized = resizedLayout(layout, id, toU32(width), toU32(height));
        if (!resized) return std::nullopt;
        layout = annotateMirror(env, *resized, id, 0, restoreMode);
    }
    return Json{{"layout", layout}, {"sources", sources}, {"createdAt", platform::secondsOf(now)}};
}

int commandPrepareShutdown(WorkerEnvironment& env, const Arguments& args) {
    if (!scalingLock(env).take()) return 2;
    // args[2] is JSON text here, while commandFinalizeShutdown takes a file path. Text that does
    // not parse becomes null and gives no plan.
    Json records = platform::json::parse(args[2]).value_or(Json());
    Json current = freshLayout(env).value_or(Json::array());
    auto plan = shutdownPlan(env, current, records, env.wallReading());
    if (!plan) {
        printEvent(protocol::ShutdownPlanUnavailable{});
        return 2;
    }
    printJSONLine(*plan);
    return 0;
}

// Polls until every planned source is offline and the layout has matched the plan for one unbroken
// second. A mismatch or a source coming back restarts that second; a mismatch also triggers a
// repair if the plan can be rebound.
int commandFinalizeShutdown(WorkerEnvironment& env, const Arguments& args) {
    if (!scalingLock(env).take()) return 2;
    auto fail = [&env] {
        printEvent(protocol::ShutdownVerificationFailed{{freshLayout(env).value_or(Json::array())}});
        return 2;
    };
    auto plan = readJSONFile(args[2], JsonKind::Object);
    if (!plan) return fail();
    const double createdSeconds = number(*plan, "createdAt");
    const platform::WallTime createdAt{platform::Seconds(createdSeconds)};
    const platform::WallTime wall = env.wallReading();
    const Json layout = arrayMember(*plan, "layout");
    // Age must be under 180 seconds: 179 passes, 180 does not, nor does a creation time in the
    // future.
    if (!(createdSeconds > 0) || createdAt > wall || !(wall - createdAt < kShutdownPlanLife) || layout.empty()) return fail();
    const Json sources = arrayMember(*plan, "sources");

    const platform::HostTime deadline = env.hostReading() + platform::Seconds(8) * platform::kBuildSlowdown;  // children's real work
    std::optional<platform::HostTime> stableSince;  // none: not stable
    bool repaired = false;
    for (;;) {
        bool allGone = true;
        for (const Json& source : sources) {
            // No reply counts as still online, so an unanswered query delays success rather than
            // passing for it.
            auto reply = runSubTool(env, {"--mirror-links", std::to_string(u32(source, "id"))}, platform::Seconds(2));
            if (!reply || flag(*reply, "online")) allGone = false;
        }
        if (allGone) {
            Json current = freshLayout(env).value_or(Json::array());
            auto target = rebindLayout(env, entriesPresentIn(layout, current), current, true);
            if (target && sameLayout(*target, current)) {
                if (!stableSince) stableSince = env.hostReading();
                if (env.hostReading() - *stableSince >= kStableLayout) {
                    healthFile(env).write(current);
                    printEvent(protocol::ShutdownVerified{repaired, current});
                    return 0;
                }
            } else {
                stableSince.reset();
                // No target means a recorded mirror source is not online; the loop then waits
                // instead of failing.
                if (target) {
                    repaired = true;
                    if (!restoreTopology(env, *target, 0)) return fail();
                }
            }
        } else {
            stableSince.reset();
        }
        env.runFor(platform::Seconds(0.12));
        // Tested at the end, so a plan gets at least one full pass even if the children were slow.
        if (env.hostReading() > deadline) return fail();
    }
}

// Adds to a transaction that the caller has begun and must finish, and returns the first error,
// leaving later entries unprocessed.
std::int32_t applyLayoutOrigins(WorkerEnvironment& env, DisplayTransaction& transaction, const Json& layout,
                                std::uint32_t targetID, std::uint32_t targetSource) {
    auto& ds = env.displays();
    if (!layout.is_array()) return 0;
    for (const Json& item : layout) {
        const LayoutEntry entry = item.get<LayoutEntry>();  // an item that is no record names no display
        const std::uint32_t id = entry.id;
        if (!isDisplayOnline(env, id) || displayUUIDString(env, id) != entry.uuid) return kInvalidLayout;
        // The target is judged by the mirror it is about to have, the others by the one they have
        // now.
        const std::uint32_t source = id == targetID ? targetSource : ds.mirrorsDisplay(id);
        const bool scalingSource = source != 0 && ds.vendorNumber(source) == kScalingVendor;
        const std::int32_t x = coordinate(entry.x), y = coordinate(entry.y);
        // Another display's picture comes from its virtual source, so the recorded mode is set on
        // that source, not on the display. A record naming a different source is refused.
        if (id != targetID && scalingSource) {
            if (entry.mirrorOf != source) return kInvalidLayout;
            const Json& wanted = entry.mode;
            if (!modeMatches(freshMode(env, source), wanted)) {
                auto mode = bestModeFor(env, source, wanted);
                if (!mode) return kNoMatchingMode;
                if (std::int32_t error = transaction.setMode(source, *mode)) return error;
            }
        }
        // Skipped for a target about to mirror a source it does not mirror yet; its position then
        // goes only to the source below, if that is a scaling display.
        if (id != targetID || targetSource == 0 || ds.mirrorsDisplay(id) == targetSource) {
            if (std::int32_t error = transaction.setOrigin(id, x, y)) return error;
        }
        if (scalingSource) {
            if (std::int32_t error = transaction.setOrigin(source, x, y)) return error;
        }
    }
    return 0;
}

int commandNativeConfigure(WorkerEnvironment& env, const Arguments& args) {
    const std::uint32_t id = decimalArgument(args[2]);
    const std::string uuid = args[3];
    const std::uint32_t width = decimalArgument(args[4]);
    const std::uint32_t height = decimalArgument(args[5]);
    auto& ds = env.displays();
    if (!isDisplayOnline(env, id) || ds.isInMirrorSet(id) || displayUUIDString(env, id) != uuid) return 2;
    // A nonzero args[6] asks for scale 1; zero or absence gives 2.
    const int scale = args.size() >= 7 && protocol::leadingInteger(args[6]) != 0 ? 1 : 2;
    if (args.size() == 8) {
        char* end = nullptr;
        double cap = std::strtod(args[7].c_str(), &end);
        if (end == args[7].c_str() || *end != '\0' || (cap != 0 && cap != 60)) return 2;
        env.refreshCap = cap;
    }
    std::optional<Json> chosen;
    for (const Json& mode : scaleModes(env, id, scale))
        if (number(mode, "width") == width && number(mode, "height") == height) {
            chosen = mode;
            break;
        }
    if (!chosen) {
        printJSONLine(Json{{"error", "This size and rendering quality are not available as a native mode."}});
        return 2;
    }
    std::optional<platform::DisplayMode> displayMode;
    for (const auto& m : ds.allModes(id, true))
        if (m.modeID == integer(*chosen, "modeID")) displayMode = m;
    if (!displayMode) return 2;

    // Planned from the state before the change. If no plan can be made the mode is still set, just
    // without moving displays.
    auto planned = resizedLayout(listDisplays(env), id, width, height);
    DisplayTransaction transaction(ds);
    std::int32_t error = transaction.begin();
    if (error == 0) error = transaction.setMode(id, *displayMode);
    if (error == 0 && planned) error = applyLayoutOrigins(env, transaction, *planned, id, 0);
    error = transaction.finish(error);

    Json actual = freshMode(env, id);
    std::int32_t result = error;
    // Judged by a fresh reading, pixels included: even when the transaction reported success,
    // another mode gives kNoMatchingMode.
    if (number(actual, "width") != width || number(actual, "height") != height ||
        number(actual, "pixelsWide") != displayMode->pixelWidth || number(actual, "pixelsHigh") != displayMode->pixelHeight)
        result = kNoMatchingMode;
    printJSONLine(Json{{"error", result}, {"actual", actual}});
    return result == 0 ? 0 : 2;
}

}  // namespace brannock
