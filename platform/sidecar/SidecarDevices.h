#pragma once
// The Sidecar display manager: the iPads this Mac knows for Sidecar, the
// recently used and the connected ones, and connecting one as a display.
//
// The framework is private and loaded at run time; its objects are reached by
// selector, so a caller asks whether an object responds to a selector and
// checks the method's signature before sending it. An Error from a call
// stands for an exception the framework raised. Calls are made on the main
// thread; the connect completion may arrive on any thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Result.h"

namespace platform {

class SidecarObject;
using SidecarObjectPtr = std::shared_ptr<SidecarObject>;

// What a getter answers, in the kinds a caller tells apart.
struct SidecarValue {
    enum class Kind { nil, text, uuid, number, array, object };
    Kind kind = Kind::nil;
    std::string text;                        // text; the canonical upper-case text of a UUID
    double number = 0;                       // numbers and Booleans (0 or 1)
    std::vector<SidecarObjectPtr> elements;  // array
    SidecarObjectPtr object;                 // object

    static SidecarValue nil() { return {}; }
    static SidecarValue ofText(std::string value) {
        SidecarValue v;
        v.kind = Kind::text;
        v.text = std::move(value);
        return v;
    }
    static SidecarValue ofUuid(std::string canonical) {
        SidecarValue v;
        v.kind = Kind::uuid;
        v.text = std::move(canonical);
        return v;
    }
    static SidecarValue ofNumber(double value) {
        SidecarValue v;
        v.kind = Kind::number;
        v.number = value;
        return v;
    }
    static SidecarValue ofArray(std::vector<SidecarObjectPtr> values) {
        SidecarValue v;
        v.kind = Kind::array;
        v.elements = std::move(values);
        return v;
    }
};

class SidecarObject {
public:
    // The runtime's signature of a method: return type encoding ("@" object,
    // "B" or "c" Boolean, "v" nothing) and the argument count including the
    // two implicit ones (receiver and selector).
    struct MethodSignature {
        std::string returnType;
        int argumentCount = 0;
    };

    virtual ~SidecarObject();
    virtual bool respondsToSelector(const std::string& selector) const = 0;
    // nullopt when the object has no such method.
    virtual std::optional<MethodSignature> methodSignature(const std::string& selector) const = 0;
    // Sends a selector that takes no explicit arguments and returns its answer.
    virtual Result<SidecarValue> send(const std::string& selector) = 0;
};

class SidecarDisplayManager : public SidecarObject {
public:
    // Runs once per answer of the framework, on any thread, after the call
    // returned: with an error when the connection failed, with none when the
    // iPad is now a Sidecar display. It may never run.
    using ConnectCompletion = std::function<void(std::optional<Error> error)>;

    // connectToDevice:completion: with a device object of this manager.
    virtual Status connectToDevice(const SidecarObjectPtr& device, ConnectCompletion completion) = 0;
    // disconnectFromDevice:completion: with a connected device of this
    // manager: the completion as for a connect (none: the display is gone).
    virtual Status disconnectFromDevice(const SidecarObjectPtr& device, ConnectCompletion completion) = 0;
};

class SidecarDevices {
public:
    virtual ~SidecarDevices();

    // Loads the framework (once per process; later calls answer the same).
    // False when it is not there.
    virtual bool loadSidecarCore() = 0;
    // Whether the class named `className` exists and responds to the class
    // method `selector`.
    virtual bool classRespondsToSelector(const std::string& className, const std::string& selector) = 0;
    // The result of +[SidecarDisplayManager sharedManager]; null when it returned none.
    virtual Result<std::shared_ptr<SidecarDisplayManager>> sharedManager() = 0;
};

}  // namespace platform
