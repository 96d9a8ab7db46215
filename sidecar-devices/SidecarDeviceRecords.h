#pragma once
// Sidecar devices as device records {"id": Sidecar identifier, "name",
// "model", "kind"}, read from the display manager with every getter checked
// by name and signature first.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/sidecar/SidecarDevices.h"

namespace pallwick {

using Json = nlohmann::json;

// The shared display manager; null when the framework, the class or its
// sharedManager is missing. `sidecar` may be null.
std::shared_ptr<platform::SidecarDisplayManager> sidecarDisplayManager(platform::SidecarDevices* sidecar);

// The answer of a getter that takes no arguments and returns an object;
// none when the object is null, does not respond or has another signature,
// or the answer is nil. Throws SidecarException when the framework raises.
std::optional<platform::SidecarValue> callObjectGetter(const platform::SidecarObjectPtr& object,
                                                       const std::string& selector);

// The records of the devices that can serve as an additional display; none
// when the value is not an array.
std::optional<std::vector<Json>> sidecarDeviceRecords(const std::optional<platform::SidecarValue>& value);

// The records of one of the manager's device lists ("devices",
// "recentDevices", "connectedDevices"); empty when there are none.
std::vector<Json> managerDeviceRecords(const platform::SidecarObjectPtr& manager, const std::string& selector);

// The records of the manager's "devices".
std::vector<Json> knownDeviceRecords(const platform::SidecarObjectPtr& manager);

// Upper-case UUID text of the device's "identifier" (a UUID, or text that
// parses as one); none otherwise.
std::optional<std::string> sidecarDeviceIdentifier(const platform::SidecarObjectPtr& device);

// "offersAdditionalDisplay", when the device answers it with a Boolean method.
bool deviceOffersAdditionalDisplay(const platform::SidecarObjectPtr& device);

}  // namespace pallwick
