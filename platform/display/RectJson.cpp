/*
 * Converts rectangles to and from JSON records, with reading built on a helper that turns unusable
 * members into 0 instead of throwing.
 */
#include "platform/display/RectJson.h"

#include <nlohmann/json.hpp>

namespace platform {

namespace {

double numberMember(const nlohmann::json& json, const char* key) {
    if (!json.is_object()) return 0;
    auto it = json.find(key);
    return it != json.end() && it->is_number() ? it->get<double>() : 0;
}

}  // namespace

void to_json(nlohmann::json& json, const Rect& rect) {
    json = nlohmann::json{
        {"x", rect.origin.x}, {"y", rect.origin.y}, {"width", rect.size.width}, {"height", rect.size.height}};
}

// Replaces the whole rectangle: {"x": 5, "width": "10"} gives x 5 and 0 for the rest.
void from_json(const nlohmann::json& json, Rect& rect) {
    rect = Rect(numberMember(json, "x"), numberMember(json, "y"), numberMember(json, "width"),
                numberMember(json, "height"));
}

}  // namespace platform
