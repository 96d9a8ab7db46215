#pragma once
// The few live facts about displays that the layout rules read: whether a
// display is online and its UUID, vendor, serial and origin right now. The
// worker answers them from the display services; tests answer from a table.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/display/DisplayTypes.h"

namespace brannock {

inline constexpr std::uint32_t kScalingVendor = 22100;   // the worker's scaling virtual displays
inline constexpr std::uint32_t kPortraitVendor = 22096;  // the portrait companion's virtual display

class DisplayQueries {
public:
    virtual ~DisplayQueries() = default;
    virtual bool isOnline(std::uint32_t id) const = 0;
    // Canonical upper-case UUID text, "" when the system has none.
    virtual std::string uuidString(std::uint32_t id) const = 0;
    virtual std::uint32_t vendor(std::uint32_t id) const = 0;
    virtual std::uint32_t serial(std::uint32_t id) const = 0;
    virtual std::optional<platform::Point> origin(std::uint32_t id) const = 0;
    virtual std::uint32_t mainDisplay() const = 0;
};

}  // namespace brannock
