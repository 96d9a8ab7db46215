#pragma once
// The scaling session request the controller writes for the resolution
// worker: the laptop-4k world's external display (display 2, 1920 x 1080
// points at 3840 x 2160 pixels, right of the built-in panel) shown at
// `width` x `height` through a virtual display of the worker's own.
// Header only.
#include "platform/core/Json.h"

namespace integration {

inline constexpr const char* kLaptop4kExternalUUID = "8F2B6A3C-1D4E-4F5A-9B6C-7D8E9F0A1B2C";

inline platform::json::Json laptop4kSessionRequest(int width, int height) {
    return {{"displayID", 2},
            {"uuid", kLaptop4kExternalUUID},
            {"monitorName", "LG UltraFine"},
            {"width", width},
            {"height", height},
            {"restoreMode",
             {{"width", 1920.0}, {"height", 1080.0}, {"pixelsWide", 3840.0}, {"pixelsHigh", 2160.0}, {"refreshRate", 60.0}}},
            {"x", 1440.0},
            {"y", 0.0},
            {"native", false},
            {"nativeHiDPIOnly", false},
            {"refreshRateCap", 0.0},
            {"lowResolution", false},
            {"resumeFrame", platform::json::Json::object()}};
}

}  // namespace integration
