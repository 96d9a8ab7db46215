// FinderTint, UsbDevices and SidecarDevices over the simulated window server.
#include <map>
#include <mutex>

#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/core/Uuid.h"
#include "platform/finder/FinderTint.h"
#include "platform/sidecar/SidecarDevices.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/ToolConcerns.h"
#include "platform/usb/UsbDevices.h"
#include "platform/core/Json.h"

namespace platform::sim {

namespace {

// Offers the Finder tint, USB and Sidecar interfaces by sending requests over one shared
// ClientCore and reading the JSON replies. Finder configurations, USB devices and Sidecar devices
// are snapshots: later reads come from the stored reply, not from the server. Sidecar connections
// and USB plug events finish through event handlers, which look up stored callbacks under a mutex
// and run them after releasing it. Failed answers become Errors in the "sim" domain through this
// helper, which callers use after checking that ok() is false.
Error failureOf(const ClientCore::Answer& answer) {
    return Error(answer.message.empty() ? "the simulated window server failed the request" : answer.message,
                 static_cast<std::int64_t>(code(answer.error)), "sim");
}

// ---- Finder -----------------------------------------------------------------

std::optional<TintColour> tintColourFrom(const Json& value) {
    // A JSON null, which stands for no colour in both the snapshot and save(), fails the object
    // test and gives nullopt. So does an object missing either key. Component order is kept as
    // received.
    if (!value.is_object() || !value.contains("space") || !value.contains("components")) return std::nullopt;
    TintColour colour;
    colour.colourSpace = value["space"].get<std::string>();
    for (const Json& c : value["components"]) colour.components.push_back(c.get<double>());
    return colour;
}

// An editable copy of the configuration taken when it was fetched. The setters change this object
// alone until save() sends the tint and colour, so two configurations fetched separately do not
// see each other's edits. There is no lock: the public methods assert the main thread instead.
class ClientIconAppearanceConfiguration final : public IconAppearanceConfiguration {
public:
    ClientIconAppearanceConfiguration(std::shared_ptr<ClientCore> core, const Json& snapshot) : core_(std::move(core)) {
        theme_ = snapshot.value("theme", 0u);
        tint_ = snapshot.value("tint", 0u);
        colour_ = tintColourFrom(snapshot.value("color", Json()));
        // A snapshot without a "methods" object leaves the table empty, so methodSignature() finds
        // no selector. An entry with missing fields is still listed, with an empty return type and
        // 0 arguments.
        if (snapshot.contains("methods") && snapshot["methods"].is_object()) {
            for (const auto& [selector, signature] : snapshot["methods"].items()) {
                methods_[selector] = MethodSignature{signature.value("returns", std::string()), signature.value("arguments", 0)};
            }
        }
    }

