#include "folder-colour/FolderColourState.h"

#include <cmath>

#include "folder-colour/FolderColourException.h"
#include "platform/finder/FinderTint.h"

namespace huemont {

Json describeFolderColour(platform::FinderTint& finder, platform::IconAppearanceConfiguration& configuration) {
    std::uint32_t tint = valueOrRaise(configuration.iconTintColorName());
    std::optional<platform::TintColour> colour = valueOrRaise(configuration.otherIconTintColor());
    Json colourValue = nullptr;
    if (colour) {
        std::optional<platform::TintColour> converted = finder.convertToSRGB(*colour);
        if (converted && converted->components.size() == 4) {
            colourValue = Json::array();
            for (double component : converted->components) colourValue.push_back(component);
        }
    }
    return Json{{"tint", tint}, {"color", colourValue}};
}

bool isValidColourComponents(const Json& value) {
    if (!value.is_array() || value.size() != 4) return false;
    for (const Json& component : value) {
        if (!component.is_number()) return false;
        double number = component.get<double>();
        if (!std::isfinite(number) || number < 0 || number > 1) return false;
    }
    return true;
}

namespace {

const Json& colourOf(const Json& state) {
    static const Json null = nullptr;
    auto it = state.find("color");
    return it == state.end() ? null : *it;
}

}  // namespace

bool folderColoursMatch(const Json* lhs, const Json* rhs) {
    if (!lhs || !rhs || !lhs->is_object() || !rhs->is_object()) return false;
    auto lhsTint = lhs->find("tint");
    auto rhsTint = rhs->find("tint");
    if (lhsTint == lhs->end() || rhsTint == rhs->end()) return false;
    if (!lhsTint->is_number() || !rhsTint->is_number()) return false;
    // Integers compare exactly; only a fractional value goes through double.
    if (lhsTint->is_number_float() || rhsTint->is_number_float()) {
        if (lhsTint->get<double>() != rhsTint->get<double>()) return false;
    } else if (*lhsTint != *rhsTint) {
        return false;
    }

    const Json& lhsColour = colourOf(*lhs);
    const Json& rhsColour = colourOf(*rhs);
    if (lhsColour.is_null() || rhsColour.is_null()) return lhsColour.is_null() && rhsColour.is_null();
    if (!isValidColourComponents(lhsColour) || !isValidColourComponents(rhsColour)) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        // The slack keeps a difference written as exactly 0.00001 in decimal a
        // match although its binary difference comes out a hair larger.
        if (std::fabs(lhsColour[i].get<double>() - rhsColour[i].get<double>()) > kColourMatchTolerance + 1e-12)
            return false;
    }
    return true;
}

}  // namespace huemont
