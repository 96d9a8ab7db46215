#pragma once
// The iPads attached by USB that trust this Mac, as device records
// {"id": list identifier, "name", "model", "kind": "iPad"}.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform {
class UsbDevices;
}

namespace pallwick {

using Json = nlohmann::json;

// In the framework's order; nullopt when the framework or one of its seven
// functions is missing or no device list can be made. `usb` may be null.
// Throws SidecarException when the framework raises (an open device is
// closed first).
std::optional<std::vector<Json>> listUSBiPads(platform::UsbDevices* usb);

// The list identifier of a USB device identifier: the first 16 bytes of the
// SHA-256 digest of its UTF-8 bytes, as upper-case UUID text.
std::string hashedDeviceID(const std::string& deviceIdentifier);

}  // namespace pallwick
