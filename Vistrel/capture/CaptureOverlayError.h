#pragma once
// The errors of a display's capture session, with their user-facing texts.
#include <cstdint>
#include <string>

#include "platform/core/Result.h"

namespace vistrel {

struct CaptureOverlayError {
    enum class Case {
        displayNotShareable,
        noMetalDevice,
        recoveryUnavailable,
        cannotCreateCommandQueue,
        overlayNotShareable,
        geometryChanged,
        captureMetadataUnverified,
        captureUnresponsive,
        contentUnresponsive,
        presentationUnresponsive,
        sourceUnverified,
        wrongDisplayRoute,
    };
    Case kind;
    std::uint32_t display = 0;  // displayNotShareable only

    std::string description() const;
    // captureMetadataUnverified, sourceUnverified and wrongDisplayRoute.
    bool routingFailure() const;
    // As an error value: the description, the case as code, domain "CaptureOverlayError".
    platform::Error error() const;
    // The case of an error made by error(), if it is one.
    static bool matches(const platform::Error& error, Case kind);

    bool operator==(const CaptureOverlayError&) const = default;
};

}  // namespace vistrel
