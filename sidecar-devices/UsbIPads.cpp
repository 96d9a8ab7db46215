/*
 * Lists paired iPads on USB by opening each candidate, reading its values and closing it before
 * moving on. listUSBiPads owns the connection: recordOfOpenDevice runs only between a connect that
 * returned 0 and its disconnect, also when reading throws. The record carries a hash of the device
 * identifier, not the identifier itself.
 */
#include "sidecar-devices/UsbIPads.h"
#include "platform/core/Json.h"

#include <array>

#include <openssl/sha.h>

#include "platform/core/Uuid.h"
#include "platform/usb/UsbDevices.h"
#include "sidecar-devices/SidecarException.h"

namespace pallwick {

namespace {

// Checked before any device is opened, so a missing function gives no list rather than a failure
// halfway through.
constexpr const char* kMobileDeviceFunctions[] = {
    "AMDCreateDeviceList", "AMDeviceGetInterfaceType", "AMDeviceConnect",     "AMDeviceIsPaired",
    "AMDeviceCopyValue",   "AMDeviceCopyDeviceIdentifier", "AMDeviceDisconnect",
};

std::optional<std::string> textValue(platform::UsbDevices& usb, platform::UsbDeviceRef device, const char* key) {
    // A value of another JSON type, such as the number 7, counts as missing.
    std::optional<Json> value = valueOrRaise(usb.copyValue(device, key));
    if (value && value->is_string()) return value->get<std::string>();
    return std::nullopt;
}

// The record of an open device, or none when it is not a paired iPad.
std::optional<Json> recordOfOpenDevice(platform::UsbDevices& usb, platform::UsbDeviceRef device) {
    if (valueOrRaise(usb.isPaired(device)) == 0) return std::nullopt;
    std::optional<std::string> name = textValue(usb, device, "DeviceName");
    std::optional<std::string> model = textValue(usb, device, "ProductType");
    std::optional<std::string> deviceClass = textValue(usb, device, "DeviceClass");
    // An empty optional never equals "iPad", so a missing DeviceClass fails here too.
    bool isIPad = deviceClass == "iPad" && name && !name->empty() && model && model->starts_with("iPad");
    if (!isIPad) return std::nullopt;
    std::optional<std::string> identifier = valueOrRaise(usb.copyDeviceIdentifier(device));
    if (!identifier) return std::nullopt;
    return Json{{"id", hashedDeviceID(*identifier)}, {"name", *name}, {"model", *model}, {"kind", "iPad"}};
}

}  // namespace

std::string hashedDeviceID(const std::string& deviceIdentifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(deviceIdentifier.data()), deviceIdentifier.size(), digest);
    std::array<std::uint8_t, 16> bytes{};
    // Half of the 32-byte digest is kept, because a UUID holds 16 bytes.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = digest[i];
    return platform::Uuid(bytes).toString();
}

std::optional<std::vector<Json>> listUSBiPads(platform::UsbDevices* usb) {
    if (!usb || !usb->loadMobileDevice()) return std::nullopt;
    for (const char* function : kMobileDeviceFunctions) {
        if (!usb->hasFunction(function)) return std::nullopt;
    }
    std::optional<std::vector<platform::UsbDeviceRef>> devices = usb->createDeviceList();
    if (!devices) return std::nullopt;

    std::vector<Json> records;
    for (platform::UsbDeviceRef device : *devices) {
        // Tested before connect, so a device on another interface is not opened at all.
        if (valueOrRaise(usb->interfaceType(device)) != platform::kUsbInterfaceType) continue;
        if (valueOrRaise(usb->connect(device)) != 0) continue;
        std::optional<Json> record;
        // While an exception is under way the result of disconnect is ignored, so the caller sees
        // the original error.
        try {
            record = recordOfOpenDevice(*usb, device);
        } catch (...) {
            (void)usb->disconnect(device);
            throw;
        }
        // On the normal path a raising disconnect abandons the whole list, including records
        // already gathered.
        raiseOnError(usb->disconnect(device));
        if (record) records.push_back(std::move(*record));
    }
    return records;
}

}  // namespace pallwick
