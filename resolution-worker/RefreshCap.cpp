/*
 * Lowers displays to 60 Hz or below and later puts their earlier modes back, changing the refresh
 * rate but never the resolution. Both commands share one path: startRefresh takes the lock and
 * reads the layout and journal, the command picks the records to act on, and RefreshRun::finish
 * applies them, checks the result, rolls back on failure, saves the journal and replies. The
 * journal holds the original modes; capping writes it before touching a display, and a successful
 * restore writes back only the records it has to retain.
 */
#include "resolution-worker/RefreshCap.h"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sys/stat.h>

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

bool isValidRefreshRecord(const Json& record) {
    if (!record.is_object() || !record.contains("uuid") || !record["uuid"].is_string()) return false;
    if (!isObjectMember(record, "originalMode") || !isObjectMember(record, "cappedMode")) return false;
    return sameResolution(record["originalMode"], record["cappedMode"]);
}

std::optional<Json> readRefreshJournal(const std::string& path) {
    if (path.empty()) return Json::array();
    struct stat st {};
    // lstat does not follow links, so a dangling link is not taken for a missing file. Errors
    // other than ENOENT go on to the read, since only a file known to be absent may count as
    // empty.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return Json::array();
    return readJSONFile(path, JsonKind::Array);
}

bool writeRefreshJournal(const Json& records, const std::string& path) {
    if (path.empty()) return true;
    return writeFileAtomically(path, compactText(records), true);
}

std::optional<Json> cappedModeFor(const Json& physicalMode, const Json& modes, double hz) {
    const double rate = number(physicalMode, "refreshRate");
    // A rate of 0 is not taken as within the cap, so such a display goes through the search.
    if (rate > 0 && rate <= hz) return physicalMode;
    std::optional<Json> best;
    for (const Json& mode : modes) {
        if (!flag(mode, "usable") || !sameResolution(physicalMode, mode)) continue;
        const double r = number(mode, "refreshRate");
        if (!(r > 0 && r <= hz)) continue;
        // With rates 120, 60 and 59.94 and a cap of 60 this ends on 60; the strict comparison
        // keeps the first of equal modes.
        if (!best || r > number(*best, "refreshRate")) best = mode;
    }
    return best;
}

Json mergeRefreshRecords(const Json& journal, const Json& newRecords) {
    Json merged = journal.is_array() ? journal : Json::array();
    for (const Json& record : newRecords) {
        bool replaced = false;
        // No early exit, so every duplicate of the display is overwritten. Records of displays
        // absent from newRecords stay, which keeps the originals of those that are offline.
        for (Json& existing : merged) {
            if (text(existing, "uuid") == text(record, "uuid")) {
                existing = record;
                replaced = true;
            }
        }
        if (!replaced) merged.push_back(record);
    }
    return merged;
}

namespace {

const char* kCapKey = "cappedMode";
const char* kOriginalKey = "originalMode";

// Puts each record's mode under `key` into one transaction; the first failure stops the loop and
// is handed to finish. With no records it succeeds without opening a transaction.
std::int32_t applyRefreshModes(WorkerEnvironment& env, const Json& records, const char* key) {
    if (records.empty()) return 0;
    auto& ds = env.displays();
    DisplayTransaction transaction(ds);
    std::int32_t error = transaction.begin();
    for (const Json& record : records) {
        if (error != 0) break;
        const std::uint32_t id = u32(record, "id");
        const Json wanted = objectMember(record, key);
        const Json current = currentModeRecord(env, id);
        // The ids come from an earlier reading, so the display is identified again by UUID. Its
        // resolution must equal the wanted one, and where expectedMode is present the display must
        // still run it, so a change made meanwhile is not overwritten.
        if (!isDisplayOnline(env, id) || displayUUIDString(env, id) != text(record, "uuid") || ds.isInMirrorSet(id) ||
            !sameResolution(current, wanted) ||
            (isObjectMember(record, "expectedMode") && !modeMatches(current, record["expectedMode"]))) {
            error = kNoMatchingMode;
            break;
        }
        auto mode = bestModeFor(env, id, wanted);
        if (!mode) {
            error = kNoMatchingMode;
            break;
        }
        error = transaction.setMode(id, *mode);
        if (error == 0)
            error = transaction.setOrigin(id, static_cast<std::int32_t>(entryIntX(record)),
                                          static_cast<std::int32_t>(entryIntY(record)));
    }
    return transaction.finish(error);
}

// Every display of `before` must still be there with the same position and mirror source. Those
// with a record must run the mode under `key`, the others their old mode; with no records it thus
// checks that nothing changed, which is how a rollback is confirmed.
bool verifyRefresh(const Json& before, const Json& after, const Json& records, const char* key) {
    if (!before.is_array() || !after.is_array() || before.empty() || before.size() != after.size()) return false;
    for (const Json& item : before) {
        const LayoutEntry entry = item.get<LayoutEntry>();
        const auto now = layoutEntryFor(after, entry.uuid);
        if (!now) return false;
        const Json* record = entryForUUID(records, entry.uuid);
        const Json wanted = record ? objectMember(*record, key) : entry.physicalMode;
        if (!modeMatches(now->physicalMode, wanted)) return false;
        if (now->mirrorOf != entry.mirrorOf || now->x != entry.x || now->y != entry.y) return false;
    }
    return true;
}

bool validJournal(const std::optional<Json>& journal) {
    if (!journal) return false;
    for (const Json& record : *journal)
        if (!isValidRefreshRecord(record)) return false;
    return true;
}

// State of one command run. Once startRefresh has succeeded, the command must end through finish
// or fail, because these release the lock.
struct RefreshRun {
    WorkerEnvironment& env;
    std::string journalPath;
    bool capping = false;
    Json before;
    Json journal;       // as read
    Json skips = Json::array();

