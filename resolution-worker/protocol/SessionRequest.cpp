/*
 * Writes a session request as JSON and reads it back: the plain members go through the record
 * mapping, and the two optional objects are handled by hand on both sides.
 */
#include "resolution-worker/protocol/SessionRequest.h"

#include "platform/display/RectJson.h"

namespace brannock::protocol {

Json encodeSessionRequest(const SessionRequest& request) {
    Json object = toJson(request);
    if (request.restoreMode) object["restoreMode"] = *request.restoreMode;
    // The empty object has no "x", so decoding leaves the frame absent again.
    object["resumeFrame"] = request.resumeFrame ? Json(*request.resumeFrame) : Json::object();
    return object;
}

std::optional<SessionRequest> decodeSessionRequest(std::string_view bytes) {
    auto parsed = platform::json::parse(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& r = *parsed;
    SessionRequest request = fromJson<SessionRequest>(r);
    if (auto mode = r.find("restoreMode"); mode != r.end() && mode->is_object()) request.restoreMode = *mode;
    if (auto frame = r.find("resumeFrame"); frame != r.end() && frame->is_object()) {
        bool complete = true;
        // `contains` must come before the index: on a const object, indexing a missing key is
        // undefined.
        for (const char* key : {"x", "y", "width", "height"})
            complete = complete && frame->contains(key) && (*frame)[key].is_number();
        if (complete) request.resumeFrame = frame->get<platform::Rect>();
    }
    return request;
}

}  // namespace brannock::protocol
