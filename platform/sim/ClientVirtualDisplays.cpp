// VirtualDisplays over the simulated window server.
#include "platform/sim/ClientServices.h"

namespace platform::sim {

namespace {

// Passes virtual display requests to the other end of a shared ClientCore connection. The factory
// asks for a display and wraps the number it gets back in an object; that object sends its
// settings under the same number and asks for the display's destruction when it is destroyed.
// Display objects hold the core themselves, so they can outlive the factory that made them.
class ClientVirtualDisplay final : public VirtualDisplay {
public:
    ClientVirtualDisplay(std::shared_ptr<ClientCore> core, DisplayID id) : core_(std::move(core)), id_(id) {}
    ~ClientVirtualDisplay() override { (void)core_->callForError("virtual.destroy", Json{{"display", id_}}); }

    DisplayID displayID() const override { return id_; }

    bool applySettings(const VirtualDisplaySettings& settings) override {
        return core_->callForError("virtual.settings", Json{{"display", id_}, {"settings", toJson(settings)}}) ==
               DisplayError::success;
    }

private:
    std::shared_ptr<ClientCore> core_;
    DisplayID id_;
};

class ClientVirtualDisplays final : public VirtualDisplays {
public:
    explicit ClientVirtualDisplays(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

    bool isAvailable() override {
        auto a = core_->call("virtual.available");
        return a.ok() && a.result->value("available", false);
    }

    std::unique_ptr<VirtualDisplay> create(const VirtualDisplayDescriptor& descriptor) override {
        auto a = core_->call("virtual.create", Json{{"descriptor", toJson(descriptor)}});
        // A reply with no error field reads as 1 and so fails; an explicit 0 is needed to go on.
        if (!a.ok() || a.result->value("error", 1) != 0) return nullptr;
        DisplayID id = a.result->value("display", 0u);
        if (!id) return nullptr;
        return std::make_unique<ClientVirtualDisplay>(core_, id);
    }

private:
    std::shared_ptr<ClientCore> core_;
};

}  // namespace

std::shared_ptr<VirtualDisplays> makeClientVirtualDisplays(std::shared_ptr<ClientCore> core) {
    return std::make_shared<ClientVirtualDisplays>(std::move(core));
}

}  // namespace platform::sim
