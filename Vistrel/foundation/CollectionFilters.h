#pragma once
// Filters and transforms of shared collections. A filter returns a new
// collection with exactly the entries its predicate accepts (the input is not
// modified); a transform lists one value per entry, in the collection's
// iteration order, which callers reduce with an order-independent operation.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Json.h"

namespace vistrel {

using TextDictionary = std::map<std::string, std::string>;

// --- Display-keyed settings ------------------------------------------------

// The saved sizes of the same physical panel under other display keys, left
// by an interrupted connection: key not the display's own nor in `inventoryKeys`,
// same physical name, "native" 0 and "connectionInterrupted" 1, and panel
// sides equal to the display's in either orientation.
std::map<std::string, EnhancedSizeEntry> sameSizedPanelRecords(
    const std::map<std::string, EnhancedSizeEntry>& records, const std::set<std::string>& inventoryKeys,
    const ScalingDisplay& panel, const TextDictionary& physicalNames, const std::string& physicalName);

// Preset assignments whose preset identifier differs from `presetID`.
TextDictionary presetAssignmentsExcluding(const TextDictionary& assignments, const std::string& presetID);

inline bool keyInSetPredicate(const std::string& key, const std::set<std::string>& keys) { return keys.count(key) > 0; }
inline bool keyNotInPendingSetPredicate(const std::string& key, const std::set<std::string>& pending) {
    return pending.count(key) == 0;
}

// The keys of a map.
template <typename Value>
std::set<std::string> keysOf(const std::map<std::string, Value>& entries) {
    std::set<std::string> keys;
    for (const auto& entry : entries) keys.insert(entry.first);
    return keys;
}

// The `key` members of a list of records.
template <typename Record>
std::set<std::string> keysOf(const std::vector<Record>& records) {
    std::set<std::string> keys;
    for (const auto& record : records) keys.insert(record.key);
    return keys;
}

// Entries whose key is in `keys` (an empty set keeps nothing).
template <typename Value>
std::map<std::string, Value> entriesWithKeyInSet(const std::map<std::string, Value>& entries,
                                                 const std::set<std::string>& keys) {
    std::map<std::string, Value> result;
    for (const auto& [key, value] : entries) {
        if (keyInSetPredicate(key, keys)) result.emplace(key, value);
    }
    return result;
}

// Entries whose key is not in `pending` (the notice's recovery baseline).
template <typename Value>
std::map<std::string, Value> entriesWithKeyNotPending(const std::map<std::string, Value>& entries,
                                                      const std::set<std::string>& pending) {
    std::map<std::string, Value> result;
    for (const auto& [key, value] : entries) {
        if (keyNotInPendingSetPredicate(key, pending)) result.emplace(key, value);
    }
    return result;
}

// --- The log, display names and identities ---------------------------------

bool isLoggableEntry(const std::string& key);
// An object without the log-excluded keys (one level); other values unchanged.
platform::json::Json withoutLogExcludedKeys(const platform::json::Json& object);

// Names whose first word is `word`; empty or all-space names never match.
TextDictionary sameFirstWordPredicate(const TextDictionary& names, const std::string& word);
// Names equal to `name`.
TextDictionary sameDisplayNamePredicate(const TextDictionary& names, const std::string& name);
// Entries whose value is `value` and whose key is not in `excluded`.
TextDictionary unclaimedDisplayKeyPredicate(const TextDictionary& entries, const std::string& value,
                                            const std::set<std::string>& excluded);
// Entries (K, V) with V == `value`, K != `excludedKey`, K not in `claimed`,
// K not a key of `identities`, and K a UUID text.
TextDictionary identityMigrationPredicate(const TextDictionary& entries, const std::string& value,
                                          const std::string& excludedKey, const std::set<std::string>& claimed,
                                          const TextDictionary& identities);

// --- Capture, overlay and Space state --------------------------------------

// What the visibility test reads of one filter session.
struct FilterSessionFacts {
    bool hasCaptureController = false;
    bool showsFilteredPicture = false;
    bool activeShowsOverlay = false;
    bool isEnabled = false;
    double bypassAmount = 0;
};

bool visibleFilterSessionPredicate(const std::string& key, const FilterSessionFacts& session,
                                   const std::set<std::string>& resolutionSuspended,
                                   const std::set<std::string>& routeDiagnosisHeld,
                                   const std::optional<std::string>& previewDisplayKey);

// The sessions that show a healthy filtered picture; `facts` reads a session.
template <typename Session, typename Facts>
std::map<std::string, Session> healthyFilterSessions(const std::map<std::string, Session>& sessions, Facts facts,
                                                     const std::set<std::string>& resolutionSuspended,
                                                     const std::set<std::string>& routeDiagnosisHeld,
                                                     const std::optional<std::string>& previewDisplayKey) {
    std::map<std::string, Session> result;
    for (const auto& [key, session] : sessions) {
        if (visibleFilterSessionPredicate(key, facts(session), resolutionSuspended, routeDiagnosisHeld,
                                          previewDisplayKey)) {
            result.emplace(key, session);
        }
    }
    return result;
}

// States of displays seen in this scan, and every state still `active`.
template <typename State>
std::map<std::uint32_t, State> missionControlStatesKept(const std::map<std::uint32_t, State>& states,
                                                        const std::set<std::uint32_t>& seen) {
    std::map<std::uint32_t, State> result;
    for (const auto& [id, state] : states) {
        if (seen.count(id) || state.active) result.emplace(id, state);
    }
    return result;
}

// Grids whose key's `space` is a live Space (an empty set drops every grid).
template <typename Key, typename Grid, typename Space, typename Compare>
std::map<Key, Grid, Compare> entriesWithKeyStringInSet(const std::map<Key, Grid, Compare>& grids,
                                                       const std::set<Space>& liveSpaces) {
    std::map<Key, Grid, Compare> result;
    for (const auto& [key, grid] : grids) {
        if (liveSpaces.count(key.space)) result.emplace(key, grid);
    }
    return result;
}

// --- Files and timing data -------------------------------------------------

// Entries whose path names an existing item (one that cannot be examined counts as missing).
TextDictionary entriesWithExistingPaths(const TextDictionary& entries);
// Rates above 0 and at most 120 (NaN and infinities dropped).
std::map<std::string, double> usableTimingRates(const std::map<std::string, double>& rates);

// --- Transforms ------------------------------------------------------------

// The bypass amount of every session.
template <typename Session, typename Amount>
std::vector<double> storedDoubleValues(const std::map<std::string, Session>& sessions, Amount amount) {
    std::vector<double> values;
    values.reserve(sessions.size());
    for (const auto& entry : sessions) values.push_back(amount(entry.second));
    return values;
}
// The larger of the gamma-only amount and the largest session amount (0 without sessions).
double overallBypassAmount(double gammaOnlyAmount, const std::vector<double>& sessionAmounts);

// One performance report row: {"count"} and, for names ending in "Ms",
// "meanMs" (sum / count, the integer 0 for a count below 1) and "maxMs".
platform::json::Json performanceReportRow(const std::string& name, std::int64_t count, double sum, double maximum);

// (name, row) for every statistic; `describe` gives (name, count, sum, maximum).
template <typename Metric, typename Statistic, typename Describe>
std::vector<std::pair<std::string, platform::json::Json>> performanceReportRows(
    const std::map<Metric, Statistic>& statistics, Describe describe) {
    std::vector<std::pair<std::string, platform::json::Json>> rows;
    for (const auto& [metric, statistic] : statistics) {
        auto [name, count, sum, maximum] = describe(metric, statistic);
        rows.emplace_back(name, performanceReportRow(name, count, sum, maximum));
    }
    return rows;
}

// The builds of one changelog day: texts of each group's entries oldest first.
template <typename Build, typename Entry, typename Number>
std::vector<Build> changelogEntriesByDate(const std::map<Number, std::vector<Entry>>& groups) {
    std::vector<Build> builds;
    for (const auto& [number, entries] : groups) {
        std::vector<Entry> ordered = entries;
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const Entry& a, const Entry& b) { return a.at < b.at; });
        Build build{};
        build.number = number;
        for (const Entry& e : ordered) build.texts.push_back(e.text);
        builds.push_back(std::move(build));
    }
    return builds;
}

