/*
 * Supplies the predicates and reductions that the header's templates apply entry by entry, along
 * with whole-map selections for text dictionaries. Nothing is kept between calls, so they can be
 * used in any order. Sessions, window numbers and report rows pass from a template through the
 * matching function here, while storedDoubleValues can supply the list that overallBypassAmount
 * reduces. Display names and other text values are compared with textEquals, but preset
 * identifiers, like keys, are compared byte for byte.
 */
#include "Vistrel/foundation/CollectionFilters.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sys/stat.h>

#include "Vistrel/foundation/AppLog.h"
#include "platform/core/Json.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/Orderings.h"

namespace vistrel {

std::map<std::string, EnhancedSizeEntry> sameSizedPanelRecords(
    const std::map<std::string, EnhancedSizeEntry>& records, const std::set<std::string>& inventoryKeys,
    const ScalingDisplay& panel, const TextDictionary& physicalNames, const std::string& physicalName) {
    std::map<std::string, EnhancedSizeEntry> result;
    // Without both panel sides, each at least 1, there is nothing to compare a record with, so the
    // result is empty.
    if (!panel.panelWidth || !panel.panelHeight || *panel.panelWidth < 1 || *panel.panelHeight < 1) return result;
    const double pw = static_cast<double>(*panel.panelWidth);
    const double ph = static_cast<double>(*panel.panelHeight);
    for (const auto& [key, record] : records) {
        if (key == panel.uuid || inventoryKeys.count(key)) continue;
        auto name = physicalNames.find(key);
        if (name == physicalNames.end() || !textEquals(name->second, physicalName)) continue;
        if (record.native != 0.0 || !EnhancedSizeEntry::isSet(record.connectionInterrupted)) continue;
        auto rw = record.panelWidth;
        auto rh = record.panelHeight;
        if (!rw || !rh) continue;
        // Ordering each pair of sides makes rotation irrelevant: 1080 x 1920 and 1920 x 1080 both
        // compare as 1080 and 1920. The match is exact, without a tolerance.
        if (std::min(*rw, *rh) != std::min(pw, ph) || std::max(*rw, *rh) != std::max(pw, ph)) continue;
        result.emplace(key, record);
    }
    return result;
}

TextDictionary presetAssignmentsExcluding(const TextDictionary& assignments, const std::string& presetID) {
    TextDictionary result;
    for (const auto& [key, id] : assignments) {
        if (id != presetID) result.emplace(key, id);
    }
    return result;
}

bool isLoggableEntry(const std::string& key) { return logExcludedKeys().count(key) == 0; }

platform::json::Json withoutLogExcludedKeys(const platform::json::Json& object) {
    // An array, a plain value or null has no keys to drop and comes back as it is.
    if (!object.is_object()) return object;
    platform::json::Json result = platform::json::Json::object();
    for (const auto& [key, value] : object.items()) {
        if (isLoggableEntry(key)) result[key] = value;
    }
    return result;
}

TextDictionary sameFirstWordPredicate(const TextDictionary& names, const std::string& word) {
    TextDictionary result;
    for (const auto& [key, name] : names) {
        auto first = firstWord(name);
        if (first && textEquals(*first, word)) result.emplace(key, name);
    }
    return result;
}

TextDictionary sameDisplayNamePredicate(const TextDictionary& names, const std::string& name) {
    TextDictionary result;
    for (const auto& [key, value] : names) {
        if (textEquals(value, name)) result.emplace(key, value);
    }
    return result;
}

TextDictionary unclaimedDisplayKeyPredicate(const TextDictionary& entries, const std::string& value,
                                            const std::set<std::string>& excluded) {
    TextDictionary result;
    for (const auto& [key, v] : entries) {
        if (textEquals(v, value) && !excluded.count(key)) result.emplace(key, v);
    }
    return result;
}

TextDictionary identityMigrationPredicate(const TextDictionary& entries, const std::string& value,
                                          const std::string& excludedKey, const std::set<std::string>& claimed,
                                          const TextDictionary& identities) {
    TextDictionary result;
    for (const auto& [key, v] : entries) {
        if (!textEquals(v, value) || key == excludedKey || claimed.count(key) || identities.count(key)) continue;
        if (!isUUIDString(key)) continue;
        result.emplace(key, v);
    }
    return result;
}

bool visibleFilterSessionPredicate(const std::string& key, const FilterSessionFacts& session,
                                   const std::set<std::string>& resolutionSuspended,
                                   const std::set<std::string>& routeDiagnosisHeld,
                                   const std::optional<std::string>& previewDisplayKey) {
    // Suspension, a diagnosis hold and the preview go by display key and overrule whatever the
    // session reports about itself.
    if (resolutionSuspended.count(key) || routeDiagnosisHeld.count(key)) return false;
    if (previewDisplayKey && *previewDisplayKey == key) return false;
    if (!session.hasCaptureController || !session.showsFilteredPicture) return false;
    // The limit is strict: an amount of 0.95 does not pass, 0.96 does.
    return session.activeShowsOverlay && session.isEnabled && session.bypassAmount > 0.95;
}

TextDictionary entriesWithExistingPaths(const TextDictionary& entries) {
    TextDictionary result;
    for (const auto& [path, value] : entries) {
        struct stat st {};
        // stat follows links, so a link to an existing item is kept and a dangling one is dropped.
        if (::stat(path.c_str(), &st) == 0) result.emplace(path, value);
    }
    return result;
}

std::map<std::string, double> usableTimingRates(const std::map<std::string, double>& rates) {
    std::map<std::string, double> result;
    for (const auto& [stage, rate] : rates) {
        // NaN fails every ordered comparison, so it needs no test of its own. A rate of exactly
        // 120 stays.
        if (rate > 0 && rate <= 120) result.emplace(stage, rate);
    }
    return result;
}

double overallBypassAmount(double gammaOnlyAmount, const std::vector<double>& sessionAmounts) {
    // On an empty vector max_element returns end(), which must not be dereferenced. The 0 used
    // instead also means that a negative gamma-only amount gives 0 when there are no sessions.
    double largest = sessionAmounts.empty() ? 0.0 : *std::max_element(sessionAmounts.begin(), sessionAmounts.end());
    return std::max(gammaOnlyAmount, largest);
}

platform::json::Json performanceReportRow(const std::string& name, std::int64_t count, double sum, double maximum) {
    platform::json::Json row = platform::json::Json::object();
    row["count"] = count;
    // The length test has to come first, since size() - 2 would wrap for a shorter name and
    // compare would throw. The match is case-sensitive; for other names `sum` and `maximum` are
    // ignored.
    const bool milliseconds = name.size() >= 2 && name.compare(name.size() - 2, 2, "Ms") == 0;
    if (milliseconds) {
        // Avoids a division by zero. The maximum is written in both cases, so a timing row has the
        // same keys with or without samples; a sum of 10 over 4 samples gives a mean of 2.5.
        if (count < 1) {
            row["meanMs"] = 0;
        } else {
            row["meanMs"] = sum / static_cast<double>(count);
        }
        row["maxMs"] = maximum;
    }
    return row;
}

std::optional<std::uint32_t> windowIdentifier(std::int64_t windowNumber) {
    // The range is checked before the cast, which would wrap: 4294967295 is the largest number
    // accepted, and 4294967296 would turn into 0.
    if (windowNumber <= 0 || windowNumber > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(windowNumber);
}

}  // namespace vistrel
