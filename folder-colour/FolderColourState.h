#pragma once
// Folder colour states: {"tint": index, "color": [r, g, b, a] in sRGB or null}.
#include <nlohmann/json.hpp>

namespace platform {
class FinderTint;
class IconAppearanceConfiguration;
}  // namespace platform

namespace huemont {

using Json = nlohmann::json;

// Largest difference per component at which two colours still match.
inline constexpr double kColourMatchTolerance = 0.00001;

// The state of a configuration. Throws FolderColourException when the
// configuration raises.
Json describeFolderColour(platform::FinderTint& finder, platform::IconAppearanceConfiguration& configuration);

// Whether two states are the same folder colour. A null or absent state matches nothing.
bool folderColoursMatch(const Json* lhs, const Json* rhs);

// An array of exactly four finite numbers, each within 0 through 1.
bool isValidColourComponents(const Json& value);

}  // namespace huemont
