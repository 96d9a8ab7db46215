/*
 * Turns remembered display setups into a list that can be searched for the connected displays, and
 * writes that list back to the preferences. Loading decodes the stored list; an empty result is
 * seeded from the applied wallpaper selection, which passes through save() like any other profile.
 * The order of the list carries meaning: save() appends, so both searches in bestMatch() run
 * backwards to meet the newest profile first. An exact key set wins before partial matches are
 * weighed.
 */
#include "Vistrel/displays/DisplaySetupStore.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Vistrel/displays/WallpaperSelection.h"
#include "platform/core/Defaults.h"
#include "platform/core/MainThread.h"

namespace vistrel {

namespace {

// Keeps empty parts: "a||b" gives three, so blank fields still count towards the five that seed()
// expects, and empty text gives one empty part.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true) {
        auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

std::string trimmed(const std::string& text) {
    auto first = text.find_first_not_of(" \t\n\r");
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(" \t\n\r");
    return text.substr(first, last - first + 1);
}

// "(1, 2, 3)" -> {1, 2, 3}; parts that are not numbers are skipped.
std::vector<double> numbers(std::string field) {
    // Dropping every parenthesis flattens nested pairs, so "((0, 0), (1512, 982))" yields four
    // numbers.
    field.erase(std::remove_if(field.begin(), field.end(), [](char c) { return c == '(' || c == ')'; }), field.end());
    std::vector<double> values;
    for (const std::string& part : split(field, ',')) {
        std::string t = trimmed(part);
        if (t.empty()) continue;
        char* end = nullptr;
        double v = std::strtod(t.c_str(), &end);
        // A part must be a number to its last character: "12px" is skipped whole, and the shorter
        // result then fails the count check in seed().
        if (end == t.c_str() || *end != '\0') continue;
        values.push_back(v);
    }
    return values;
}

std::size_t sharedCount(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::size_t n = 0;
    for (const auto& key : a) n += b.count(key);
    return n;
}

}  // namespace

DisplaySetupStore DisplaySetupStore::load(platform::Defaults& preferences) {
    DisplaySetupStore store(preferences);
    store.profiles_ = decodeDisplaySetupProfiles(preferences.object(kRememberedDisplaySetupsKey))
                          .value_or(std::vector<DisplaySetupProfile>{});
    if (store.profiles_.empty()) store.seed();
    return store;
}

// All or nothing: a malformed entry returns before save(), so a partly read setup is never
// remembered.
void DisplaySetupStore::seed() {
    auto selection = decodeGiantWallpaperSelection(preferences_->object(kGiantWallpaperAppliedSelectionKey));
    if (!selection) return;
    const auto sizes = readSavedSizeMap(*preferences_, "enhancedDisplaySizes");

    DisplaySetupProfile profile;
    for (const std::string& entry : split(selection->signature, ';')) {
        const auto fields = split(entry, '|');
        if (fields.size() != 5) return;
        const auto frame = numbers(fields[3]);
        const auto output = numbers(fields[4]);
        if (frame.size() != 4 || output.size() != 2) return;
        // strtod also accepts "inf" and "nan", so four parsed values alone don't prove a usable
        // frame.
        if (!std::isfinite(frame[0]) || !std::isfinite(frame[1])) return;
        if (!std::isfinite(frame[2]) || !std::isfinite(frame[3]) || frame[2] <= 0 || frame[3] <= 0) return;
        DisplaySetupScreen screen;
        screen.key = fields[0];
        screen.name = fields[0];
        if (auto it = sizes.find(screen.key); it != sizes.end()) {
            screen.size = it->second;
            // The signature entry isn't asked which panel is built in; a saved native size marks
            // it.
            screen.builtIn = EnhancedSizeEntry::isSet(screen.size.native);
        }
        screen.x = frame[0];
        screen.y = frame[1];
        screen.width = frame[2];
        screen.height = frame[3];
        screen.panelArea = output[0] * output[1];
        profile.screens.push_back(std::move(screen));
    }

    std::set<std::string> fileKeys;
    for (const auto& [key, url] : selection->files) fileKeys.insert(key);
    // The signature and the picture files must name the same displays, otherwise they don't
    // describe one setup.
    if (screenKeys(profile) != fileKeys) return;
    auto builtIn = std::find_if(profile.screens.begin(), profile.screens.end(),
                                [](const DisplaySetupScreen& s) { return s.builtIn; });
    if (builtIn == profile.screens.end()) return;
    // The signature's frames are bottom-up; the store's are top-down from the built-in panel.
    const double bottom = builtIn->y + builtIn->height;
    // With the built-in at y 0 and height 982, bottom is 982: the built-in lands at 0, and a
    // 1080-high screen above it at y 982 becomes 982 - 982 - 1080 = -1080. bottom is taken before
    // the loop because the loop rewrites the built-in's own y.
    for (auto& screen : profile.screens) screen.y = bottom - screen.y - screen.height;
    profile.wallpaper = selection->source;
    save(profile);
}

void DisplaySetupStore::save(const DisplaySetupProfile& profile) {
    platform::assertMainThread();
    if (profile.screens.empty()) return;
    const std::string signature = setupKeySignature(profile);
    for (auto it = profiles_.rbegin(); it != profiles_.rend(); ++it) {
        if (setupKeySignature(*it) != signature) continue;
        // An equal profile keeps its place in the list, so saving it again neither writes nor
        // makes it the newest.
        if (*it == profile) return;
        break;
    }
    profiles_.erase(std::remove_if(profiles_.begin(), profiles_.end(),
                                   [&](const DisplaySetupProfile& p) { return setupKeySignature(p) == signature; }),
                    profiles_.end());
    profiles_.push_back(profile);
    preferences_->set(kRememberedDisplaySetupsKey, encodeDisplaySetupProfiles(profiles_));
}

std::optional<DisplaySetupProfile> DisplaySetupStore::bestMatch(const DisplaySetupProfile& current) const {
    platform::assertMainThread();
    const auto keys = screenKeys(current);
    for (auto it = profiles_.rbegin(); it != profiles_.rend(); ++it) {
        if (screenKeys(*it) == keys) return *it;
    }
    const auto anchor = anchorKey(current);
    if (!anchor) return std::nullopt;

    const DisplaySetupProfile* best = nullptr;
    std::size_t bestShared = 0;
    std::size_t bestDifference = 0;
    for (auto it = profiles_.rbegin(); it != profiles_.rend(); ++it) {
        if (anchorKey(*it) != anchor) continue;
        const auto candidateKeys = screenKeys(*it);
        const std::size_t shared = sharedCount(candidateKeys, keys);
        // The common anchor is already one shared key, so at least one further display has to
        // match.
        if (shared < 2) continue;
        // Counts keys found on one side only: {A, B, C} against {A, B, D} gives 3 + 3 - 2 * 2 = 2.
        const std::size_t difference = candidateKeys.size() + keys.size() - 2 * shared;
        // Strict comparisons leave a full tie with the profile met first, which is the newer one.
        if (!best || shared > bestShared || (shared == bestShared && difference < bestDifference)) {
            best = &*it;
            bestShared = shared;
            bestDifference = difference;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

std::set<std::string> DisplaySetupStore::screenKeys(const DisplaySetupProfile& profile) {
    std::set<std::string> keys;
    for (const auto& screen : profile.screens) keys.insert(screen.key);
    return keys;
}

std::optional<std::string> DisplaySetupStore::anchorKey(const DisplaySetupProfile& profile) {
    const DisplaySetupScreen* anchor = nullptr;
    for (const auto& screen : profile.screens) {
        if (screen.builtIn) continue;
        // The key breaks equal areas so that the anchor doesn't depend on the order of the
        // screens.
        if (!anchor || screen.panelArea > anchor->panelArea ||
            (screen.panelArea == anchor->panelArea && screen.key < anchor->key)) {
            anchor = &screen;
        }
    }
    if (!anchor) return std::nullopt;
    return anchor->key;
}

}  // namespace vistrel
