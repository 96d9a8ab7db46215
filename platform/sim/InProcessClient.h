#pragma once
// A connection to an in-process World, standing for one process in unit
// tests: the same services and semantics as the socket client, with events
// delivered on the main run loop of the System it was opened with.
#include <memory>
#include <string>

#include "platform/display/DisplayServices.h"
#include "platform/display/GammaTables.h"
#include "platform/display/Screens.h"
#include "platform/display/VirtualDisplays.h"
#include "platform/sim/World.h"

namespace platform::sim {

class ClientCore;

class InProcessClient {
public:
    static std::shared_ptr<InProcessClient> open(World& world, System& system, std::string processName);
    ~InProcessClient();

    // Provides this connection's services on `system` (System::get<DisplayServices>() ...).
    void install(System& system);

    DisplayServices& displayServices() { return *displayServices_; }
    Screens& screens() { return *screens_; }
    GammaTables& gammaTables() { return *gammaTables_; }
    VirtualDisplays& virtualDisplays() { return *virtualDisplays_; }

    ConnectionID connection() const { return connection_; }
    // As if the process ended: its virtual displays go, its gamma tables return
    // to identity, the other connections get their callbacks. Idempotent.
    void close();
    bool isOpen() const;

    const std::shared_ptr<ClientCore>& core() const { return core_; }

private:
    InProcessClient() = default;
    std::shared_ptr<ClientCore> core_;
    ConnectionID connection_ = 0;
    std::shared_ptr<DisplayServices> displayServices_;
    std::shared_ptr<Screens> screens_;
    std::shared_ptr<GammaTables> gammaTables_;
    std::shared_ptr<VirtualDisplays> virtualDisplays_;
};

}  // namespace platform::sim
