/*
 * Keeps per-display preferences attached to a monitor when its display key changes. Migration
 * compares each online screen that has a serial with the stored hardware identities, then with
 * stored names, and collects the matches as moves from an old key to a new one. The moves are
 * applied to the settings dictionaries and remembered setups, and only then are the identity and
 * last-seen records written back for the next launch. Matching works on copies read at the start,
 * so it is not affected by settings carried in the same run. Separately, a remembered arrangement
 * is converted into origins that fit the current screen sizes.
 */
#include "Vistrel/foundation/DisplayIdentity.h"

#include <cmath>
#include <set>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/CollectionFilters.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "Vistrel/foundation/Orderings.h"
#include "platform/core/Defaults.h"

namespace vistrel {

namespace {

using platform::plist::Dictionary;
using platform::plist::Value;

// Marks the identity of a key that shared vendor, model and serial with another online screen. The
// prefix keeps it from equalling a plain identity, so "ambiguous:1:2:3" never matches "1:2:3" and
// such a key is not taken as an identity match.
constexpr const char* kAmbiguousPrefix = "ambiguous:";

// A stored dictionary of texts; empty when missing or when any value is not text.
TextDictionary textDictionary(const platform::Defaults& defaults, const std::string& key) {
    TextDictionary result;
    auto stored = defaults.dictionary(key);
    if (!stored) return result;
    for (const auto& [k, v] : *stored) {
        const std::string* text = v.asString();
        if (!text) return {};
        result[k] = *text;
    }
    return result;
}

// A stored dictionary of numbers; empty when missing or when any value is not a number.
std::map<std::string, double> numberDictionary(const platform::Defaults& defaults, const std::string& key) {
    std::map<std::string, double> result;
    auto stored = defaults.dictionary(key);
    if (!stored) return result;
    for (const auto& [k, v] : *stored) {
        auto n = v.asNumber();
        if (!n) return {};
        result[k] = *n;
    }
    return result;
}

// Index of the first and last remembered setup holding each display key. Name matching uses them
// to tell whether one key had dropped out of the list before the other appeared.
struct SetupPositions {
    std::map<std::string, std::size_t> first;
    std::map<std::string, std::size_t> last;
};

SetupPositions setupPositions(const std::vector<DisplaySetupProfile>& setups) {
    SetupPositions positions;
    for (std::size_t i = 0; i < setups.size(); ++i) {
        for (const DisplaySetupScreen& screen : setups[i].screens) {
            // emplace keeps the earliest index while the assignment below overwrites, so a key in
            // setups 0 and 3 ends with first 0 and last 3.
            positions.first.emplace(screen.key, i);
            positions.last[screen.key] = i;
        }
    }
    return positions;
}

// std::round takes halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
double roundHalfAway(double v) { return std::round(v); }

}  // namespace

std::optional<std::string> hardwareIdentity(const DisplayIdentityCarry::Screen& screen) {
    // Without a serial, two monitors of one model look the same. Such screens never receive a
    // move, though their keys and names still count in the checks on other screens.
    if (screen.serial == 0 || screen.vendor == kWorkerVirtualDisplayVendor) return std::nullopt;
    return std::to_string(screen.vendor) + ":" + std::to_string(screen.model) + ":" + std::to_string(screen.serial);
}

void migrateDisplayIdentities(platform::Defaults& defaults, const std::vector<DisplayIdentityCarry::Screen>& screens,
                              platform::WallTime now) {
    if (screens.empty()) return;

    TextDictionary identities = textDictionary(defaults, "displayIdentities");
    std::map<std::string, double> lastSeen = numberDictionary(defaults, "displayLastSeen");
    const TextDictionary names = textDictionary(defaults, "physicalDisplayNames");
    const std::vector<DisplaySetupProfile> setups =
        decodeDisplaySetupProfiles(defaults.object("rememberedDisplaySetups")).value_or(std::vector<DisplaySetupProfile>{});
    const SetupPositions positions = setupPositions(setups);

    std::set<std::string> currentKeys;
    for (const auto& screen : screens) currentKeys.insert(screen.key);

    std::map<std::string, int> identityCounts;
    for (const auto& screen : screens) {
        if (auto identity = hardwareIdentity(screen)) ++identityCounts[*identity];
    }

    auto seenAt = [&](const std::string& key) {
        auto it = lastSeen.find(key);
        return it == lastSeen.end() ? 0.0 : it->second;
    };
    auto nameOf = [&](const DisplayIdentityCarry::Screen& screen) -> std::optional<std::string> {
        if (screen.name) return screen.name;
        auto it = names.find(screen.key);
        if (it != names.end()) return it->second;
        return std::nullopt;
    };

    std::vector<DisplayIdentityCarry::Move> moves;
    // Starting from the online keys rules out a connected display as the source of a move.
    std::set<std::string> claimed = currentKeys;  // an old key moves to one new key at most

    for (const auto& screen : screens) {
        const auto identity = hardwareIdentity(screen);
        if (!identity) continue;
        const std::string& key = screen.key;
        // Online screens sharing one identity cannot be told apart, so none of them is matched,
        // not even by name.
        if (identityCounts[*identity] > 1) continue;
        // A key stored as ambiguous for this identity is passed over even when it is now alone.
        // The loop after the carry then stores its plain identity, so the mark holds for one more
        // launch.
        if (auto it = identities.find(key); it != identities.end() && it->second == kAmbiguousPrefix + *identity) {
            continue;
        }

        // Identity match.
        std::optional<std::string> best;
        // The most recently seen old key wins, with a missing time counting as 0. Equal times go
        // to the key that sorts last, which keeps the choice deterministic.
        for (const auto& [candidate, value] : identities) {
            if (value != *identity || claimed.count(candidate)) continue;
            if (!best || seenAt(candidate) > seenAt(*best) ||
                (seenAt(candidate) == seenAt(*best) && plainTextLess(*best, candidate))) {
                best = candidate;
            }
        }
        if (best) {
            auto own = lastSeen.find(key);
            // A key seen at least as recently as the candidate keeps its own settings. With the
            // candidate last seen at 500, an own time of 700 prevents the move, while 300 or no
            // record allows it.
            const bool seenAsRecently = own != lastSeen.end() && own->second >= seenAt(*best);
            if (!seenAsRecently) {
                moves.push_back({*best, key});
                claimed.insert(*best);
                continue;
            }
        }

        // Name match.
        if (identities.count(key)) continue;
        const auto name = nameOf(screen);
        if (!name) continue;
        int carriers = 0;
        for (const auto& other : screens) {
            auto otherName = nameOf(other);
            if (otherName && textEquals(*otherName, *name)) ++carriers;
        }
        // The count includes this screen itself, so 1 means that no other online screen has the
        // name.
        if (carriers != 1) continue;
        const auto ownFirst = positions.first.find(key);
        std::optional<std::string> bestByName;
        std::size_t bestPosition = 0;
        for (const auto& [candidate, candidateName] :
             identityMigrationPredicate(names, *name, key, claimed, identities)) {
            (void)candidateName;
            auto last = positions.last.find(candidate);
            if (last == positions.last.end()) continue;
            // The candidate must have left the setups before the new key entered them. Last index
            // 2 against first index 3 passes; 2 against 2 fails, because both keys were then in
            // one setup and belong to separate monitors. A new key found in no setup sets no
            // limit.
            if (ownFirst != positions.first.end() && !(last->second < ownFirst->second)) continue;
            if (!bestByName || last->second > bestPosition ||
                (last->second == bestPosition && plainTextLess(*bestByName, candidate))) {
                bestByName = candidate;
                bestPosition = last->second;
            }
        }
        if (bestByName) {
            moves.push_back({*bestByName, key});
            claimed.insert(*bestByName);
        }
    }

    carryDisplaySettings(moves, defaults);

    // This must follow the matching: a fresh time stored earlier would make every screen look as
    // recent as its candidate and block the identity moves.
    for (const auto& screen : screens) {
        const auto identity = hardwareIdentity(screen);
        if (!identity) continue;
        identities[screen.key] = identityCounts[*identity] > 1 ? kAmbiguousPrefix + *identity : *identity;
        lastSeen[screen.key] = platform::secondsOf(now);
    }
    for (const auto& move : moves) {
        // An old key without an identity gets the monitor's identity with time 0, so it can be
        // matched by identity from now on. If the monitor returns under that key, its 0 is below
        // the newer key's time and the settings are carried back.
        if (identities.count(move.from)) continue;
        identities[move.from] = identities[move.to];
        lastSeen[move.from] = 0;
    }

    Dictionary storedIdentities;
    for (const auto& [k, v] : identities) storedIdentities[k] = v;
    Dictionary storedSeen;
    for (const auto& [k, v] : lastSeen) storedSeen[k] = v;
    defaults.set("displayIdentities", storedIdentities);
    defaults.set("displayLastSeen", storedSeen);

    for (const auto& move : moves) {
        appLog("display identity: same monitor under a new ID; carried settings, sizes and layouts from=" +
               move.from.substr(0, 8) + " to=" + move.to.substr(0, 8));
    }
}

// Each step reads its dictionary afresh and writes it back, so a later move sees what an earlier
// one stored. Values are copied, and the old key keeps its entries in the settings dictionaries.
void carryDisplaySettings(const std::vector<DisplayIdentityCarry::Move>& moves, platform::Defaults& defaults) {
    if (moves.empty()) return;

    static const char* const kCarried[] = {"adjustmentsByDisplayKey", "presetIDsByDisplayKey", "enhancedDisplaySizes",
                                           "nativeHiDPIOnlyDisplaySizes", "physicalDisplayNames"};

    Dictionary replacedByKey = defaults.dictionary("displayIdentityReplaced").value_or(Dictionary{});
    for (const auto& move : moves) {
        Dictionary replaced;
        // Starting from the existing record preserves earlier replaced values for settings that
        // this move does not overwrite.
        if (auto it = replacedByKey.find(move.to); it != replacedByKey.end()) {
            if (const Dictionary* existing = it->second.asDictionary()) replaced = *existing;
        }
        for (const char* name : kCarried) {
            auto stored = defaults.dictionary(name);
            if (!stored) continue;
            auto old = stored->find(move.from);
            if (old == stored->end()) continue;
            // The new key's value has to be saved before the assignment below overwrites it.
            if (auto current = stored->find(move.to); current != stored->end()) replaced[name] = current->second;
            Value carried = old->second;
            (*stored)[move.to] = std::move(carried);
            defaults.set(name, *stored);
        }
        if (defaults.string("selectedDisplayKey") == move.from) defaults.set("selectedDisplayKey", move.to);
        if (!replaced.empty()) replacedByKey[move.to] = replaced;
    }
    defaults.set("displayIdentityReplaced", replacedByKey);

    auto setups = decodeDisplaySetupProfiles(defaults.object("rememberedDisplaySetups"));
    if (!setups) return;
    for (const auto& move : moves) {
        for (DisplaySetupProfile& setup : *setups) {
            bool hasNew = false;
            for (const auto& screen : setup.screens) hasNew = hasNew || screen.key == move.to;
            // Renaming here would put the same key into one setup twice, so a setup that already
            // holds the new key stays as it is.
            if (hasNew) continue;
            for (auto& screen : setup.screens) {
                if (screen.key == move.from) screen.key = move.to;
            }
        }
    }

    // Of setups with the same displays, the last one survives.
    std::set<std::string> seen;
    // Renaming can make setups alike: after a move from A to B, {A, C} and {B, C} both hold B and
    // C. The backward scan marks the later one, and the forward pass keeps the survivors in their
    // order.
    std::vector<bool> keep(setups->size(), false);
    for (std::size_t i = setups->size(); i-- > 0;) keep[i] = seen.insert(setupKeySignature((*setups)[i])).second;
    std::vector<DisplaySetupProfile> kept;
    for (std::size_t i = 0; i < setups->size(); ++i) {
        if (keep[i]) kept.push_back(std::move((*setups)[i]));
    }
    defaults.set("rememberedDisplaySetups", encodeDisplaySetupProfiles(kept));
}

std::map<std::string, platform::Point> setupArrangementOrigins(const DisplaySetupProfile& remembered,
                                                               const std::vector<DisplaySetupScreen>& displays) {
    // A profile never repeats a key; should one, its first screen counts.
    std::map<std::string, const DisplaySetupScreen*> byKey;
    for (const auto& screen : remembered.screens) byKey.emplace(screen.key, &screen);

    const DisplaySetupScreen* anchor = nullptr;
    for (const auto& screen : displays) {
        // The anchor keeps its current origin and the others are placed around it. A built-in
        // screen known to the profile is preferred, then the first known screen in the given
        // order.
        if (screen.builtIn && byKey.count(screen.key)) {
            anchor = &screen;
            break;
        }
    }
    if (!anchor) {
        for (const auto& screen : displays) {
            if (byKey.count(screen.key)) {
                anchor = &screen;
                break;
            }
        }
    }
    std::map<std::string, platform::Point> origins;
    if (!anchor) return origins;

    const DisplaySetupScreen& a = *anchor;
    const DisplaySetupScreen& r = *byKey.at(a.key);
    // Works on one axis: a is the anchor now, r the anchor as remembered, s the remembered screen
    // and extent its current size. With an anchor grown from 0..1440 to 0..1728, a screen
    // remembered at 1440 goes to 1728. One remembered at -1920..0 and now 2560 wide goes to -2560,
    // so the edges still touch. One point of overlap still counts as beside; otherwise the offset
    // between the starts is kept.
    auto place = [](double aMin, double aMax, double rMin, double rMax, double sMin, double sMax, double extent) {
        if (sMax <= rMin + 1) return aMin - (rMin - sMax) - extent;
        if (sMin >= rMax - 1) return aMax + (sMin - rMax);
        return aMin + (sMin - rMin);
    };
    for (const auto& screen : displays) {
        auto it = byKey.find(screen.key);
        // A current screen that the profile does not contain gets no entry in the result.
        if (it == byKey.end()) continue;
        const DisplaySetupScreen& s = *it->second;
        const double x = place(a.x, a.x + a.width, r.x, r.x + r.width, s.x, s.x + s.width, screen.width);
        const double y = place(a.y, a.y + a.height, r.y, r.y + r.height, s.y, s.y + s.height, screen.height);
        origins[screen.key] = platform::Point{roundHalfAway(x), roundHalfAway(y)};
    }
    return origins;
}

}  // namespace vistrel
