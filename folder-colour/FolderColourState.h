#pragma once
// Folder colour states: {"tint": index, "color": [r, g, b, a] in sRGB or null}.
#include <array>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace platform {
class FinderTint;
class IconAppearanceConfiguration;
}  // namespace platform

namespace huemont {

using Json = nlohmann::json;

// Largest difference per component at which two colours still match.
inline constexpr double kColourMatchTolerance = 0.00001;

struct FolderColourState {
    std::uint32_t tint = 0;
    std::optional<std::array<double, 4>> color;  // absent: JSON null, no custom colour
    bool operator==(const FolderColourState&) const = default;
};

void to_json(Json& json, const FolderColourState& state);
// Throws when `json` is no state (see folderColourStateFromJson).
void from_json(const Json& json, FolderColourState& state);
// The state `json` holds: an object whose "tint" is a whole number within
// 32 bits and whose "color" is null, absent or four numbers (of any value:
// validity is isValidColourComponents'); none for anything else.
std::optional<FolderColourState> folderColourStateFromJson(const Json& json);

// The state of a configuration. Throws FolderColourException when the
// configuration raises.
FolderColourState describeFolderColour(platform::FinderTint& finder,
                                       platform::IconAppearanceConfiguration& configuration);

// Whether two states are the same folder colour. An absent state matches nothing.
bool folderColoursMatch(const std::optional<FolderColourState>& lhs, const std::optional<FolderColourState>& rhs);

// Four finite numbers, each within 0 through 1.
bool isValidColourComponents(const std::array<double, 4>& components);

}  // namespace huemont
