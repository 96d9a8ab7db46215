#pragma once
// Wire forms of the simulated window server's messages.
//
// A request is a JSON object {"id": n, "op": "<concern>.<operation>", ...};
// its reply is {"id": n, "result": {...}} or {"id": n, "failure": {"message":
// text, "code": number?}}. A request with "reply": false is a notice: the
// server answers nothing (the socket's; an in-process world drops the reply). Events are {"event": "<name>", ...}; a server sends
// the events a request caused before that request's reply. Operations that
// report a display error code put it in the result as "error".
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/display/DisplayTypes.h"
#include "platform/display/GammaTables.h"
#include "platform/display/Screens.h"
#include "platform/display/VirtualDisplays.h"

namespace platform::sim {

using Json = nlohmann::json;

// Thrown by a handler for a request it cannot take (missing or mistyped
// field); the world answers it with a failure and changes nothing. Handlers
// read and check every field before they change anything.
struct BadRequest : std::runtime_error {
    explicit BadRequest(const std::string& message) : std::runtime_error(message) {}
};

// Field readers that throw BadRequest naming the field.
std::uint32_t requireUInt32(const Json& message, std::string_view key);
std::int32_t requireInt32(const Json& message, std::string_view key);
std::uint64_t requireUInt64(const Json& message, std::string_view key);
double requireNumber(const Json& message, std::string_view key);
bool requireBool(const Json& message, std::string_view key);
std::string requireString(const Json& message, std::string_view key);
const Json& requireObject(const Json& message, std::string_view key);
const Json& requireArray(const Json& message, std::string_view key);
bool optionalBool(const Json& message, std::string_view key, bool fallback);

Json toJson(const DisplayMode& mode);
DisplayMode modeFromJson(const Json& value);  // throws BadRequest
Json toJson(const Rect& rect);                 // [x, y, width, height]
Rect rectFromJson(const Json& value);          // throws BadRequest
Json toJson(const TransferTable& table);
TransferTable tableFromJson(const Json& value);  // throws BadRequest
Json toJson(const ScreenInfo& screen);
ScreenInfo screenFromJson(const Json& value);
Json toJson(const VirtualDisplayDescriptor& descriptor);
VirtualDisplayDescriptor descriptorFromJson(const Json& value);
Json toJson(const VirtualDisplaySettings& settings);
VirtualDisplaySettings settingsFromJson(const Json& value);

// Replies.
Json resultReply(const Json& id, Json result);
Json failureReply(const Json& id, const std::string& message, std::optional<std::int64_t> code = std::nullopt);

}  // namespace platform::sim
