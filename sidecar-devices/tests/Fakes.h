/*
 * Lets tests script what USB, Sidecar and the display system report, with no hardware involved. A
 * test fills the public fields, hands the fakes to the code under test as service interfaces, and
 * afterwards reads counters and logs to see what was asked of them. Display changes pass through a
 * transaction: beginning one copies the current displays, the configure calls edit the copy, and
 * completing it puts the copy in place. A Sidecar connection changes nothing by itself, so the
 * test's own callback has to update the manager and the displays.
 */
#pragma once
// Small in-memory stand-ins for the USB, Sidecar and display services.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/RunLoop.h"
#include "platform/display/DisplayServices.h"
#include "platform/sidecar/SidecarDevices.h"
#include "platform/usb/UsbDevices.h"
#include "platform/core/Json.h"

namespace pallwick::testing {

// The defaults describe a paired iPad that connects without error, so a test changes just the
// field whose effect it wants to see.
struct FakeUsbDevice {
    std::string identifier = "00008103-000A1B2C3D4E5F60";
    std::uint32_t interfaceType = platform::kUsbInterfaceType;
    std::int32_t connectResult = 0;
    bool paired = true;
    std::map<std::string, nlohmann::json> values{
        {"DeviceName", "Studio iPad"}, {"ProductType", "iPad13,4"}, {"DeviceClass", "iPad"}};
    bool raiseOnValues = false;
};

// A device reference is an index into devices, with no bounds check, so a test must not remove
// entries while the code still holds references. Appending keeps earlier references valid, since
// they are numbers and not pointers.
class FakeUsbDevices final : public platform::UsbDevices {
public:
    std::vector<FakeUsbDevice> devices;
    bool frameworkPresent = true;
    std::string missingFunction;
    bool listFails = false;
    // Goes up on a successful connect and down on a disconnect, so it is back at zero when the
    // calls balance.
    int openDevices = 0;

    bool loadMobileDevice() override { return frameworkPresent; }
    bool hasFunction(const std::string& name) override { return name != missingFunction; }
    std::optional<std::vector<platform::UsbDeviceRef>> createDeviceList() override {
        if (listFails) return std::nullopt;
        std::vector<platform::UsbDeviceRef> refs;
        for (std::size_t i = 0; i < devices.size(); ++i) refs.push_back(i);
        return refs;
    }
    platform::Result<std::uint32_t> interfaceType(platform::UsbDeviceRef d) override { return devices[d].interfaceType; }
    platform::Result<std::int32_t> connect(platform::UsbDeviceRef d) override {
        if (devices[d].connectResult == 0) ++openDevices;
        return devices[d].connectResult;
    }
    platform::Result<std::int32_t> isPaired(platform::UsbDeviceRef d) override { return devices[d].paired ? 1 : 0; }
    platform::Result<std::optional<nlohmann::json>> copyValue(platform::UsbDeviceRef d, const std::string& key) override {
        if (devices[d].raiseOnValues) return platform::Error("raised");
        auto it = devices[d].values.find(key);
        if (it == devices[d].values.end()) return std::optional<nlohmann::json>();
        return std::optional<nlohmann::json>(it->second);
    }
    platform::Result<std::optional<std::string>> copyDeviceIdentifier(platform::UsbDeviceRef d) override {
        return std::optional<std::string>(devices[d].identifier);
    }
    platform::Status disconnect(platform::UsbDeviceRef) override {
        --openDevices;
        return {};
    }
};

// An object that answers getters from a table of values.
class FakeSidecarObject : public platform::SidecarObject {
public:
    std::map<std::string, platform::SidecarValue> values;
    std::map<std::string, MethodSignature> signatures;

