/*
 * Brings mirrors, modes and origins to a wanted layout and confirms the result through fresh child
 * readings. restoreTopology compares first, then has children run commandTopologyPhase, once to
 * detach where needed and once to apply, and looks again, for up to three rounds. applyArrangement
 * moves origins only; commandArrange uses it for the wanted positions and for the way back. The
 * arrange, separate and repair commands stop with 2 unless they get the scaling lock, while the
 * phase command takes none because it runs as a child. resizeViaTopology leaves the change itself
 * to a callback and judges its reply.
 */
#include "resolution-worker/Topology.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/core/BuildSlowdown.h"
#include "resolution-worker/DisplayTransaction.h"
#include "resolution-worker/Inventory.h"
#include "resolution-worker/LayoutEntry.h"
#include "resolution-worker/LayoutGeometry.h"
#include "resolution-worker/ModeRules.h"
#include "resolution-worker/ScalingLock.h"
#include "resolution-worker/SubToolRunner.h"
#include "resolution-worker/WorkerCommands.h"
#include "resolution-worker/WorkerFiles.h"

namespace brannock {

namespace {

// Between two looks at the layout while it settles.
constexpr platform::Seconds kPollSpacing{0.06};

// The clamp comes before the cast because converting an out-of-range double to an integer is
// undefined. 3e9 gives 2147483647, -10.7 is cut to -10, and NaN or infinity gives 0.
std::int32_t toCoordinate(double value) {
    if (!std::isfinite(value)) return 0;
    return static_cast<std::int32_t>(std::clamp(value, -2147483648.0, 2147483647.0));
}

// Differing modes or origins alone need no detach, since the apply phase sets those. A changed set
// of displays does, and so does a current mirror of a kScalingVendor display whose geometry is
// inconsistent.
bool needsDetach(const Json& wanted, const Json& current) {
    if (!sameDisplaySet(wanted, current)) return true;
    for (const LayoutEntry& entry : decodeLayout(current))
        if (entry.mirrorOf != 0 && entry.mirrorVendor == kScalingVendor && !mirrorGeometryConsistent(entry))
            return true;
    return false;
}

Json repairResult(const Json& after, Json repaired) { return Json{{"after", after}, {"repaired", repaired}}; }

// Polls until `done` holds or `limit` passes; false on time-out.
bool pollLayout(WorkerEnvironment& env, platform::Seconds limit, const std::function<bool(const Json&)>& done, Json& last) {
    const platform::HostTime deadline = env.hostReading() + limit;
    for (;;) {
        // A failed listing counts as an empty layout, so polling goes on instead of giving up.
        last = freshLayout(env).value_or(Json::array());
        if (done(last)) return true;
        // Tested after the look, so at least one look is taken even with no time left, and `last`
        // holds the final reading on time-out too.
        if (env.hostReading() >= deadline) return false;
        env.runFor(kPollSpacing);
    }
}

}  // namespace

// Gives the layout seen and how it was reached: "repaired" is 0 when the first look already
// matched, 1 when a later round opened with a match, and true when a look after an apply matched
// or the final look did. None means an empty request, a failed detach or a layout that was never
// confirmed.
std::optional<Json> restoreTopology(WorkerEnvironment& env, const Json& wanted, std::uint32_t extraID) {
    if (!wanted.is_array() || wanted.empty()) return std::nullopt;
    const std::string text = compactText(wanted);
    const platform::HostTime deadline = env.hostReading() + platform::Seconds(10) * platform::kBuildSlowdown;  // children's real work
    for (int round = 0; round < 3 && env.hostReading() < deadline; ++round) {
        Json current = freshLayout(env).value_or(Json::array());
        if (sameLayout(wanted, current)) return repairResult(current, round == 0 ? Json(0) : Json(1));
        if (env.hostReading() >= deadline) break;
        if (needsDetach(wanted, current)) {
            // A failed detach ends the whole restoration, because applying over the old mirrors is
            // not attempted. A failed apply only leads to the next round.
            if (!runSubTool(env, {"--topology-phase", "detach", text}, platform::Seconds(4))) {
                printErrorEvent(protocol::TopologyDetachFailed{{wanted, freshLayout(env).value_or(Json::array())}});
                return std::nullopt;
            }
        }
        if (env.hostReading() >= deadline) break;
        std::vector<std::string> apply{"--topology-phase", "apply", text};
        // Appended only when set: the phase command recognises the extra display by its fifth
        // argument.
        if (extraID != 0) apply.push_back(std::to_string(extraID));
        if (runSubTool(env, apply, platform::Seconds(4))) {
            // Each apply gets up to 1.2 seconds to show, but never beyond the overall deadline:
            // with 0.5 seconds left, the wait is 0.5.
            const platform::HostTime until = std::min(deadline, env.hostReading() + platform::Seconds(1.2));
            for (;;) {
                Json seen = freshLayout(env).value_or(Json::array());
                if (sameLayout(wanted, seen)) return repairResult(seen, true);
                if (env.hostReading() >= until) break;
                env.runFor(kPollSpacing);
            }
        }
    }
    // One more look catches a change that appeared after the last poll, or after the loop ended on
    // its deadline.
    Json last = freshLayout(env).value_or(Json::array());
    if (sameLayout(wanted, last)) return repairResult(last, true);
    printErrorEvent(protocol::TopologyVerificationFailed{{wanted, last}});
    return std::nullopt;
}

// Runs one phase in one transaction. "detach" only breaks mirrors that stand in the way; any other
// word applies mirrors, modes and origins.
int commandTopologyPhase(WorkerEnvironment& env, const Arguments& args) {
    const bool detach = args[2] == "detach";
    Json wanted = platform::json::parse(args[3]).value_or(Json());
    std::uint32_t extra = args.size() == 5 ? decimalArgument(args[4]) : 0;
    auto& ds = env.displays();
    auto reply = [](std::int32_t error) {
        printJSONLine(Json{{"error", error}});
        return error == 0 ? 0 : 2;
    };
    if (!isValidLayout(wanted, env.queries())) return reply(kInvalidLayout);
    // Only the detach phase compares against the present layout, so the apply phase skips the
    // reading.
    Json layoutNow = detach ? listDisplays(env) : Json::array();
    DisplayTransaction transaction(ds);
    if (std::int32_t error = transaction.begin()) return reply(error);
    bool changed = false;
    std::int32_t error = 0;

    // The extra display is one outside the wanted layout that gets parked at its right edge. It
    // must be online, of kScalingVendor, mirroring nothing and absent from the layout both as an
    // entry and as a mirror source; otherwise the whole phase is cancelled.
    if (!detach && extra != 0) {
        bool listed = false;
        for (const Json& entry : wanted)
            if (entryID(entry) == extra || entryMirrorOf(entry) == extra) listed = true;
        auto mode = ds.currentMode(extra);
        std::optional<platform::Rect> slot;
        if (isDisplayOnline(env, extra) && ds.vendorNumber(extra) == kScalingVendor && ds.mirrorsDisplay(extra) == 0 &&
            !listed && mode)
            slot = rightEdgeSlot(wanted, mode->width, mode->height);
        if (!slot) {
            transaction.cancel();
            return reply(kInvalidLayout);
        }
        Json at{{"x", slot->minX()}, {"y", slot->minY()}};
        // A display already in its slot is left alone, so `changed` stays false if nothing else
        // needs work.
        if (!originMatches(extra, at, env.queries())) {
            error = transaction.setOrigin(extra, toCoordinate(slot->minX()), toCoordinate(slot->minY()));
            changed = true;
        }
    }

    // Several entries can share one mirror source, whose mode and origin are then set once, by the
    // first of them. If 3 and 4 both mirror 9, display 9 is set up while handling 3 and skipped
    // for 4.
    std::set<std::uint32_t> handled;
    for (const LayoutEntry& entry : decodeLayout(wanted)) {  // records only, as checked above
        if (error != 0) break;
        const std::uint32_t E = entry.id;
        const std::uint32_t S = entry.mirrorOf;
        const std::uint32_t A = ds.mirrorsDisplay(E);
        const std::int32_t x = toCoordinate(entry.x), y = toCoordinate(entry.y);
        if (detach) {
            bool broken = false;
            if (auto now = layoutEntryFor(layoutNow, entry.uuid); now && mirrorGeometryBroken(entry, *now)) {
                broken = true;
                auto bounds = ds.bounds(E);
                printErrorEvent(protocol::MirrorGeometryRepair{entry.uuid, S, entry.mode, now->physicalMode,
                                                               Json::array({bounds.size.width, bounds.size.height})});
            }
            // A mirror that already has the wanted source is kept unless its geometry is broken.
            // If E mirrors 7 but should mirror 9 or nothing, it is released here.
            if (A != 0 && (A != S || broken)) {
                error = transaction.setMirror(E, 0);
                changed = true;
            }
            // The wanted source must show its own picture, so it is released if it mirrors
            // something itself.
            if (error == 0 && S != 0 && ds.mirrorsDisplay(S) != 0) {
                error = transaction.setMirror(S, 0);
                changed = true;
            }
            continue;
        }
        bool mirrorChanged = false;
        // Also covers a wanted source of 0, which releases E.
        if (A != S) {
            error = transaction.setMirror(E, S);
            mirrorChanged = changed = true;
            if (error != 0) break;
        }
        // The display whose mode and origin count: the source for a mirroring entry, the entry's
        // own display otherwise.
        const std::uint32_t D = S != 0 ? S : E;
        if (handled.insert(D).second) {
            const Json& wantedMode = entry.mode;
            auto mode = bestModeFor(env, D, wantedMode);
            // Looked up before the comparison, so a wanted mode with no match fails the phase even
            // if the current mode record would have agreed.
            if (!mode) {
                error = kNoMatchingMode;
                break;
            }
            if (!modeMatches(currentModeRecord(env, D), wantedMode)) {
                error = transaction.setMode(D, *mode);
                changed = true;
                if (error != 0) break;
            }
            // After a mirror change the origin is set without relying on a match, because the
            // comparison would use a position read before the commit.
            if (mirrorChanged || !originMatches(D, entry, env.queries())) {
                error = transaction.setOrigin(D, x, y);
                changed = true;
                if (error != 0) break;
            }
        }
        // A sink that was already mirroring the right source gets its own origin checked as well;
        // a newly attached one does not.
        if (S != 0 && A == S && !originMatches(E, entry, env.queries())) {
            error = transaction.setOrigin(E, x, y);
            changed = true;
        }
    }
    // With nothing to change, the transaction is cancelled and the reply is still error 0, so an
    // already correct layout counts as success.
    if (error == 0 && changed) error = transaction.complete();
    else transaction.cancel();
    return reply(error);
}

std::int32_t applyArrangement(WorkerEnvironment& env, const Json& layout) {
    if (!isValidLayout(layout, env.queries())) return kInvalidLayout;
    DisplayTransaction transaction(env.displays());
    std::int32_t error = transaction.begin();
    if (error != 0) return error;
    std::map<std::uint32_t, std::pair<std::int32_t, std::int32_t>> positions;
    for (const LayoutEntry& entry : decodeLayout(layout)) {  // records only, as checked above
        const std::uint32_t id = entry.id;
        const std::uint32_t D = entry.mirrorOf != 0 ? entry.mirrorOf : id;
        const std::int32_t x = toCoordinate(entry.x), y = toCoordinate(entry.y);
        // All entries of one mirror set must name the same position. If 3 mirrors 9 at (0, 0) and
        // 4 mirrors 9 at (100, 0), the second entry stops the work with kMirrorSetPositions.
        auto [it, inserted] = positions.emplace(D, std::make_pair(x, y));
        if (!inserted && it->second != std::make_pair(x, y)) {
            error = kMirrorSetPositions;
            break;
        }
        error = transaction.setOrigin(D, x, y);
        // The sink is given the same position as its source.
        if (error == 0 && id != D) error = transaction.setOrigin(id, x, y);
        if (error != 0) break;
    }
    return transaction.finish(error);
}

int commandArrange(WorkerEnvironment& env, const Arguments& args) {
    if (!scalingLock(env).take()) return 2;
    auto rejected = [] {
        printEvent(protocol::ArrangementRejected{{"Displays changed during the drag. Refresh and try again."}});
        return 2;
    };
    auto request = readJSONFile(args[2], JsonKind::Object);
    if (!request || !isArrayMember(*request, "before") || !isArrayMember(*request, "desired")) return rejected();
    const Json before = (*request)["before"];
    const Json desired = (*request)["desired"];
    Json current = freshLayout(env).value_or(Json::array());
    // "before" must still describe the screens as they are now; a request made on an outdated
    // layout is rejected before anything moves.
    bool valid = sameDisplaySet(before, desired) && sameDisplaySet(before, current) && sameLayout(before, current) &&
                 isValidLayout(desired, env.queries());
    const std::uint32_t mainID = env.displays().mainDisplayID();
    for (const Json& entry : desired) {
        if (!valid) break;
        double x = number(entry, "x"), y = number(entry, "y");
        // Whole numbers up to and including 100000 in magnitude pass; 12.5 and 100001 do not.
        if (!hasNumber(entry, "x") || !hasNumber(entry, "y") || !std::isfinite(x) || !std::isfinite(y) ||
            std::fabs(x) > 100000 || std::fabs(y) > 100000 || x != std::trunc(x) || y != std::trunc(y))
            valid = false;
        std::uint32_t picture = entryMirrorOf(entry) != 0 ? entryMirrorOf(entry) : entryID(entry);
        // The main display, or the entry that mirrors it, has to stay at (0, 0).
        if (picture == mainID && (x != 0 || y != 0)) valid = false;
    }
    if (!valid) return rejected();

    const std::int32_t error = applyArrangement(env, desired);
    Json last = Json::array();
    bool arranged = false;
    if (error == 0) {
        arranged = pollLayout(env, platform::Seconds(3), [&](const Json& seen) { return sameLayout(desired, seen); }, last);
    } else {
        last = freshLayout(env).value_or(Json::array());
    }
    if (arranged) {
        // Written only once a fresh reading has confirmed the layout, so a failed attempt leaves
        // the file alone.
        healthFile(env).write(last);
        printEvent(protocol::Arranged{{last}});
        return 0;
    }
    // Copied now because the roll-back poll below overwrites `last`, and the event reports both
    // states.
    Json attempted = last;
    bool restored = false;
    // Going back makes sense only while the same displays are present. The call's own error is
    // dropped, since the poll decides whether the old layout returned.
    if (sameDisplaySet(before, last)) {
        (void)applyArrangement(env, before);
        restored = pollLayout(env, platform::Seconds(2), [&](const Json& seen) { return sameLayout(before, seen); }, last);
    }
    // The error can be 0 here: the transaction went through, but the layout did not show within 3
    // seconds.
    printEvent(protocol::ArrangementFailed{error, attempted, restored, last});
    return 2;
}

int commandSeparate(WorkerEnvironment& env, const Arguments& args) {
    if (!scalingLock(env).take()) return 2;
    auto& ds = env.displays();
    DisplayTransaction transaction(ds);
    std::int32_t error = transaction.begin();
    if (error == 0) {
        std::uint32_t builtIn = 0;
        for (std::size_t i = 2; i < args.size() && error == 0; ++i) {
            std::uint32_t id = decimalArgument(args[i]);
            // Displays that are offline or mirror nothing are passed over without an error.
            if (!isDisplayOnline(env, id) || ds.mirrorsDisplay(id) == 0) continue;
            error = transaction.setMirror(id, 0);
            if (ds.isBuiltin(id)) builtIn = id;
        }
        // Only a built-in display released in this run is moved to the origin; one that mirrored
        // nothing keeps its place.
        if (error == 0 && builtIn != 0) error = transaction.setOrigin(builtIn, 0, 0);
        error = transaction.finish(error);
    }
    printEvent(protocol::Separated{error, freshLayout(env).value_or(Json::array())});
    return error == 0 ? 0 : 2;
}

int commandRepairTopology(WorkerEnvironment& env, const Arguments& args) {
    if (!scalingLock(env).take()) return 2;
    auto layout = readJSONFile(args[2], JsonKind::Array);
    if (!layout) {
        printJSONLine(Json{{"error", "Invalid display graph request"}});
        return 2;
    }
    // The 0 means that no extra display is parked beside the layout.
    auto result = restoreTopology(env, *layout, 0);
    if (!result) {
        printJSONLine(Json{{"error", "Display graph restoration failed"}});
        return 2;
    }
    printJSONLine(*result);
    return 0;
}

std::optional<Json> resizeViaTopology(WorkerEnvironment& env, const Json& layout, const std::string& uuid,
                                      std::uint32_t physicalID, std::uint32_t virtualID,
                                      const std::string& virtualUUID, const Json& wantedMode,
                                      const ResizePlanner& planner) {
    (void)env;
    const std::vector<LayoutEntry> entries = decodeLayout(layout);
    auto found = std::find_if(entries.begin(), entries.end(), [&](const LayoutEntry& e) { return e.uuid == uuid; });
    if (found == entries.end() || found->id != physicalID || virtualID == 0 || virtualUUID.empty()) return std::nullopt;
    const LayoutEntry& entry = *found;
    // The display may be unmirrored or mirror exactly this virtual display, matched by both ID and
    // UUID; any other source ends the attempt.
    const std::uint32_t copies = entry.mirrorOf;
    if (copies != 0 && (copies != virtualID || entry.mirrorUUID.value_or(std::string()) != virtualUUID))
        return std::nullopt;
    // Another display mirroring the same virtual one would be affected by the resize too, so that
    // case is declined.
    for (auto other = entries.begin(); other != entries.end(); ++other)
        if (other != found && other->mirrorOf == virtualID) return std::nullopt;
    // An existing mirror is accepted only if it already has the wanted mode and sound geometry, in
    // line with commandConfigure, which refuses to change a mode under a mirror.
    if (copies != 0 && (!modeMatches(entry.mode, wantedMode) || !mirrorGeometryConsistent(entry))) return std::nullopt;
    const double width = number(wantedMode, "width"), height = number(wantedMode, "height");
    if (width < 320 || height < 240) return std::nullopt;
    auto planned = resizedLayout(layout, physicalID, toU32(width), toU32(height));
    if (!planned || planned->empty()) return std::nullopt;
    // The planner gets the plan without the mirror members; this copy adds them, because the
    // finished layout should show the display mirroring the virtual one.
    Json expected = *planned;
    for (Json& e : expected) {
        if (entryUUID(e) != uuid) continue;
        e["mode"] = wantedMode;
        e["mirrorOf"] = virtualID;
        e["mirrorUUID"] = virtualUUID;
        e["mirrorVendor"] = kScalingVendor;
    }
    auto reply = planner(*planned);
    if (!reply) return std::nullopt;
    // A reply alone is no success: both the mode in use and the layout it reports must agree with
    // what was expected.
    if (!modeMatches(objectMember(*reply, "actual"), wantedMode) || !sameLayout(expected, arrayMember(*reply, "after")))
        return std::nullopt;
    return reply;
}

}  // namespace brannock
