#pragma once
// Other applications' windows through the Accessibility interface: an
// application's window elements, their frame and state attributes read in
// one request, and setting their size and position. Every call has a
// messaging time-out (seconds); an application that does not answer in time
// fails the call with `cannotComplete`. Geometry is in global points, top-left
// origin, y down. Any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Duration.h"
#include "platform/display/DisplayTypes.h"

namespace platform {

// An element of another application (a window); 0 is none.
using AXElement = std::uint64_t;

// The Accessibility error codes the callers tell apart.
enum class AXError : std::int32_t {
    success = 0,
    failure = -25200,
    illegalArgument = -25201,
    invalidUIElement = -25202,
    cannotComplete = -25204,
    attributeUnsupported = -25205,
    notImplemented = -25208,
    apiDisabled = -25211,
    noValue = -25212,
};

inline constexpr const char* kAXStandardWindowSubrole = "AXStandardWindow";

// "AXPosition", "AXSize", "AXMinimized", "AXSubrole" and "AXFullScreen";
// a member the element does not have is absent.
struct AXWindowAttributes {
    std::optional<Point> position;
    std::optional<Size> size;
    std::optional<bool> minimized;
    std::optional<std::string> subrole;
    std::optional<bool> fullScreen;
};

template <typename T>
struct AXResult {
    AXError error = AXError::success;
    T value{};
    bool ok() const { return error == AXError::success; }
};

class AccessibilityWindows {
public:
    virtual ~AccessibilityWindows() = default;
    // The application's "AXWindows", front to back.
    virtual AXResult<std::vector<AXElement>> windows(std::int64_t processIdentifier, Seconds timeout) = 0;
    virtual AXResult<AXWindowAttributes> windowAttributes(AXElement window, Seconds timeout) = 0;
    // The application's "AXFocusedWindow"; noValue when it has none.
    virtual AXResult<AXElement> focusedWindow(std::int64_t processIdentifier, Seconds timeout) {
        (void)processIdentifier;
        (void)timeout;
        return {AXError::noValue, 0};
    }
    // "AXSize" and "AXPosition": the window server moves the window as its
    // application would.
    virtual AXError setSize(AXElement window, Size size, Seconds timeout) = 0;
    virtual AXError setPosition(AXElement window, Point position, Seconds timeout) = 0;
};

}  // namespace platform