    // Fills both tables together, because respondsToSelector and methodSignature read signatures
    // while send reads values. The default signature is an object return with two arguments, the
    // receiver and the selector that Objective-C passes implicitly. Setting a selector again
    // replaces both entries.
    void set(const std::string& selector, platform::SidecarValue value, MethodSignature signature = {"@", 2}) {
        values[selector] = std::move(value);
        signatures[selector] = signature;
    }
    bool respondsToSelector(const std::string& selector) const override { return signatures.count(selector) > 0; }
    std::optional<MethodSignature> methodSignature(const std::string& selector) const override {
        auto it = signatures.find(selector);
        if (it == signatures.end()) return std::nullopt;
        return it->second;
    }
    platform::Result<platform::SidecarValue> send(const std::string& selector) override {
        auto it = values.find(selector);
        // An unknown selector answers nil and not an error, so a caller that skips
        // respondsToSelector sees a missing value.
        return it == values.end() ? platform::SidecarValue::nil() : it->second;
    }
};

inline std::shared_ptr<FakeSidecarObject> makeSidecarDevice(const std::string& uuid, const std::string& name,
                                                            const std::string& model = "iPad13,4") {
    auto device = std::make_shared<FakeSidecarObject>();
    device->set("identifier", platform::SidecarValue::ofUuid(uuid));
    device->set("name", platform::SidecarValue::ofText(name));
    device->set("model", platform::SidecarValue::ofText(model));
    device->set("localizedDeviceType", platform::SidecarValue::ofText("iPad"));
    device->set("offersAdditionalDisplay", platform::SidecarValue::ofNumber(1), {"B", 2});
    return device;
}

// The three lists are independent and nothing here moves a device between them, so a test that
// wants a connected device has to fill connected itself.
class FakeSidecarManager final : public platform::SidecarDisplayManager {
public:
    std::vector<platform::SidecarObjectPtr> devices, recent, connected;
    bool canConnect = true;
    // Called for each connect; the test answers through `completion` (or never).
    std::function<void(const platform::SidecarObjectPtr&, ConnectCompletion)> onConnect;
    int connects = 0;

    bool respondsToSelector(const std::string& selector) const override {
        if (selector == "connectToDevice:completion:") return canConnect;
        return selector == "devices" || selector == "recentDevices" || selector == "connectedDevices";
    }
    std::optional<MethodSignature> methodSignature(const std::string& selector) const override {
        // Four arguments: the receiver, the selector, the device and the completion; v is a void
        // return.
        if (selector == "connectToDevice:completion:") return MethodSignature{"v", 4};
        if (respondsToSelector(selector)) return MethodSignature{"@", 2};
        return std::nullopt;
    }
    platform::Result<platform::SidecarValue> send(const std::string& selector) override {
        if (selector == "devices") return platform::SidecarValue::ofArray(devices);
        if (selector == "recentDevices") return platform::SidecarValue::ofArray(recent);
        if (selector == "connectedDevices") return platform::SidecarValue::ofArray(connected);
        return platform::SidecarValue::nil();
    }
    platform::Status connectToDevice(const platform::SidecarObjectPtr& device, ConnectCompletion completion) override {
        // Counted before the callback, so an attempt is recorded even when nobody answers it.
        // Without onConnect the completion is dropped and the call still reports success, which
        // leaves the caller to its own time limit. A callback may answer at once, before this
        // method returns.
        ++connects;
        if (onConnect) onConnect(device, std::move(completion));
        return {};
    }
    platform::Status disconnectFromDevice(const platform::SidecarObjectPtr&, ConnectCompletion) override {
        return platform::Error("the device tool never disconnects");
    }
};

class FakeSidecarDevices final : public platform::SidecarDevices {
public:
    // Shared with the code under test: sharedManager hands out this same object, so later changes
    // by the test are seen by callers that already hold it.
    std::shared_ptr<FakeSidecarManager> manager = std::make_shared<FakeSidecarManager>();
    bool frameworkPresent = true;
    bool loadSidecarCore() override { return frameworkPresent; }
    bool classRespondsToSelector(const std::string& cls, const std::string& sel) override {
        return manager && cls == "SidecarDisplayManager" && sel == "sharedManager";
    }
    platform::Result<std::shared_ptr<platform::SidecarDisplayManager>> sharedManager() override {
        return std::shared_ptr<platform::SidecarDisplayManager>(manager);
    }
};

// An id must not be 0, since 0 stands for no display in mirrorOf and in the answer of
// mainDisplayID.
struct FakeDisplay {
    platform::DisplayID id = 1;
    std::uint32_t vendor = 0x610;
    bool builtIn = false;
    platform::Rect bounds{0, 0, 1512, 982};
    platform::DisplayID mirrorOf = 0;
    std::optional<platform::DisplayMode> mode = platform::DisplayMode{1, 1512, 982, 3024, 1964, 120};
};

// Displays with a main display (the one at origin 0, 0 that mirrors none)
// and transactions that stop mirroring and move origins.
class FakeDisplayServices final : public platform::DisplayServices {
public:
    std::vector<FakeDisplay> displays;
    bool listFails = false;
    platform::DisplayError failOrigin = platform::DisplayError::success;
    // Configuration calls in order, as text, so a test can compare the whole sequence. A failed
    // origin, a change of mode and a call for an unknown id leave no entry.
    std::vector<std::string> log;

