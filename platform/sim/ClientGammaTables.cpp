// GammaTables over the simulated window server.
#include "platform/sim/ClientServices.h"

namespace platform::sim {

namespace {

// Turns gamma table calls into one request each to the window server and keeps no state of its own
// besides the core.
class ClientGammaTables final : public GammaTables {
public:
    explicit ClientGammaTables(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

    std::uint32_t gammaTableCapacity(DisplayID display) override {
        auto a = core_->call("gamma.capacity", Json{{"display", display}});
        // 0 covers a failed call as well as a reply without a capacity.
        return a.ok() ? a.result->value("capacity", 0u) : 0;
    }

    DisplayResult<TransferTable> transferTable(DisplayID display, std::uint32_t capacity) override {
        auto a = core_->call("gamma.get", Json{{"display", display}, {"capacity", capacity}});
        if (!a.ok()) return {a.error, {}};
        // A call can succeed and still carry a refusal in its "error" member, so both are checked
        // before the table is read; a missing or malformed table then becomes failure.
        DisplayError error = displayErrorFromCode(a.result->value("error", 0));
        if (error != DisplayError::success) return {error, {}};
        try {
            return {DisplayError::success, tableFromJson(a.result->at("table"))};
        } catch (const std::exception&) {
            return {DisplayError::failure, {}};
        }
    }

    DisplayError setTransferTable(DisplayID display, const TransferTable& table) override {
        return core_->callForError("gamma.set", Json{{"display", display}, {"table", toJson(table)}});
    }

    // The interface has no way to report a failure here, so the code is dropped.
    void restoreColorSyncSettings() override { (void)core_->callForError("gamma.restore"); }

private:
    std::shared_ptr<ClientCore> core_;
};

}  // namespace

std::shared_ptr<GammaTables> makeClientGammaTables(std::shared_ptr<ClientCore> core) {
    return std::make_shared<ClientGammaTables>(std::move(core));
}

}  // namespace platform::sim
