#pragma once
// Questions about the connected displays, answered from the window server's
// display services and the application's screen list at the moment of the
// call. Nothing is cached.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/display/DisplayTypes.h"
#include "platform/display/Screens.h"

namespace platform::gpu {
class PixelBuffer;
}

namespace platform {
class Defaults;
class DisplayServices;
class System;
}  // namespace platform

namespace vistrel {

// Vendor number of the virtual displays the program's own worker creates.
inline constexpr std::uint32_t kWorkerVirtualDisplayVendor = 22100;
// Vendor number of the iPad portrait display of the portrait companion.
inline constexpr std::uint32_t kPortraitVirtualDisplayVendor = 22096;

// Exactly one scaling session and exactly one virtual display (vendor 4400,
// 22100 or 0x6161706C) online.
bool isSoleVirtualDisplayOnline(std::size_t count, const std::optional<std::vector<std::uint32_t>>& vendors);

struct MirrorTriple {
    std::uint32_t display = 0;
    std::uint32_t mirrorOf = 0;  // 0 when it mirrors none
    std::uint32_t vendor = 0;
    bool operator==(const MirrorTriple&) const = default;
};

// The triples that are real mirror relations between physical, online displays.
std::vector<MirrorTriple> mirrorTargets(const std::vector<MirrorTriple>& triples);

// "physicalDisplayNames" of the app defaults; empty when missing or when any
// value is not text.
std::map<std::string, std::string> physicalDisplayNames(const platform::Defaults& appDefaults);

// The display's name, numbered (" 1", " 2" in key order) when several
// displays carry exactly the same name.
std::string disambiguateDisplayNames(const std::string& key, const std::map<std::string, std::string>& names);

// The questions asked of the window server; the services outlive this object.
class DisplayInventory {
public:
    DisplayInventory(platform::DisplayServices& displays, platform::Screens& screens);
    // Over the services of `system`; a missing one ends the process with its name.
    explicit DisplayInventory(platform::System& system);

    // The display key: the display's UUID text (upper case), else
    // "display-id-<identifier>".
    std::string displayUUIDKey(std::uint32_t display) const;

    // Vendor numbers of the online displays in the system's order; none when the
    // list cannot be read or holds 64 or more displays.
    std::optional<std::vector<std::uint32_t>> onlineDisplayVendors() const;

    // "<id>:<w>x<h>:<pw>x<ph>:<refresh>" per physical, unmirrored display in
    // ascending identifier order, joined with ";"; none when the list cannot be read.
    std::optional<std::string> physicalModeSignature() const;

    // Every online display as a mirror triple; empty when the list cannot be read.
    std::vector<MirrorTriple> onlineDisplayMirrors() const;

    // The application's screen whose display identifier is `displayID`.
    std::optional<platform::ScreenInfo> screen(std::uint32_t displayID) const;

    // (display UUID text, visible frame in top-left coordinates) per usable
    // screen, in screen order; a physical display shown through the worker's
    // virtual display is reported under its own UUID.
    std::vector<std::pair<std::string, platform::Rect>> visibleScreenFramesByDisplayUUID() const;

private:
    platform::DisplayServices& displays_;
    platform::Screens& screens_;
};

std::set<std::uint32_t> insertDisplayIDs(const std::vector<std::uint32_t>& ids, std::set<std::uint32_t> into);

// The marker a capture source proof draws on a display and looks for.
struct CaptureSourcePattern {
    std::vector<std::uint8_t> colours;  // 64 cells of an 8 x 8 grid, row by row, each 0 or 7
    platform::Rect rect;                // where the marker is drawn (points)
    platform::Size desktop;             // the display size it was made for
    bool operator==(const CaptureSourcePattern&) const = default;

    // 64 independent random cells from the system's random source, at (16, 16, 32, 32).
    static CaptureSourcePattern random(platform::Size desktop);

    // The cells whose centre pixel in a 32-bit BGRA buffer shows the cell's
    // colour (each set channel at least 175, each clear one at most 80); 0 for
    // any other buffer. 64 cells form an 8 x 8 grid, other counts 4 x 4.
    int matchingCells(const platform::gpu::PixelBuffer& buffer) const;
};

}  // namespace vistrel