    int finish(Json records, Json journalToWrite) {
        const char* key = capping ? kCapKey : kOriginalKey;
        const char* rollbackKey = capping ? kOriginalKey : kCapKey;
        bool verified = applyRefreshModes(env, records, key) == 0;
        Json after = freshLayout(env).value_or(Json::array());
        verified = verified && verifyRefresh(before, after, records, key);
        bool rolledBack = false;
        if (!verified && !records.empty()) {
            Json rollback = records;
            // Rolls back to the mode seen in `before`, not to the journal's original, which may be
            // older. expectedMode goes because a partial change may have left the display in
            // another mode.
            for (Json& record : rollback) {
                record.erase("expectedMode");
                const Json* was = entryForUUID(before, text(record, "uuid"));
                record[rollbackKey] = was ? objectMember(*was, "physicalMode") : Json::object();
            }
            if (applyRefreshModes(env, rollback, rollbackKey) == 0)
                rolledBack = verifyRefresh(before, freshLayout(env).value_or(Json::array()), Json::array(), key);
            after = freshLayout(env).value_or(Json::array());
        }
        // A failed restore returns its records to the journal for another try. A failed cap goes
        // back to the journal as read only if the rollback was verified; otherwise the merged one
        // stays, since displays may still be capped and need their originals.
        if (!verified && !capping)
            for (const Json& record : records) journalToWrite.push_back(record);
        if (!verified && capping && rolledBack) journalToWrite = journal;
        const bool saved = writeRefreshJournal(journalToWrite, journalPath);
        const protocol::RefreshOutcome outcome{verified ? 0 : 1, records,          before, after, skips,
                                               rolledBack,       journalToWrite, saved};
        if (!verified) printEvent(protocol::RefreshFailed{outcome});
        else if (capping) printEvent(protocol::RefreshCapped{outcome});
        else printEvent(protocol::RefreshRestored{outcome});
        scalingLock(env).release();
        return verified && saved ? 0 : 2;
    }

    int fail(const char* message) {
        printJSONLine(Json{{"error", message}});
        scalingLock(env).release();
        return 2;
    }

    void skip(const std::string& uuid, const char* reason) { skips.push_back(Json{{"uuid", uuid}, {"reason", reason}}); }
};

// The common start; nullopt-free: returns false after replying.
bool startRefresh(RefreshRun& run, int& status) {
    // Replies directly instead of through fail, which would release a lock that was not taken.
    if (!scalingLock(run.env).take()) {
        printJSONLine(Json{{"error", "Could not lock display configuration."}});
        status = 2;
        return false;
    }
    run.before = freshLayout(run.env).value_or(Json::array());
    if (run.before.empty()) {
        status = run.fail("Display inventory unavailable; refresh journal retained.");
        return false;
    }
    auto journal = readRefreshJournal(run.journalPath);
    // Stopping here leaves the damaged file as it is, rather than replacing it with a journal that
    // lacks its originals.
    if (!validJournal(journal)) {
        status = run.fail("Refresh journal is unreadable or invalid.");
        return false;
    }
    run.journal = *journal;
    return true;
}

}  // namespace

