#pragma once
// Virtual displays: displays that exist only in the window server, with the
// modes their creator gives them. Their lifetime is that of the creating
// process (and of the VirtualDisplay object): when either ends, the display
// goes offline, mirrors of it return to their own mode and the main display
// role moves as it does when a display is unplugged.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/display/DisplayTypes.h"

namespace platform {

struct VirtualDisplayDescriptor {
    std::string name;
    std::uint32_t vendorID = 0;
    std::uint32_t productID = 0;
    std::uint32_t serialNumber = 0;
    std::uint32_t maxPixelsWide = 0;  // modes larger than this are not offered
    std::uint32_t maxPixelsHigh = 0;
    Size sizeInMillimetres;
    Point whitePoint;
    Point redPrimary;
    Point greenPrimary;
    Point bluePrimary;
    // Label of the serial queue the platform's own notifications of this
    // display are delivered on (none are sent to callers here).
    std::string queueLabel;
};

struct VirtualDisplayMode {
    std::uint32_t width = 0;   // points
    std::uint32_t height = 0;  // points
    double refreshRate = 0;
};

struct VirtualDisplaySettings {
    // With HiDPI on, every mode is offered at twice its size in pixels and
    // also at its own size; off, only at its own size.
    bool hiDPI = false;
    std::vector<VirtualDisplayMode> modes;
};

class VirtualDisplay {
public:
    // Destroying the object removes the display.
    virtual ~VirtualDisplay() = default;
    // Assigned at creation; the display comes online with the first settings
    // that are applied.
    virtual DisplayID displayID() const = 0;
    // Replaces the display's modes. Refused (false) when no mode remains within
    // the descriptor's maximum pixel size or the window server refuses.
    virtual bool applySettings(const VirtualDisplaySettings& settings) = 0;
};

class VirtualDisplays {
public:
    virtual ~VirtualDisplays() = default;
    // False when this system has no virtual display support.
    virtual bool isAvailable() = 0;
    // Null when support is missing or the window server refuses.
    virtual std::unique_ptr<VirtualDisplay> create(const VirtualDisplayDescriptor& descriptor) = 0;
};

}  // namespace platform
