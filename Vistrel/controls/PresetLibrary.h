#pragma once
// The user's named colour presets, kept in the app defaults under
// "colourPresets", and the built-in neutral preset. Every change is written
// through at once. Main thread only.
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/recovery/AlertNearPointer.h"
#include "platform/core/PropertyList.h"

namespace platform {
class Defaults;
}

namespace vistrel {

struct BoostPreset {
    std::string id;
    std::string name;
    DisplayAdjustment adjustment;
    bool operator==(const BoostPreset&) const = default;
};

inline constexpr const char* kColourPresetsKey = "colourPresets";
inline constexpr const char* kNeutralPresetID = "neutral";
inline constexpr std::size_t kPresetNameLimit = 80;

// The dictionaries of a stored "colourPresets" array; elements that are not
// dictionaries are left out (one damaged element must not cost the others,
// which the next save would otherwise overwrite).
std::vector<platform::plist::Dictionary> presetDictionaries(const platform::plist::Array& stored);

// User-perceived characters of a text.
std::size_t graphemeCount(const std::string& text);
// Equal when compared without regard to letter case.
bool equalIgnoringCase(const std::string& a, const std::string& b);
// Without white space and newlines at both ends.
std::string trimmedName(const std::string& name);

class PresetLibrary {
public:
    // Loads `saved` from "colourPresets"; never fails.
    explicit PresetLibrary(platform::Defaults& defaults);

    platform::Defaults& defaults;
    std::vector<BoostPreset> saved;  // in saved order; never holds the neutral preset

    static const BoostPreset& neutralPreset();

    // The neutral preset, then `saved` by name (numbers in names by value); stable.
    std::vector<BoostPreset> presets() const;
    const BoostPreset* savedPreset(const std::string& id) const;

    // The trimmed name when it is 1-80 characters, not "Neutral" and no other
    // preset's name (letter case ignored; `excludingID` is left out).
    std::optional<std::string> validatedName(const std::string& name,
                                             const std::optional<std::string>& excludingID = std::nullopt) const;
    // The new preset's id, none when the name is refused.
    std::optional<std::string> save(const std::string& name, const DisplayAdjustment& adjustment);
    void update(const std::string& id, const DisplayAdjustment& adjustment);
    void rename(const std::string& id, const std::string& name);
    // Removes every saved preset with the id; persists also when none matched.
    void deletePreset(const std::string& id);
    void persist();
};

// Asks what to do with a renamed preset's unsaved adjustments: "Save as New"
// (1000), "Replace Original" (1001), "Cancel" (Escape). Without a separate
// preset "Save as New" is disabled, says why, and "Cancel" is the default.
AlertContent makePresetSaveAlert(const std::string& currentName, const std::string& newName, bool canSaveAsNew);

}  // namespace vistrel