int commandRefreshCap(WorkerEnvironment& env, const Arguments& args) {
    RefreshRun run{env, args.size() == 4 ? args[3] : std::string(), true, Json::array(), Json::array()};
    int status = 2;
    if (!startRefresh(run, status)) return status;
    char* end = nullptr;
    const double hz = std::strtod(args[2].c_str(), &end);
    // "60" and "60.0" pass; "60Hz" leaves text after the number and an empty argument yields no
    // number, so both fail.
    if (end == args[2].c_str() || *end != '\0' || hz != 60) return run.fail("Only a 60 Hz refresh cap is supported.");

    auto& ds = env.displays();
    Json newRecords = Json::array();
    for (const Json& display : run.before) {
        const std::uint32_t id = entryID(display);
        const std::string uuid = entryUUID(display);
        const std::uint32_t vendor = u32(display, "vendor");
        if (vendor == kScalingVendor || flag(display, "mirrored") || entryMirrorOf(display) != 0) {
            run.skip(uuid, "Virtual or mirrored source is outside refresh-cap ownership.");
            continue;
        }
        const Json physical = objectMember(display, "physicalMode");
        const double rate = number(physical, "refreshRate");
        if (rate > 0 && rate <= hz) {
            run.skip(uuid, "Already at or below 60 Hz.");
            continue;
        }
        auto capped = cappedModeFor(physical, modeRecordsWithUsable(env, id), hz);
        if (!capped) {
            run.skip(uuid, "No usable same-resolution/backing mode at or below 60 Hz.");
            continue;
        }
        Json cappedMode = *capped;
        cappedMode.erase("usable");
        const std::uint32_t serial = ds.serialNumber(id);
        Json original = physical;
        // Keeps the original of an earlier cap when vendor, serial and resolution still agree. If
        // 120 was capped to 60 and the display later runs at 100, capping again still records 120.
        if (const Json* old = entryForUUID(run.journal, uuid);
            old && sameResolution(objectMember(*old, kCapKey), physical) && u32(*old, "vendor") == vendor &&
            u32(*old, "serial") == serial)
            original = objectMember(*old, kOriginalKey);
        newRecords.push_back(Json{{"id", id},
                                  {"uuid", uuid},
                                  {"vendor", vendor},
                                  {"serial", serial},
                                  {"originalMode", original},
                                  {"cappedMode", cappedMode},
                                  {"expectedMode", physical},
                                  {"x", number(display, "x")},
                                  {"y", number(display, "y")}});
    }
    Json journal = mergeRefreshRecords(run.journal, newRecords);
    // Saved before any mode changes, so with a journal path the originals are on disk even if the
    // worker dies halfway.
    if (!writeRefreshJournal(journal, run.journalPath))
        return run.fail("Could not persist refresh originals before applying the cap.");
    return run.finish(newRecords, journal);
}

int commandRestoreRefresh(WorkerEnvironment& env, const Arguments& args) {
    // Text starting with '[' is the list itself, anything else a journal path. For inline text the
    // path stays empty, so no journal is read or written.
    const bool inlineText = !args[2].empty() && args[2][0] == '[';
    RefreshRun run{env, inlineText ? std::string() : args[2], false, Json::array(), Json::array()};
    int status = 2;
    if (!startRefresh(run, status)) return status;
    Json records = run.journal;
    if (inlineText) {
        records = platform::json::parse(args[2]).value_or(Json());
        if (!records.is_array()) return run.fail("Expected a refresh descriptor array.");
    }
    // Journal records were already checked in startRefresh; this catches inline ones.
    for (const Json& record : records)
        if (!isValidRefreshRecord(record)) return run.fail("Invalid refresh restore descriptor.");

    auto& ds = env.displays();
    Json journal = Json::array();
    Json acting = Json::array();
    std::set<std::string> handled;
    for (const Json& record : records) {
        const std::string uuid = text(record, "uuid");
        if (!handled.insert(uuid).second) continue;
        const auto current = layoutEntryFor(run.before, uuid);
        if (!current) {
            journal.push_back(record);
            run.skip(uuid, "Display offline; restore retained.");
            continue;
        }
        // A mirror of a scaling display is treated as passing, so the record is kept for a later
        // run.
        if (current->mirrorOf != 0 && current->mirrorVendor == kScalingVendor) {
            journal.push_back(record);
            run.skip(uuid, "Owned mirror is still settling; restore retained.");
            continue;
        }
        const std::uint32_t id = current->id;
        // Unlike the two cases above, a record that no longer fits is not carried into the new
        // journal: the display was replaced, mirrored or switched to another mode, and its
        // original is given up.
        if (current->vendor != u32(record, "vendor") || ds.serialNumber(id) != u32(record, "serial") ||
            current->mirrored || current->mirrorOf != 0 || !modeMatches(current->physicalMode, record[kCapKey])) {
            run.skip(uuid, "Display identity, mirror or capped mode changed.");
            continue;
        }
        // The id and position come from the live layout, because those in the record date from
        // capping time.
        Json copy = record;
        copy["id"] = id;
        copy["expectedMode"] = current->physicalMode;
        copy["x"] = current->x;
        copy["y"] = current->y;
        acting.push_back(copy);
    }
    return run.finish(acting, journal);
}

}  // namespace brannock
