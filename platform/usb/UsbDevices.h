#pragma once
// Devices attached to this Mac as the mobile device framework reports them:
// iOS devices with their interface type, pairing state and values.
//
// The framework is private and loaded at run time; a caller checks that it
// loaded and that every function it uses is exported before calling it.
// An Error from a call stands for an exception the framework raised. Main
// thread only; nothing is called back.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/Result.h"

namespace platform {

// A device of the current device list.
using UsbDeviceRef = std::uint64_t;

// Interface types a device can be attached through.
inline constexpr std::uint32_t kUsbInterfaceType = 1;
inline constexpr std::uint32_t kNetworkInterfaceType = 2;

class UsbDevices {
public:
    virtual ~UsbDevices();

    // Loads the framework; false when it is not there.
    virtual bool loadMobileDevice() = 0;
    // Whether the loaded framework exports the function named `name`
    // ("AMDCreateDeviceList", "AMDeviceConnect", ...).
    virtual bool hasFunction(const std::string& name) = 0;

    // AMDCreateDeviceList: the attached devices in the framework's order;
    // nullopt when the list cannot be created.
    virtual std::optional<std::vector<UsbDeviceRef>> createDeviceList() = 0;
    // AMDeviceGetInterfaceType.
    virtual Result<std::uint32_t> interfaceType(UsbDeviceRef device) = 0;
    // AMDeviceConnect: 0 when the device is now open.
    virtual Result<std::int32_t> connect(UsbDeviceRef device) = 0;
    // AMDeviceIsPaired: non-zero when the device trusts this Mac. Needs an open device.
    virtual Result<std::int32_t> isPaired(UsbDeviceRef device) = 0;
    // AMDeviceCopyValue without a domain: the value, of whatever type the
    // device keeps it in; nullopt when it has none. Needs an open device.
    virtual Result<std::optional<nlohmann::json>> copyValue(UsbDeviceRef device, const std::string& key) = 0;
    // AMDeviceCopyDeviceIdentifier.
    virtual Result<std::optional<std::string>> copyDeviceIdentifier(UsbDeviceRef device) = 0;
    // AMDeviceDisconnect: closes a device opened with connect().
    virtual Status disconnect(UsbDeviceRef device) = 0;
};

// Matching notifications of the I/O registry for USB devices (IOKit's
// IOServiceAddMatchingNotification on a notification port whose source is on
// the main run loop). Main thread only; callbacks run on the main run loop,
// once per batch of devices that matched or went.
class UsbDeviceNotifications {
public:
    enum class Kind {
        firstMatch,  // "IOServiceFirstMatch": a device was attached
        terminate,   // "IOServiceTerminate": a device went away
    };
    using Callback = std::function<void()>;
    virtual ~UsbDeviceNotifications();

    // Arms a notification for devices of `serviceClass` ("IOUSBHostDevice");
    // the iterator to release, or an error when it cannot be registered.
    virtual Result<std::uint32_t> addMatchingNotification(const std::string& serviceClass, Kind kind,
                                                          Callback callback) = 0;
    // No callback of `iterator` runs afterwards. Unknown iterators are ignored.
    virtual void release(std::uint32_t iterator) = 0;
};

}  // namespace platform
