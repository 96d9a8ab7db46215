#pragma once
// The session request ("session.json") as the controller writes it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/display/DisplayTypes.h"
#include "resolution-worker/WorkerJson.h"

namespace brannock {

struct SessionRequest {
    std::uint32_t displayID = 0;
    std::string uuid;
    std::string monitorName;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<Json> restoreMode;  // present only when it is an object
    bool native = false;
    bool nativeHiDPIOnly = false;
    bool lowResolution = false;
    double refreshRateCap = 0;
    // Present only when an object whose "x", "y", "width" and "height" are numbers.
    std::optional<platform::Rect> resumeFrame;
};

// Decodes the file's bytes; nullopt when they are not one JSON object. A
// missing or mistyped member reads as 0, false or absent.
std::optional<SessionRequest> decodeSessionRequest(std::string_view bytes);

// The resume position of the request for the wanted size: both members of
// "resumeFrame" rounded (halves away from zero) when its size is the wanted
// size and both are finite and under 100000 in magnitude.
std::optional<std::pair<double, double>> resumePosition(const SessionRequest& request);

}  // namespace brannock
