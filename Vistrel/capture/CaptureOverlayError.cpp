/*
 * Turns a capture failure case into a sentence for the user and into a general platform error that
 * can be recognised again later. error() stores the case's enum value as the code beside kDomain,
 * and matches() compares exactly these two, so the message text plays no part in telling errors
 * apart.
 */
#include "Vistrel/capture/CaptureOverlayError.h"

namespace vistrel {

namespace {
// Codes are small enum positions that other error sources may use as well; the domain keeps a
// foreign code 0 from passing for displayNotShareable.
constexpr const char* kDomain = "CaptureOverlayError";
}

std::string CaptureOverlayError::description() const {
    switch (kind) {
        case Case::displayNotShareable:
            return "ScreenCaptureKit could not capture display " + std::to_string(display) +
                   ". Screen Recording permission may be needed.";
        case Case::noMetalDevice: return "Metal is not available on this Mac.";
        case Case::recoveryUnavailable: return "The independent recovery process is unavailable. Reopen Vistrel before enabling filters.";
        case Case::cannotCreateCommandQueue: return "Could not create a Metal command queue.";
        case Case::overlayNotShareable: return "Waiting for the new overlay to become available for capture exclusion.";
        case Case::geometryChanged: return "The display geometry changed while capture was starting.";
        case Case::captureMetadataUnverified: return "macOS returned inconsistent display information for this filter.";
        case Case::captureUnresponsive: return "Screen activity stopped producing fresh pictures.";
        case Case::contentUnresponsive: return "The captured picture no longer matches the live desktop.";
        case Case::presentationUnresponsive: return "The display stopped presenting new filter frames.";
        case Case::sourceUnverified: return "The capture source could not be verified; the live desktop remains visible.";
        case Case::wrongDisplayRoute:
            return "macOS returned a different display for this filter. The unfiltered desktop remains visible while routing is repaired.";
    }
    // Reached only when kind holds a value outside the enum. With no default branch above, a
    // compiler that checks enum switches can point out a new case without a text.
    return {};
}

// CaptureOverlayController::fail() tests the same three cases one by one on the converted error,
// so a change to this set has to be made there too.
bool CaptureOverlayError::routingFailure() const {
    return kind == Case::captureMetadataUnverified || kind == Case::sourceUnverified || kind == Case::wrongDisplayRoute;
}

platform::Error CaptureOverlayError::error() const { return platform::Error(description(), static_cast<std::int64_t>(kind), kDomain); }

bool CaptureOverlayError::matches(const platform::Error& error, Case kind) {
    return error.domain == kDomain && error.code == static_cast<std::int64_t>(kind);
}

}  // namespace vistrel
