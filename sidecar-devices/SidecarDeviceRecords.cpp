/*
 * Turns the objects of the Sidecar display manager into JSON records. A getter is looked up by
 * name and its signature checked before it is sent, so a selector that is gone or has changed
 * shape yields no value instead of a bad call. Values pass from callObjectGetter through the text
 * and identifier readers to sidecarDeviceRecords, which leaves out a device lacking a required
 * field. A failed Result becomes a SidecarException, and nothing here catches it.
 */
#include "sidecar-devices/SidecarDeviceRecords.h"
#include "platform/core/Json.h"

#include "platform/core/Uuid.h"
#include "sidecar-devices/SidecarException.h"

namespace pallwick {

using platform::SidecarValue;

std::shared_ptr<platform::SidecarDisplayManager> sidecarDisplayManager(platform::SidecarDevices* sidecar) {
    if (!sidecar || !sidecar->loadSidecarCore()) return nullptr;
    if (!sidecar->classRespondsToSelector("SidecarDisplayManager", "sharedManager")) return nullptr;
    return valueOrRaise(sidecar->sharedManager());
}

std::optional<SidecarValue> callObjectGetter(const platform::SidecarObjectPtr& object, const std::string& selector) {
    if (!object || !object->respondsToSelector(selector)) return std::nullopt;
    std::optional<platform::SidecarObject::MethodSignature> signature = object->methodSignature(selector);
    // An Objective-C signature counts the hidden self and _cmd, so 2 means the method takes no
    // arguments of its own. A return encoding that starts with "@" is an object.
    if (!signature || signature->argumentCount != 2 || !signature->returnType.starts_with("@")) return std::nullopt;
    SidecarValue value = valueOrRaise(object->send(selector));
    if (value.kind == SidecarValue::Kind::nil) return std::nullopt;
    return value;
}

namespace {

std::optional<std::string> textGetter(const platform::SidecarObjectPtr& object, const std::string& selector) {
    std::optional<SidecarValue> value = callObjectGetter(object, selector);
    if (value && value->kind == SidecarValue::Kind::text) return value->text;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> sidecarDeviceIdentifier(const platform::SidecarObjectPtr& device) {
    std::optional<SidecarValue> value = callObjectGetter(device, "identifier");
    if (!value) return std::nullopt;
    if (value->kind != SidecarValue::Kind::uuid && value->kind != SidecarValue::Kind::text) return std::nullopt;
    // Parsing and writing back gives lower-case and upper-case identifiers the same spelling, so
    // ids can be compared as plain strings.
    std::optional<platform::Uuid> uuid = platform::Uuid::parse(value->text);
    if (!uuid) return std::nullopt;
    return uuid->toString();
}

bool deviceOffersAdditionalDisplay(const platform::SidecarObjectPtr& device) {
    const std::string selector = "offersAdditionalDisplay";
    if (!device || !device->respondsToSelector(selector)) return false;
    std::optional<platform::SidecarObject::MethodSignature> signature = device->methodSignature(selector);
    if (!signature || signature->argumentCount != 2) return false;
    // BOOL is encoded as "B" or as "c" (signed char) depending on the Mac's architecture, so both
    // count as Boolean.
    if (!signature->returnType.starts_with("B") && !signature->returnType.starts_with("c")) return false;
    SidecarValue value = valueOrRaise(device->send(selector));
    return value.kind == SidecarValue::Kind::number && value.number != 0;
}

std::optional<std::vector<Json>> sidecarDeviceRecords(const std::optional<SidecarValue>& value) {
    if (!value || value->kind != SidecarValue::Kind::array) return std::nullopt;
    std::vector<Json> records;
    for (const platform::SidecarObjectPtr& device : value->elements) {
        std::optional<std::string> id = sidecarDeviceIdentifier(device);
        std::optional<std::string> name = textGetter(device, "name");
        std::optional<std::string> model = textGetter(device, "model");
        // One unusable device is skipped and the others are still listed; nullopt is kept for a
        // value that is not an array.
        if (!id || !name || !model || !model->starts_with("iPad")) continue;
        if (!deviceOffersAdditionalDisplay(device)) continue;
        // The device type is optional, unlike the fields above.
        std::string kind = textGetter(device, "localizedDeviceType").value_or("iPad");
        records.push_back(Json{{"id", *id}, {"name", *name}, {"model", *model}, {"kind", kind}});
    }
    return records;
}

std::vector<Json> managerDeviceRecords(const platform::SidecarObjectPtr& manager, const std::string& selector) {
    // Here the difference between no array and an empty one is dropped.
    return sidecarDeviceRecords(callObjectGetter(manager, selector)).value_or(std::vector<Json>{});
}

std::vector<Json> knownDeviceRecords(const platform::SidecarObjectPtr& manager) {
    return managerDeviceRecords(manager, "devices");
}

}  // namespace pallwick
