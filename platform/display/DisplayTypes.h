#pragma once
// Value types shared by the display services: identifiers, geometry, modes,
// error codes and the reconfiguration flags.
//
// Geometry is in global points with the origin at the top-left corner of the
// main display and y growing downwards (display bounds, origins). Screens
// (Screens.h) use the application framework's flipped convention instead.
#include <cstdint>
#include <string>

namespace platform {

// A display identifier; 0 is no display.
using DisplayID = std::uint32_t;
inline constexpr DisplayID kNoDisplay = 0;

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    Rect() = default;
    Rect(double x, double y, double width, double height) : origin{x, y}, size{width, height} {}
    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
    double width() const { return size.width; }
    double height() const { return size.height; }
    bool isEmpty() const { return !(size.width > 0) || !(size.height > 0); }
    bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
    bool intersects(const Rect& other) const {
        return minX() < other.maxX() && other.minX() < maxX() && minY() < other.maxY() && other.minY() < maxY();
    }
    bool operator==(const Rect&) const = default;
};

// Error codes of the display services, with the values the Mac uses.
enum class DisplayError : std::int32_t {
    success = 0,
    failure = 1000,
    illegalArgument = 1001,
    invalidConnection = 1002,
    cannotComplete = 1004,
    notImplemented = 1006,
    rangeCheck = 1007,
    typeCheck = 1008,
    invalidOperation = 1010,
    noneAvailable = 1011,
};
// Lower-case name ("success", "illegal-argument", ...), for log lines.
const char* toString(DisplayError error);
// The code as a number (what replies and logs print).
inline std::int32_t code(DisplayError error) { return static_cast<std::int32_t>(error); }
// Any number back to an error; unknown non-zero values map to failure.
DisplayError displayErrorFromCode(std::int64_t value);

// A value and the error of the call that produced it. On failure the value is
// the type's default.
template <typename T>
struct DisplayResult {
    DisplayError error = DisplayError::success;
    T value{};
    bool ok() const { return error == DisplayError::success; }
};

// Reconfiguration summary flags, as the Mac's window server reports them.
using DisplayChangeFlags = std::uint32_t;
namespace display_change {
inline constexpr DisplayChangeFlags beginConfiguration = 1u << 0;
inline constexpr DisplayChangeFlags moved = 1u << 1;
inline constexpr DisplayChangeFlags setMain = 1u << 2;
inline constexpr DisplayChangeFlags setMode = 1u << 3;
inline constexpr DisplayChangeFlags add = 1u << 4;
inline constexpr DisplayChangeFlags remove = 1u << 5;
inline constexpr DisplayChangeFlags enabled = 1u << 8;
inline constexpr DisplayChangeFlags disabled = 1u << 9;
inline constexpr DisplayChangeFlags mirror = 1u << 10;
inline constexpr DisplayChangeFlags unMirror = 1u << 11;
inline constexpr DisplayChangeFlags desktopShapeChanged = 1u << 12;
}  // namespace display_change

// I/O flags of a display mode.
inline constexpr std::uint32_t kDisplayModeValidFlag = 0x00000001;
inline constexpr std::uint32_t kDisplayModeSafeFlag = 0x00000002;
inline constexpr std::uint32_t kDisplayModeDefaultFlag = 0x00000004;
inline constexpr std::uint32_t kDisplayModeNativeFlag = 0x02000000;

// One display mode. `width`/`height` are points, `pixelWidth`/`pixelHeight`
// the backing size; `refreshRate` is 0 where the display reports none.
// `modeID` is unique among the modes of one display.
struct DisplayMode {
    std::int32_t modeID = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pixelWidth = 0;
    std::uint32_t pixelHeight = 0;
    double refreshRate = 0;
    std::uint32_t ioFlags = kDisplayModeValidFlag | kDisplayModeSafeFlag;
    bool usableForDesktop = true;
    // A low-resolution (1x) mode whose size also exists as a HiDPI mode; only
    // listed when the caller asks for duplicate low-resolution modes.
    bool duplicateLowResolution = false;

    bool isNative() const { return (ioFlags & kDisplayModeNativeFlag) != 0; }
    bool operator==(const DisplayMode&) const = default;
};

// How long a completed configuration lasts.
enum class ConfigureOption {
    forSession,   // until logout
    permanently,  // also after logout
};

// Vendor numbers the system itself gives some displays.
inline constexpr std::uint32_t kSidecarVendorNumber = 0x6161706C;
// The other vendor number of a virtual display the system creates.
inline constexpr std::uint32_t kSystemVirtualVendorNumber = 4400;

}  // namespace platform
