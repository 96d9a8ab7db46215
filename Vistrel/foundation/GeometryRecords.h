#pragma once
// Rewriting rules of saved size records for a changed panel or orientation,
// the checks setup recall makes against saved sizes, and the panel queries.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Vistrel/foundation/DisplayRecords.h"

namespace vistrel {

// The record was made for the display's reported panel (either orientation).
bool panelSizeMatches(const EnhancedSizeEntry& record, const ScalingDisplay& display);

// width x height has the aspect aspectWidth : aspectHeight, allowing for a
// size rounded to whole points. False for sizes outside 1...32768.
bool sizeMatchesAspect(double width, double height, std::int64_t aspectWidth, std::int64_t aspectHeight);

// The record brought to the current mode size (width, height) and the panel
// (panelWidth, panelHeight); unchanged when empty or a size lies outside
// 1...32768. Keys the rules do not name pass through.
EnhancedSizeEntry rescaleGeometryRecord(const EnhancedSizeEntry& record, std::int64_t width, std::int64_t height,
                                        std::int64_t panelWidth, std::int64_t panelHeight, bool panelKnown);

struct SavedSizeMismatch {
    std::string key;
    std::uint32_t id = 0;
    double width = 0;
    double height = 0;
    bool operator==(const SavedSizeMismatch&) const = default;
};

// The first remembered external screen whose saved size is not enabled, not
// yet attempted (`excluding`), not the iPad portrait target, and whose display
// is connected, captured as itself and outside any mirror set, but shows
// another size. `inMirrorSet` answers the window server's mirror-set query.
std::optional<SavedSizeMismatch> firstSavedSizeMismatch(const std::vector<DisplaySetupScreen>& screens,
                                                        const std::vector<DisplayInfo>& displays,
                                                        const std::set<std::string>& excluding,
                                                        const std::optional<std::string>& portraitTargetKey,
                                                        const std::function<bool(std::uint32_t)>& inMirrorSet);
// The same, asking `services` for mirror sets.
std::optional<SavedSizeMismatch> firstSavedSizeMismatch(const std::vector<DisplaySetupScreen>& screens,
                                                        const std::vector<DisplayInfo>& displays,
                                                        const std::set<std::string>& excluding,
                                                        const std::optional<std::string>& portraitTargetKey,
                                                        platform::DisplayServices& services);

// False when a current screen whose desired counterpart has an enabled size
// record does not show that record's size.
bool savedSizesApplied(const std::vector<DisplaySetupScreen>& desired, const std::vector<DisplaySetupScreen>& records);

}  // namespace vistrel