    std::optional<MethodSignature> methodSignature(const std::string& selector) const override {
        assertMainThread(core_->system().mainRunLoop());
        auto it = methods_.find(selector);
        if (it == methods_.end()) return std::nullopt;
        return it->second;
    }
    Result<std::uint32_t> iconAppearanceTheme() override {
        assertMainThread(core_->system().mainRunLoop());
        return theme_;
    }
    Result<std::uint32_t> iconTintColorName() override {
        assertMainThread(core_->system().mainRunLoop());
        return tint_;
    }
    Result<std::optional<TintColour>> otherIconTintColor() override {
        assertMainThread(core_->system().mainRunLoop());
        return colour_;
    }
    Status setIconTintColorName(std::uint32_t index) override {
        assertMainThread(core_->system().mainRunLoop());
        // Success here means the local copy changed; the server has not been told yet.
        tint_ = index;
        return Status::success();
    }
    Status setOtherIconTintColor(const std::optional<TintColour>& colour) override {
        assertMainThread(core_->system().mainRunLoop());
        colour_ = colour;
        return Status::success();
    }
    Status save() override {
        assertMainThread(core_->system().mainRunLoop());
        // A cleared colour is sent as an explicit null instead of leaving the key out. The theme
        // is not sent, since this class has no way to change it. If the request fails, the edited
        // values stay here and save() can be called again.
        Json colour = nullptr;
        if (colour_) colour = Json{{"space", colour_->colourSpace}, {"components", colour_->components}};
        ClientCore::Answer answer = core_->call("finder.save", Json{{"tint", tint_}, {"color", colour}});
        if (!answer.ok()) return failureOf(answer);
        return Status::success();
    }

private:
    std::shared_ptr<ClientCore> core_;
    std::uint32_t theme_ = 0;
    std::uint32_t tint_ = 0;
    std::optional<TintColour> colour_;
    std::map<std::string, MethodSignature> methods_;
};

class ClientFinderTint final : public FinderTint {
public:
    explicit ClientFinderTint(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

    bool loadSkyLight() override {
        assertMainThread(core_->system().mainRunLoop());
        // Each check probes again instead of remembering the last answer, so the result can change
        // between calls.
        return probe().value("skyLight", false);
    }
    bool workspaceRespondsToCurrentIconAppearanceConfiguration() override {
        assertMainThread(core_->system().mainRunLoop());
        return probe().value("workspace", false);
    }
    Result<std::shared_ptr<IconAppearanceConfiguration>> currentIconAppearanceConfiguration() override {
        assertMainThread(core_->system().mainRunLoop());
        ClientCore::Answer answer = core_->call("finder.configuration");
        if (!answer.ok()) return failureOf(answer);
        // A missing configuration is a success holding a null pointer, separate from a failed
        // request, which is an Error. Callers must check the pointer as well as the result.
        if (!answer.result->value("exists", false)) return std::shared_ptr<IconAppearanceConfiguration>();
        return std::shared_ptr<IconAppearanceConfiguration>(
            std::make_shared<ClientIconAppearanceConfiguration>(core_, *answer.result));
    }
    std::optional<TintColour> convertToSRGB(const TintColour& colour) override {
        assertMainThread(core_->system().mainRunLoop());
        // Converted locally, without a request to the server.
        return convertTintColourToSRGB(colour);
    }

private:
    Json probe() {
        ClientCore::Answer answer = core_->call("finder.probe");
        // An empty object makes a failed probe read as false for both "skyLight" and "workspace".
        return answer.ok() ? *answer.result : Json::object();
    }
    std::shared_ptr<ClientCore> core_;
};

// ---- USB devices ------------------------------------------------------------

class ClientUsbDevices final : public UsbDevices {
public:
    explicit ClientUsbDevices(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

    bool loadMobileDevice() override {
        ClientCore::Answer answer = core_->call("usb.probe");
        if (!answer.ok()) return false;
        // Cleared after the reply is known to be good, so a failed probe returns false but leaves
        // the earlier names in place.
        functions_.clear();
        for (const Json& name : answer.result->value("functions", Json::array())) functions_.push_back(name);
        return answer.result->value("framework", false);
    }
    bool hasFunction(const std::string& name) override {
        // Finds nothing until loadMobileDevice() has succeeded. The names are kept even if that
        // reply said the framework is absent.
        for (const std::string& f : functions_)
            if (f == name) return true;
        return false;
    }
    std::optional<std::vector<UsbDeviceRef>> createDeviceList() override {
        ClientCore::Answer answer = core_->call("usb.devices");
        if (!answer.ok() || !answer.result->contains("devices") || !(*answer.result)["devices"].is_array())
            return std::nullopt;
        // A good reply replaces the whole snapshot, so refs missing from the new list become
        // "unknown device". A failed or malformed reply has already returned above and leaves the
        // old snapshot usable.
        devices_.clear();
        std::vector<UsbDeviceRef> refs;
        for (const Json& device : (*answer.result)["devices"]) {
            // A device without "ref" gets 0. If two entries share a ref, both appear in the
            // returned list, but lookups find the later one.
            UsbDeviceRef ref = device.value("ref", std::uint64_t(0));
            devices_[ref] = device;
            refs.push_back(ref);
        }
        return refs;
    }
    Result<std::uint32_t> interfaceType(UsbDeviceRef device) override {
        const Json* d = find(device);
        if (!d) return Error("unknown device");
        return d->value("interfaceType", 0u);
    }
    Result<std::int32_t> connect(UsbDeviceRef device) override {
        const Json* d = find(device);
        if (!d) return Error("unknown device");
        // No connection is made; this is the result recorded in the snapshot, or -1 when it has
        // none.
        return d->value("connectResult", -1);
    }
    Result<std::int32_t> isPaired(UsbDeviceRef device) override {
        const Json* d = find(device);
        if (!d) return Error("unknown device");
        return d->value("paired", false) ? 1 : 0;
    }
    Result<std::optional<Json>> copyValue(UsbDeviceRef device, const std::string& key) override {
        const Json* d = find(device);
        if (!d) return Error("unknown device");
        const Json values = d->value("values", Json::object());
        // Three outcomes: an Error for an unknown ref, a success with an empty optional for a
        // missing key, and otherwise a copy of the value.
        if (!values.contains(key)) return std::optional<Json>();
        return std::optional<Json>(values[key]);
    }
    Result<std::optional<std::string>> copyDeviceIdentifier(UsbDeviceRef device) override {
        const Json* d = find(device);
        if (!d) return Error("unknown device");
        // An identifier that is missing or not a string is a success with no value, not an Error.
        if (!d->contains("identifier") || !(*d)["identifier"].is_string()) return std::optional<std::string>();
        return std::optional<std::string>((*d)["identifier"].get<std::string>());
    }
    Status disconnect(UsbDeviceRef device) override {
        // Checks the ref and leaves the snapshot as it is, so the device can still be queried
        // afterwards.
        if (!find(device)) return Error("unknown device");
        return Status::success();
    }

private:
    // The pointer refers into devices_ and is valid until createDeviceList() next clears the map,
    // so callers use it at once and do not store it.
    const Json* find(UsbDeviceRef device) const {
        auto it = devices_.find(device);
        return it == devices_.end() ? nullptr : &it->second;
    }
    std::shared_ptr<ClientCore> core_;
    std::vector<std::string> functions_;
    std::map<UsbDeviceRef, Json> devices_;  // the last device list
};

// ---- Sidecar ----------------------------------------------------------------

// A device as the manager listed it.
class ClientSidecarDevice final : public SidecarObject {
public:
    explicit ClientSidecarDevice(const Json& snapshot) : snapshot_(snapshot) {}
    std::string key() const { return snapshot_.value("key", std::string()); }

