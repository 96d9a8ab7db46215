/*
 * Converts folder colour states between JSON, the system configuration and memory, and compares
 * them. Decoding checks the shape strictly but lets colour values outside 0 through 1 pass; those
 * are refused later, when states are compared or applied. A state read from the system gets its
 * colour in sRGB, so that it can be compared with a recorded one component by component.
 */
#include "folder-colour/FolderColourState.h"
#include "platform/core/Json.h"

#include <cmath>
#include <limits>

#include "folder-colour/FolderColourException.h"
#include "platform/finder/FinderTint.h"

namespace huemont {

void to_json(Json& json, const FolderColourState& state) {
    json = Json{{"tint", state.tint}, {"color", nullptr}};
    if (state.color) json["color"] = *state.color;
}

std::optional<FolderColourState> folderColourStateFromJson(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    auto tint = json.find("tint");
    if (tint == json.end() || !tint->is_number()) return std::nullopt;
    // A whole number, also when written with a fraction part of zero.
    const double number = tint->get<double>();
    // The range is checked before the cast below, since converting an out-of-range double to an
    // integer is undefined. Written as a negated "within range", it refuses NaN too. 4294967295
    // passes; 4294967296 and 3.5 do not.
    if (!(number >= 0 && number <= std::numeric_limits<std::uint32_t>::max()) || std::trunc(number) != number)
        return std::nullopt;
    FolderColourState state;
    state.tint = tint->is_number_float() ? static_cast<std::uint32_t>(number) : tint->get<std::uint32_t>();
    auto colour = json.find("color");
    if (colour == json.end() || colour->is_null()) return state;
    // A malformed colour makes the whole state unusable instead of turning it into a state without
    // a colour, which would be a different folder colour.
    if (!colour->is_array() || colour->size() != 4) return std::nullopt;
    std::array<double, 4> components{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!(*colour)[i].is_number()) return std::nullopt;
        components[i] = (*colour)[i].get<double>();
    }
    state.color = components;
    return state;
}

void from_json(const Json& json, FolderColourState& state) {
    auto decoded = folderColourStateFromJson(json);
    if (!decoded) throw Json::type_error::create(302, "not a folder colour state", &json);
    state = *decoded;
}

FolderColourState describeFolderColour(platform::FinderTint& finder,
                                       platform::IconAppearanceConfiguration& configuration) {
    FolderColourState state;
    state.tint = valueOrRaise(configuration.iconTintColorName());
    std::optional<platform::TintColour> colour = valueOrRaise(configuration.otherIconTintColor());
    if (colour) {
        // A colour that does not convert, or converts to other than four components, is left
        // absent while the tint is still reported.
        std::optional<platform::TintColour> converted = finder.convertToSRGB(*colour);
        if (converted && converted->components.size() == 4) {
            const std::vector<double>& c = converted->components;
            state.color = std::array<double, 4>{c[0], c[1], c[2], c[3]};
        }
    }
    return state;
}

bool isValidColourComponents(const std::array<double, 4>& components) {
    for (double component : components)
        if (!std::isfinite(component) || component < 0 || component > 1) return false;
    return true;
}

bool folderColoursMatch(const std::optional<FolderColourState>& lhs, const std::optional<FolderColourState>& rhs) {
    // Two absent states do not match either, so an empty record never counts as owned.
    if (!lhs || !rhs || lhs->tint != rhs->tint) return false;
    if (!lhs->color || !rhs->color) return !lhs->color && !rhs->color;
    // An invalid colour matches nothing, not even itself, so a state holding one is never taken
    // for Huemont's own.
    if (!isValidColourComponents(*lhs->color) || !isValidColourComponents(*rhs->color)) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        // The slack keeps a difference written as exactly 0.00001 in decimal a
        // match although its binary difference comes out a hair larger.
        if (std::fabs((*lhs->color)[i] - (*rhs->color)[i]) > kColourMatchTolerance + 1e-12) return false;
    }
    return true;
}

}  // namespace huemont
