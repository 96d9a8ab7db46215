#pragma once
// The frame record of a rectangle, {"x", "y", "width", "height"}, for
// records that carry one (nlohmann::json finds these by argument lookup).
#include <nlohmann/json_fwd.hpp>

#include "platform/display/DisplayTypes.h"

namespace platform {

// Written as four numbers; read tolerantly: a missing or non-numeric member
// reads as 0.
void to_json(nlohmann::json& json, const Rect& rect);
void from_json(const nlohmann::json& json, Rect& rect);

}  // namespace platform
