#pragma once
// The session request ("session.json"): written by the app, read by the worker.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/display/DisplayTypes.h"
#include "resolution-worker/protocol/Record.h"

namespace brannock::protocol {

struct SessionRequest {
    std::uint32_t displayID = 0;
    std::string uuid;
    std::string monitorName;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The mode to return to: {"width", "height", "pixelsWide", "pixelsHigh",
    // "refreshRate"}; read only when it is an object.
    std::optional<Json> restoreMode;
    // The target's origin when the app asked; the worker takes the origin from the layout.
    double x = 0;
    double y = 0;
    bool native = false;
    bool nativeHiDPIOnly = false;
    bool lowResolution = false;
    double refreshRateCap = 0;
    // Written as {} when absent; read only when "x", "y", "width" and "height" are all numbers.
    std::optional<platform::Rect> resumeFrame;

    // The members mapped as they are; restoreMode and resumeFrame are read by shape.
    template <class S, class V>
    static void fields(S& s, V&& v) {
        v("displayID", s.displayID), v("uuid", s.uuid), v("monitorName", s.monitorName), v("width", s.width);
        v("height", s.height), v("x", s.x), v("y", s.y), v("native", s.native);
        v("nativeHiDPIOnly", s.nativeHiDPIOnly), v("lowResolution", s.lowResolution);
        v("refreshRateCap", s.refreshRateCap);
    }
};

// The file's JSON object.
Json encodeSessionRequest(const SessionRequest& request);
// Nullopt when the bytes are not one JSON object. A missing or mistyped member
// reads as 0, false or absent.
std::optional<SessionRequest> decodeSessionRequest(std::string_view bytes);

}  // namespace brannock::protocol