    bool respondsToSelector(const std::string& selector) const override { return methodSignature(selector).has_value(); }
    std::optional<MethodSignature> methodSignature(const std::string& selector) const override {
        // These follow Objective-C conventions: "@" is an object result, "B" a bool, and the count
        // of 2 covers the implicit self and _cmd arguments.
        if (selector == "identifier" || selector == "name" || selector == "model") return MethodSignature{"@", 2};
        // This selector exists for devices whose snapshot has a "deviceType". Without it,
        // respondsToSelector() is false and send() gives an Error instead of nil.
        if (selector == "localizedDeviceType" && snapshot_.contains("deviceType")) return MethodSignature{"@", 2};
        if (selector == "offersAdditionalDisplay") return MethodSignature{"B", 2};
        return std::nullopt;
    }
    Result<SidecarValue> send(const std::string& selector) override {
        // methodSignature() decides what can be sent, so a selector added there also needs a
        // matching value below.
        if (!respondsToSelector(selector)) return Error("unrecognized selector sent to instance: " + selector);
        if (selector == "offersAdditionalDisplay")
            return SidecarValue::ofNumber(snapshot_.value("offersAdditionalDisplay", false) ? 1 : 0);
        if (selector == "identifier") {
            std::string text = snapshot_.value("identifier", std::string());
            if (snapshot_.value("identifierIsText", false)) return SidecarValue::ofText(text);
            // An identifier not marked as text must parse as a UUID and is returned in the form
            // toString() gives. Text that does not parse becomes nil.
            std::optional<Uuid> uuid = Uuid::parse(text);
            return uuid ? SidecarValue::ofUuid(uuid->toString()) : SidecarValue::nil();
        }
        // The device type is stored under a different key than its selector; "name" and "model"
        // use the selector itself. A missing or non-string value gives nil even though the
        // selector is supported.
        const char* key = selector == "localizedDeviceType" ? "deviceType" : selector.c_str();
        if (!snapshot_.contains(key) || !snapshot_[key].is_string()) return SidecarValue::nil();
        return SidecarValue::ofText(snapshot_[key].get<std::string>());
    }

private:
    Json snapshot_;
};

// Lists devices and runs connect and disconnect requests whose results arrive later as events.
// Each request gets a number, its completion waits in pending_ under that number, and the event
// carrying the same number releases it. start() must be called once a shared_ptr owns the manager,
// otherwise its handlers have nothing to lock.
class ClientSidecarManager final : public SidecarDisplayManager,
                                   public std::enable_shared_from_this<ClientSidecarManager> {
public:
    explicit ClientSidecarManager(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

    void start() {
        // Kept out of the constructor because weak_from_this() is empty until a shared_ptr owns
        // the object. The handlers hold a weak pointer because the manager already owns the core;
        // a strong one would form a cycle.
        std::weak_ptr<ClientSidecarManager> weak = weak_from_this();
        core_->setEventHandler("sidecar.connected", [weak](const Json& event) {
            if (auto self = weak.lock()) self->completed(event);
        });
        // Both events share one path, since the request number alone picks the completion.
        core_->setEventHandler("sidecar.disconnected", [weak](const Json& event) {
            if (auto self = weak.lock()) self->completed(event);
        });
    }

    bool respondsToSelector(const std::string& selector) const override { return methodSignature(selector).has_value(); }
    std::optional<MethodSignature> methodSignature(const std::string& selector) const override {
        if (selector == "devices" || selector == "recentDevices" || selector == "connectedDevices")
            return MethodSignature{"@", 2};
        if (selector == "connectToDevice:completion:" || selector == "disconnectFromDevice:completion:") {
            // Support for these two selectors depends on the server, so asking about them sends a
            // request each time. A failed probe reads as unsupported.
            ClientCore::Answer answer = core_->call("sidecar.probe");
            const char* method = selector == "connectToDevice:completion:" ? "connect" : "disconnect";
            // "v" is a void result; the 4 arguments are self, _cmd, the device and the completion.
            if (answer.ok() && answer.result->value(method, false)) return MethodSignature{"v", 4};
        }
        return std::nullopt;
    }
    Result<SidecarValue> send(const std::string& selector) override {
        // The connect and disconnect selectors are refused here even when methodSignature()
        // reports them, because they need arguments. They go through connectToDevice() and
        // disconnectFromDevice().
        if (selector != "devices" && selector != "recentDevices" && selector != "connectedDevices")
            return Error("unrecognized selector sent to instance: " + selector);
        ClientCore::Answer answer = core_->call("sidecar.devices", Json{{"list", selector}});
        if (!answer.ok()) return failureOf(answer);
        std::vector<SidecarObjectPtr> devices;
        // Every call builds new device objects, so the same device in two lists has different
        // pointers. Requests identify it by key().
        for (const Json& device : answer.result->value("devices", Json::array()))
            devices.push_back(std::make_shared<ClientSidecarDevice>(device));
        return SidecarValue::ofArray(std::move(devices));
    }
    Status connectToDevice(const SidecarObjectPtr& device, ConnectCompletion completion) override {
        return request("sidecar.connect", device, std::move(completion));
    }
    Status disconnectFromDevice(const SidecarObjectPtr& device, ConnectCompletion completion) override {
        return request("sidecar.disconnect", device, std::move(completion));
    }

private:
    Status request(const char* op, const SidecarObjectPtr& device, ConnectCompletion completion) {
        // The cast gives null for a null pointer as well as for another SidecarObject type, so
        // both end in this Error.
        auto* simDevice = dynamic_cast<ClientSidecarDevice*>(device.get());
        if (!simDevice) return Error("the device is not one of this manager's devices");
        std::uint64_t request;
        {
            // The completion is stored before the request is sent, so an event that arrives ahead
            // of the answer still finds it. The lock is released before the call because
            // completed() takes the same mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            request = nextRequest_++;
            pending_[request] = std::move(completion);
        }
        ClientCore::Answer answer = core_->call(op, Json{{"device", simDevice->key()}, {"request", request}});
        if (!answer.ok()) {
            std::lock_guard<std::mutex> lock(mutex_);
            // The returned Error reports the failure, so the waiting completion is dropped instead
            // of being called later as well.
            pending_.erase(request);
            return failureOf(answer);
        }
        // Success means the request was accepted. The outcome of the connection comes through the
        // completion.
        return Status::success();
    }

    void completed(const Json& event) {
        ConnectCompletion completion;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Numbers start at 1, so an event without "request" looks up 0 and matches nothing.
            // For example, the first request waits under 1 and {"request": 1} releases it; a
            // second event with 1 is ignored.
            auto it = pending_.find(event.value("request", std::uint64_t(0)));
            if (it == pending_.end()) return;
            // Moved out and erased under the lock, then called after it is released, so a
            // completion can start another request without deadlocking on mutex_.
            completion = std::move(it->second);
            pending_.erase(it);
        }
        // No "error" object means success, and the completion receives an empty optional.
        std::optional<Error> error;
        if (event.contains("error") && event["error"].is_object())
            error = Error(event["error"].value("message", std::string("Sidecar failed")));
        if (completion) completion(error);
    }

    std::shared_ptr<ClientCore> core_;
    std::mutex mutex_;
    std::uint64_t nextRequest_ = 1;
    std::map<std::uint64_t, ConnectCompletion> pending_;
};

// Matching notifications: the world announces "usb.attached" and
// "usb.detached" to every connection as iPads are plugged in and out.
class ClientUsbNotifications final : public UsbDeviceNotifications,
                                     public std::enable_shared_from_this<ClientUsbNotifications> {
public:
    explicit ClientUsbNotifications(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

    Result<std::uint32_t> addMatchingNotification(const std::string& serviceClass, Kind kind,
                                                  Callback callback) override {
        assertMainThread(core_->system().mainRunLoop());
        if (serviceClass != "IOUSBHostDevice") return Error("no such service class: " + serviceClass);
        // Registration happens on the main thread, but fire() makes no such assertion, so the
        // table is guarded by the mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        // The event handlers are set once, on the first accepted registration, and then serve
        // later ones too. They hold a weak pointer because this object owns the core.
        if (!started_) {
            started_ = true;
            std::weak_ptr<ClientUsbNotifications> weak = weak_from_this();
            core_->setEventHandler("usb.attached", [weak](const Json&) {
                if (auto self = weak.lock()) self->fire(Kind::firstMatch);
            });
            core_->setEventHandler("usb.detached", [weak](const Json&) {
                if (auto self = weak.lock()) self->fire(Kind::terminate);
            });
        }
        // Handles count up from 0x1001: the first registration gets 0x1001, the next 0x1002.
        // Releasing one does not make its number available again.
        const std::uint32_t iterator = next_++;
        registered_[iterator] = {kind, std::move(callback)};
        return iterator;
    }
    void release(std::uint32_t iterator) override {
        assertMainThread(core_->system().mainRunLoop());
        std::lock_guard<std::mutex> lock(mutex_);
        // Releasing an unknown handle does nothing. A callback that fire() has already copied may
        // still run after this returns.
        registered_.erase(iterator);
    }

private:
    void fire(Kind kind) {
        std::vector<Callback> callbacks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Callbacks are copied under the lock and run outside it, so a callback may add or
            // release registrations without deadlocking.
            for (const auto& [iterator, entry] : registered_)
                if (entry.first == kind) callbacks.push_back(entry.second);
        }
        for (const auto& callback : callbacks) callback();
    }

    std::shared_ptr<ClientCore> core_;
    std::mutex mutex_;
    bool started_ = false;
    std::uint32_t next_ = 0x1001;
    std::map<std::uint32_t, std::pair<Kind, Callback>> registered_;
};

class ClientSidecarDevices final : public SidecarDevices {
public:
    explicit ClientSidecarDevices(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

    bool loadSidecarCore() override {
        // The first answer is kept for the life of this object. If the first probe fails, loaded_
        // stays false and later calls do not ask again.
        std::call_once(loadOnce_, [&] { loaded_ = probe().value("framework", false); });
        return loaded_;
    }
    bool classRespondsToSelector(const std::string& className, const std::string& selector) override {
        // Only this class and selector pair is known, and the framework must have loaded. The
        // "manager" flag is then probed afresh, unlike the load result.
        if (className != "SidecarDisplayManager" || selector != "sharedManager" || !loadSidecarCore()) return false;
        return probe().value("manager", false);
    }
    Result<std::shared_ptr<SidecarDisplayManager>> sharedManager() override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Created on first use and shared by later callers; the lock keeps two threads from making
        // two managers. Holding it here also keeps it alive for its event handlers, which have
        // just a weak pointer.
        if (!manager_) {
            manager_ = std::make_shared<ClientSidecarManager>(core_);
            manager_->start();
        }
        return std::shared_ptr<SidecarDisplayManager>(manager_);
    }

private:
    Json probe() {
        ClientCore::Answer answer = core_->call("sidecar.probe");
        return answer.ok() ? *answer.result : Json::object();
    }
    std::shared_ptr<ClientCore> core_;
    std::once_flag loadOnce_;
    bool loaded_ = false;
    std::mutex mutex_;
    std::shared_ptr<ClientSidecarManager> manager_;
};

}  // namespace

// Registers the four services over the same core. USB notifications and the USB device list are
// separate objects, so a plug event does not refresh the list; a callback must call
// createDeviceList() to see the change.
void installToolClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    system.provide<FinderTint>(std::make_shared<ClientFinderTint>(core));
    system.provide<UsbDevices>(std::make_shared<ClientUsbDevices>(core));
    system.provide<UsbDeviceNotifications>(std::make_shared<ClientUsbNotifications>(core));
    system.provide<SidecarDevices>(std::make_shared<ClientSidecarDevices>(core));
}

}  // namespace platform::sim