// A window-server window number as a window identifier; zero, negative and
// out-of-range numbers are no identifier.
std::optional<std::uint32_t> windowIdentifier(std::int64_t windowNumber);

// The usable window identifiers of every window; `number` reads a window's number.
template <typename Key, typename Window, typename Number>
std::vector<std::uint32_t> windowNumbers(const std::map<Key, Window>& windows, Number number) {
    std::vector<std::uint32_t> ids;
    for (const auto& entry : windows) {
        if (auto id = windowIdentifier(number(entry.second))) ids.push_back(*id);
    }
    return ids;
}

// The opacity of every window; `alpha` reads it.
template <typename Key, typename Window, typename Alpha>
std::vector<double> windowAlphaValues(const std::map<Key, Window>& windows, Alpha alpha) {
    std::vector<double> values;
    for (const auto& entry : windows) values.push_back(alpha(entry.second));
    return values;
}

// The `url` of every original wallpaper.
template <typename Key, typename Original>
std::vector<std::string> originalWallpaperURLs(const std::map<Key, Original>& originals) {
    std::vector<std::string> urls;
    for (const auto& entry : originals) urls.push_back(entry.second.url);
    return urls;
}

// Keys of a text-keyed dictionary in order (as a set: keysOf).
template <typename Value>
std::vector<std::string> stringKeys(const std::map<std::string, Value>& dictionary) {
    std::vector<std::string> keys;
    for (const auto& entry : dictionary) keys.push_back(entry.first);
    return keys;
}

// A set of indices mapped to rectangles by the caller's transform.
template <typename Index, typename Transform>
std::vector<platform::Rect> mapSetToRects(const std::set<Index>& indices, Transform transform) {
    std::vector<platform::Rect> rects;
    for (const Index& index : indices) rects.push_back(transform(index));
    return rects;
}

}  // namespace vistrel
