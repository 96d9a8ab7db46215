/*
 * Finds signs that another application drives displays configured here and turns them into at most
 * one pending notice. update reads that application's preferences, matches its virtual screens to
 * the online displays and compares their associated displays with the configured keys.
 * noteMirroringMismatch works from a reported mismatch instead and can name no owner. Both ask the
 * evidence record first, so a lasting conflict is not reported at every check, and
 * takePendingNotice hands the result out.
 */
#include "Vistrel/foundation/DisplayConflictMonitor.h"
#include "platform/core/Json.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/core/Uuid.h"
#include "platform/core/Duration.h"
#include "platform/display/DisplayReadings.h"
#include "platform/display/DisplayServices.h"

namespace vistrel {

namespace {

using platform::plist::Value;

using platform::Seconds;

constexpr Seconds kEvidenceWindow{10};  // samples older than this no longer count
constexpr Seconds kQuietGap{30};        // a longer silence starts the evidence again
constexpr Seconds kSettling{5};         // after a display change nothing is judged
constexpr Seconds kOwnersInterval{2};
// Bounds the work per check, since each tag costs several preference lookups.
constexpr std::size_t kMaxTags = 64;

// The cast to unsigned char is needed because toupper is undefined for negative char values.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool equalIgnoringCase(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

// An integer stored by another application: integers, or reals holding a
// whole number in range. Anything else is no value.
std::optional<std::int64_t> integerValue(const Value& value) {
    if (auto i = value.asInteger()) return i;
    if (value.is(Value::Type::Real)) {
        double d = *value.asNumber();
        // The bounds lie just inside the 64-bit range, so the cast cannot overflow: 3.0 gives 3,
        // while 3.5, 1e19 and NaN give no value.
        if (std::isfinite(d) && d == std::floor(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> uint32Value(const Value& value) {
    auto i = integerValue(value);
    // Out-of-range numbers are refused rather than wrapped: -1 and 4294967296 both give no value.
    if (!i || *i < 0 || *i > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*i);
}

// A list of dictionaries: stored as such, or as JSON text of one; else empty.
std::vector<platform::plist::Dictionary> dictionaryList(const std::optional<Value>& stored) {
    std::optional<Value> list = stored;
    if (list && list->asString()) {
        auto parsed = platform::json::parse(*list->asString());
        if (!parsed) return {};
        auto converted = platform::plist::fromJson(*parsed);
        if (!converted) return {};
        list = converted.value();
    }
    if (!list || !list->asArray()) return {};
    std::vector<platform::plist::Dictionary> result;
    for (const Value& element : *list->asArray()) {
        const platform::plist::Dictionary* dictionary = element.asDictionary();
        // One element of another type discards the whole list, not just that element.
        if (!dictionary) return {};
        result.push_back(*dictionary);
    }
    return result;
}

std::optional<std::uint32_t> jsonUInt32(const platform::json::Json& object, const char* key) {
    return platform::json::getUInt32(object, key);
}

}  // namespace

// Returns true on the call that brings the samples within the window up to the threshold, then
// false until a quiet gap resets the key. With threshold 3 and calls at 0, 4 and 8 seconds, the
// third returns true; a call at 12 drops the sample from 0, still counts three, and returns false
// because the key is already reported. Clearing removes the samples but not the reported mark.
bool DisplayConflictEvidence::record(const std::string& key, platform::Uptime now, int threshold, bool clear) {
    if (clear) {
        samples.erase(key);
        return false;
    }
    // Must run before lastSeen is overwritten below, or the gap would always be zero. A gap of
    // exactly 30 seconds does not reset.
    if (auto seen = lastSeen.find(key); seen != lastSeen.end() && now - seen->second > kQuietGap) {
        samples.erase(key);
        reported.erase(key);
    }
    lastSeen[key] = now;
    std::vector<platform::Uptime> kept;
    for (platform::Uptime sample : samples[key]) {
        if (now - sample <= kEvidenceWindow) kept.push_back(sample);
    }
    // Calls with the same clock reading count as one sample.
    if (kept.empty() || kept.back() != now) kept.push_back(now);
    const std::size_t count = kept.size();
    samples[key] = std::move(kept);
    if (static_cast<long long>(count) < threshold || reported.count(key)) return false;
    reported.insert(key);
    return true;
}

DisplayConflictMonitor::DisplayConflictMonitor(platform::System& system, std::string identifier)
    : outsideApplicationIdentifier(std::move(identifier)), system_(system) {}

void DisplayConflictMonitor::logConflict(const std::string& setting, const std::string& displayKey,
                                         const std::string& owner, bool configuredOverlap) {
    appLog("display control conflict setting=" + setting + " display=" + displayKey + " owner=" + owner +
           " configuredOverlap=" + (configuredOverlap ? "true" : "false"));
}

void DisplayConflictMonitor::holdSettling(platform::Uptime now) {
    platform::assertMainThread(system_.mainRunLoop());
    // The maximum keeps an earlier reading from shortening a hold already set.
    settlingUntil = std::max(settlingUntil, now + kSettling);
}

void DisplayConflictMonitor::update(const std::set<std::string>& configuredKeys, bool displaysChanged,
                                    platform::Uptime now) {
    platform::assertMainThread(system_.mainRunLoop());
    // Comes before the interval test, so a display change extends the hold even when the owners
    // are not read this time.
    if (displaysChanged) holdSettling(now);
    if (now < nextOwnersCheck) return;
    // Set before anything can fail, so a failed read also waits the full interval before the next
    // try.
    nextOwnersCheck = now + kOwnersInterval;

    auto* services = system_.find<platform::DisplayServices>();
    if (!services) return;
    std::vector<DisplayConflictOwners::Source> sources;
    {
        // Three facts of every display: from one reading.
        const auto reading = platform::holdOneReading(system_.find<platform::DisplayReadings>());
        auto online = services->onlineDisplayList(32);
        // On failure the owners and the pending notice stay as the last successful check left
        // them.
        if (!online.ok()) return;
        for (platform::DisplayID id : online.value)
            sources.push_back({id, {services->vendorNumber(id), services->modelNumber(id), services->serialNumber(id)}});
    }

    // With no isApplicationRunning function set, the application counts as not running and the
    // owners become empty.
    const bool running = isApplicationRunning && isApplicationRunning(outsideApplicationIdentifier);
    owners = readForeignVirtualScreens(running, sources);

    std::set<std::string> configured;
    for (const std::string& key : configuredKeys) configured.insert(upper(key));

    // Needs the owners just read: a named notice not yet taken is dropped once its display is no
    // longer configured or its owner no longer claims it. A notice without a name has no owner to
    // test and stays.
    if (pending && pending->appName) {
        const std::string key = upper(pending->displayKey);
        const bool stillDriven =
            configured.count(key) && std::any_of(owners.begin(), owners.end(), [&](const DisplayConflictOwners::Owner& o) {
                return o.name == *pending->appName && o.associatedKeys.count(key);
            });
        if (!stillDriven) pending.reset();
    }

    for (const DisplayConflictOwners::Owner& owner : owners) {
        for (const std::string& key : owner.associatedKeys) {
            if (!configured.count(key)) continue;
            // Threshold 1 reports at first sight; later checks only refresh lastSeen, which keeps
            // a continuing conflict from being reported again.
            if (!evidence.record("mirroring:" + key + ":" + owner.name, now, 1, false)) continue;
            logConflict("mirroring", key, owner.name, true);
            // A named conflict replaces a pending unnamed one but not another named one, so the
            // first of several found in one pass is kept. All of them are logged.
            if (!noticePresented && !(pending && pending->appName)) {
                pending = DisplayConflictNotice{"mirroring", key, owner.name, true};
            }
        }
    }
}

// Each test must pass before the mismatch counts: for example expectedSource 5, observedSource 7,
// a vendor other than kWorkerVirtualDisplayVendor, primaryFallback false and mismatchSeconds 2.0.
// A missing or malformed field ends the call without touching the evidence.
void DisplayConflictMonitor::noteMirroringMismatch(const std::string& displayKey,
                                                   const std::optional<platform::json::Json>& details) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!details || !details->is_object() || details->empty()) return;
    const platform::json::Json& d = *details;
    auto target = platform::json::getString(d, "targetUUID");
    if (!target || !equalIgnoringCase(*target, displayKey)) return;
    auto expected = jsonUInt32(d, "expectedSource");
    auto observed = jsonUInt32(d, "observedSource");
    auto vendor = jsonUInt32(d, "observedVendor");
    if (!expected || *expected == 0 || !observed || *observed == 0 || *observed == *expected) return;
    if (!vendor || *vendor == kWorkerVirtualDisplayVendor) return;
    if (!d.contains("primaryFallback")) return;
    const platform::json::Json& fallback = d.at("primaryFallback");
    // Accepts false or the integer 0; true, text or null rejects the report.
    const bool fallbackFalse = (fallback.is_boolean() && !fallback.get<bool>()) ||
                               (fallback.is_number_integer() && fallback.get<std::int64_t>() == 0);
    if (!fallbackFalse) return;
    auto seconds = platform::json::getDouble(d, "mismatchSeconds");
    if (!seconds || !std::isfinite(*seconds) || *seconds < 2) return;

    // The "unknown" ending keeps this evidence apart from that of a named owner of the same
    // display.
    if (!evidence.record("mirroring:" + displayKey + ":unknown", system_.clock().uptimeReading(), 1, false)) return;
    reportUnattributedConflict("mirroring", displayKey);
}

void DisplayConflictMonitor::reportUnattributedConflict(const std::string& setting, const std::string& displayKey) {
    logConflict(setting, displayKey, "unattributed", false);
    // Gives way to any pending notice, named or not, unlike the named case in update.
    if (!noticePresented && !pending) pending = DisplayConflictNotice{setting, displayKey, std::nullopt, false};
}

std::optional<DisplayConflictNotice> DisplayConflictMonitor::takePendingNotice() {
    if (noticePresented || !pending) return std::nullopt;
    std::optional<DisplayConflictNotice> notice = std::move(pending);
    // Moving from an optional leaves it engaged, so without this reset the taken notice would
    // still look pending.
    pending.reset();
    // While this is set, new conflicts are logged but neither stored nor handed out.
    noticePresented = true;
    return notice;
}

// Follows the stored keys from each tag to a virtual screen's identity, then to its associated
// displays and their UUIDs. Tag 7, for instance, is read from "vendorNumber@VirtualScreen:7" and
// its siblings.
std::vector<DisplayConflictOwners::Owner> DisplayConflictMonitor::readForeignVirtualScreens(
    bool running, const std::vector<DisplayConflictOwners::Source>& displays) {
    std::vector<DisplayConflictOwners::Owner> result;
    if (!running) return result;
    std::shared_ptr<platform::Defaults> preferences = system_.defaults(outsideApplicationIdentifier);
    preferences->reload();  // the other application writes it

    auto tagList = preferences->array("virtualScreenTagIDs");
    if (!tagList || tagList->empty()) return result;
    std::vector<std::int64_t> tags;
    for (const Value& element : *tagList) {
        auto tag = integerValue(element);
        // One unreadable tag gives up the whole reading, with no owners returned.
        if (!tag) return result;
        tags.push_back(*tag);
    }
    if (tags.size() > kMaxTags) tags.resize(kMaxTags);

    auto number = [&](const std::string& key) -> std::optional<std::uint32_t> {
        auto stored = preferences->object(key);
        return stored ? uint32Value(*stored) : std::nullopt;
    };

    for (std::int64_t tag : tags) {
        const std::string suffix = "@VirtualScreen:" + std::to_string(tag);
        auto vendor = number("vendorNumber" + suffix);
        auto model = number("modelNumber" + suffix);
        auto serial = number("serial" + suffix);
        if (!vendor || !model || !serial || *serial == 0) continue;
        const DisplayConflictOwners::Identity identity{*vendor, *model, *serial};
        std::optional<std::uint32_t> source;
        int matches = 0;
        for (const auto& display : displays) {
            if (display.identity == identity) {
                ++matches;
                source = display.id;
            }
        }
        // No match means the screen is not among the displays given; two or more cannot be told
        // apart, and source would merely hold the last one.
        if (matches != 1) continue;

        DisplayConflictOwners::Owner owner{kOutsideApplicationName, *source, {}};
        for (const auto& associated : dictionaryList(preferences->object("associatedDisplays" + suffix))) {
            auto tagID = associated.find("tagID");
            if (tagID == associated.end()) continue;
            auto id = integerValue(tagID->second);
            // Stricter than integerValue alone: a tagID stored as the real 3.0 is skipped.
            if (!id || !tagID->second.is(Value::Type::Integer)) continue;
            for (const auto& stored :
                 dictionaryList(preferences->object("storedIdentifiers@Display:" + std::to_string(*id)))) {
                auto uuid = stored.find("systemUUID");
                if (uuid == stored.end() || !uuid->second.asString()) continue;
                // Parsing only validates; the text itself is kept in upper case to match the
                // configured keys in update.
                if (!platform::Uuid::parse(*uuid->second.asString())) continue;
                owner.associatedKeys.insert(upper(*uuid->second.asString()));
            }
        }
        result.push_back(std::move(owner));
    }
    return result;
}

}  // namespace vistrel