    // The pointer goes into the displays vector, so adding a display or completing a configuration
    // can make it invalid; look it up again afterwards.
    FakeDisplay* find(platform::DisplayID id) {
        for (auto& d : displays)
            if (d.id == id) return &d;
        return nullptr;
    }

    platform::DisplayResult<std::vector<platform::DisplayID>> onlineDisplayList(std::uint32_t max) override {
        if (listFails) return {platform::DisplayError::failure, {}};
        std::vector<platform::DisplayID> ids;
        for (auto& d : displays)
            if (ids.size() < max) ids.push_back(d.id);
        return {platform::DisplayError::success, ids};
    }
    platform::DisplayResult<std::vector<platform::DisplayID>> activeDisplayList(std::uint32_t max) override {
        auto list = onlineDisplayList(max);
        std::erase_if(list.value, [&](platform::DisplayID id) { return !isActive(id); });
        return list;
    }
    platform::DisplayResult<std::uint32_t> onlineDisplayCount() override {
        return {platform::DisplayError::success, std::uint32_t(displays.size())};
    }
    platform::DisplayResult<std::uint32_t> activeDisplayCount() override {
        return {platform::DisplayError::success, std::uint32_t(activeDisplayList(64).value.size())};
    }
    platform::DisplayID mainDisplayID() override {
        // The mirror test is needed because a mirroring display can itself have its stored origin
        // at 0, 0. With no match the answer is 0; among several the first in the vector wins.
        for (auto& d : displays)
            if (d.mirrorOf == 0 && d.bounds.origin == platform::Point{0, 0}) return d.id;
        return 0;
    }
    std::optional<platform::Uuid> displayUUID(platform::DisplayID) override { return std::nullopt; }
    std::uint32_t vendorNumber(platform::DisplayID id) override { return find(id) ? find(id)->vendor : 0; }
    std::uint32_t modelNumber(platform::DisplayID) override { return 0; }
    std::uint32_t serialNumber(platform::DisplayID) override { return 0; }
    bool isBuiltin(platform::DisplayID id) override { return find(id) && find(id)->builtIn; }
    bool isOnline(platform::DisplayID id) override { return find(id) != nullptr; }
    bool isActive(platform::DisplayID id) override { return find(id) && find(id)->mirrorOf == 0; }
    // Without the check for 0, an id of 0 would count as main whenever there is no main display.
    bool isMain(platform::DisplayID id) override { return id != 0 && id == mainDisplayID(); }
    platform::Rect bounds(platform::DisplayID id) override {
        FakeDisplay* d = find(id);
        if (!d) return {};
        // A mirror shows its source's rectangle: display 5 stored as 1180 by 820 and mirroring a
        // 1512 by 982 display reports 1512 by 982. Its own rectangle is used when the source is
        // gone.
        if (d->mirrorOf && find(d->mirrorOf)) return find(d->mirrorOf)->bounds;
        return d->bounds;
    }
    double rotation(platform::DisplayID) override { return 0; }
    platform::Size screenSizeMillimetres(platform::DisplayID) override { return {}; }
    std::optional<platform::DisplayMode> currentMode(platform::DisplayID id) override {
        return find(id) ? find(id)->mode : std::nullopt;
    }
    std::vector<platform::DisplayMode> allModes(platform::DisplayID id, bool) override {
        auto m = currentMode(id);
        return m ? std::vector<platform::DisplayMode>{*m} : std::vector<platform::DisplayMode>{};
    }
    platform::DisplayID mirrorsDisplay(platform::DisplayID id) override { return find(id) ? find(id)->mirrorOf : 0; }
    bool isInMirrorSet(platform::DisplayID id) override {
        if (mirrorsDisplay(id)) return true;
        for (auto& d : displays)
            if (d.mirrorOf == id) return true;
        return false;
    }
    platform::DisplayID primaryDisplay(platform::DisplayID id) override {
        return mirrorsDisplay(id) ? mirrorsDisplay(id) : id;
    }

