#pragma once
// The JSON type for headers that only declare functions over it (records'
// converters, replies). The full header, platform/core/Json.h, belongs in the
// sources that build or read JSON values.
#include <nlohmann/json_fwd.hpp>

namespace platform::json {

using Json = nlohmann::json;

}  // namespace platform::json
