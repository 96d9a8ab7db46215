/*
 * Anchors the two interfaces' destructors and holds the shared colour conversion: gray {0.5, 1}
 * becomes sRGB {0.5, 0.5, 0.5, 1}.
 */
#include "platform/finder/FinderTint.h"

namespace platform {

IconAppearanceConfiguration::~IconAppearanceConfiguration() = default;
FinderTint::~FinderTint() = default;

std::optional<TintColour> convertTintColourToSRGB(const TintColour& colour) {
    if (colour.colourSpace == "sRGB") return colour;
    if (colour.colourSpace == "gray") {
        // Both components are read below, so any other count is refused.
        if (colour.components.size() != 2) return std::nullopt;
        double w = colour.components[0];
        return TintColour{"sRGB", {w, w, w, colour.components[1]}};
    }
    return std::nullopt;
}

}  // namespace platform