    platform::DisplayResult<platform::DisplayConfigRef> beginConfiguration() override {
        // Edits go to this copy, so the queries keep answering from the old arrangement until
        // completion. The methods ignore the reference they are given, so there is one transaction
        // at a time and a new begin discards unfinished edits.
        pending_ = displays;
        return {platform::DisplayError::success, 7};
    }
    platform::DisplayError configureDisplayWithMode(platform::DisplayConfigRef, platform::DisplayID,
                                                    const platform::DisplayMode&) override {
        return platform::DisplayError::success;
    }
    platform::DisplayError configureDisplayOrigin(platform::DisplayConfigRef, platform::DisplayID id, std::int32_t x,
                                                  std::int32_t y) override {
        if (failOrigin != platform::DisplayError::success) return failOrigin;
        for (auto& d : pending_)
            if (d.id == id) {
                d.bounds.origin = {double(x), double(y)};
                log.push_back("origin " + std::to_string(id) + " " + std::to_string(x) + "," + std::to_string(y));
            }
        return platform::DisplayError::success;
    }
    platform::DisplayError configureDisplayMirrorOfDisplay(platform::DisplayConfigRef, platform::DisplayID id,
                                                           platform::DisplayID source) override {
        for (auto& d : pending_)
            if (d.id == id) {
                // A display leaving a mirror set keeps the rectangle it showed.
                if (d.mirrorOf && !source) {
                    // Display 5 stored as 1180 by 820 leaves display 1 with 0, 0, 1512, 982. This
                    // overwrites the origin too, so an origin set earlier in the same transaction
                    // would be lost; stop mirroring first, then move.
                    for (auto& s : pending_)
                        if (s.id == d.mirrorOf) d.bounds = s.bounds;
                }
                d.mirrorOf = source;
                log.push_back("mirror " + std::to_string(id) + " -> " + std::to_string(source));
            }
        return platform::DisplayError::success;
    }
    platform::DisplayError completeConfiguration(platform::DisplayConfigRef, platform::ConfigureOption option) override {
        log.push_back(option == platform::ConfigureOption::forSession ? "complete session" : "complete permanently");
        // Replaces the whole vector, so a display the test added after beginConfiguration
        // disappears here. The option changes the log entry alone.
        displays = pending_;
        return platform::DisplayError::success;
    }
    platform::DisplayError cancelConfiguration(platform::DisplayConfigRef) override {
        log.push_back("cancel");
        return platform::DisplayError::success;
    }
    platform::DisplayResult<platform::ReconfigurationCallbackID> registerReconfigurationCallback(
        ReconfigurationCallback) override {
        // The callback is dropped and never called, so code under test learns of changes here by
        // asking again.
        return {platform::DisplayError::success, 1};
    }
    platform::DisplayError removeReconfigurationCallback(platform::ReconfigurationCallbackID) override {
        return platform::DisplayError::success;
    }

private:
    std::vector<FakeDisplay> pending_;
};

}  // namespace pallwick::testing
