#pragma once
// The orders in which shared lists are sorted. Every sort is stable: elements
// the order does not separate keep their input order. Texts sorted without a
// named order use plain text order (Unicode scalar values of the NFC forms,
// case-sensitive, no locale).
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/foundation/LaunchGate.h"

namespace vistrel {

// The sorting rule: a stable sort of the whole list under a strict order.
template <typename T, typename Less>
void stableSort(std::vector<T>& list, Less less) {
    std::stable_sort(list.begin(), list.end(), less);
}

// Plain text order: NFC forms compared by Unicode scalar value.
bool plainTextLess(std::string_view a, std::string_view b);
// Canonically equivalent texts are equal.
bool textEquals(std::string_view a, std::string_view b);
// Finder's order: the user's locale, case and width ignored first, digit runs
// by value (9 before 10); texts differing only in case still get a fixed order.
bool localizedStandardLess(std::string_view a, std::string_view b);

// The first piece of `name` split at U+0020 with empty pieces dropped;
// nullopt for an empty or all-space name.
std::optional<std::string> firstWord(std::string_view name);

// --- Sort entry points -----------------------------------------------------

void sortLaunchCandidates(std::vector<VistrelLaunchGate::Candidate>& candidates);

// Sizes offered for a display: ascending width only (heights not compared).
void scalingPlanStableSort(std::vector<ScalingPlan>& plans);

void sortStrings(std::vector<std::string>& texts,
                 const std::function<bool(const std::string&, const std::string&)>& less = plainTextLess);

// Ascending key in plain text order.
void sortDisplayInfosByKey(std::vector<DisplayInfo>& displays);

template <typename T, typename Less>
void sortTwoWordElements(std::vector<T>& list, Less less) {
    stableSort(list, less);
}

// Native HiDPI sizes: ascending width, then ascending height.
bool nativeHiDPIPlanBefore(const ScalingPlan& a, const ScalingPlan& b);
// External setup screens: descending panelArea, ties by ascending key.
bool externalSetupScreenBefore(const DisplaySetupScreen& a, const DisplaySetupScreen& b);
// Saved presets: ascending `name` in localized standard order.
struct PresetOrder {
    template <typename Preset>
    bool operator()(const Preset& a, const Preset& b) const {
        return localizedStandardLess(a.name, b.name);
    }
};
// Arrangement guide lines: vertical lines first; then ascending `at`, then `from`.
struct GuideLineOrder {
    template <typename Line>
    bool operator()(const Line& a, const Line& b) const {
        if (a.vertical != b.vertical) return a.vertical;
        if (a.at != b.at) return a.at < b.at;
        return a.from < b.from;
    }
};

// Paths sorted with an order over paths.
void sortURLs(std::vector<std::string>& paths,
              const std::function<bool(const std::string&, const std::string&)>& less);
// Images of a folder: ascending file name in localized standard order.
bool folderImageBefore(const std::string& pathA, const std::string& pathB);

// A user wallpaper with its creation date, read once before sorting.
struct WallpaperFile {
    std::string path;
    std::optional<double> created;  // seconds since 1970; missing sorts as the distant past
};
// Ascending creation date; equal dates by ascending file name in plain text order.
bool wallpaperCreatedBefore(const WallpaperFile& a, const WallpaperFile& b);
// The file's creation (birth) time, or nullopt when it cannot be read.
std::optional<double> fileCreationDate(const std::string& path);
// Sorts user wallpaper paths: every date is read once, then the list is sorted,
// so the order is well defined even while files change.
void sortUserWallpapers(std::vector<std::string>& paths,
                        const std::function<std::optional<double>(const std::string&)>& creationDate = fileCreationDate);

// Lists sorted by an integer field, ascending (buckets by `second`, builds by `number`).
template <typename T, typename Field>
void sortByIntKey(std::vector<T>& list, Field T::*field) {
    stableSort(list, [field](const T& a, const T& b) { return a.*field < b.*field; });
}

template <typename T, typename Less>
void sortGeneric(std::vector<T>& list, Less less) {
    stableSort(list, less);
}
// Changelog entries: ascending `at` (oldest first).
struct ChangelogEntryOrder {
    template <typename Entry>
    bool operator()(const Entry& a, const Entry& b) const { return a.at < b.at; }
};
// Changelog days: descending `start` (newest first).
struct ChangelogDayOrder {
    template <typename Day>
    bool operator()(const Day& a, const Day& b) const { return a.start > b.start; }
};

// Rectangles grouped into rows: ascending minimum y, then minimum x.
void sortRecords(std::vector<platform::Rect>& rects);

// Folder palette candidates: descending score, equal scores by ascending code.
bool folderPaletteBefore(double scoreA, std::int64_t codeA, double scoreB, std::int64_t codeB);

}  // namespace vistrel
