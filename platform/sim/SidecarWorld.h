#pragma once
// The iPad concern of the simulated world: iPads attached by USB (with their
// interface, pairing state and device values, as the mobile device framework
// reports them), the Sidecar display manager (known, recent and connected
// devices; connect with a completion that comes later, fails or never comes),
// and each iPad's Sidecar display, an offline display of the scenario that
// comes online when the iPad connects, mirroring the main display or beside
// it. Connections outlive the process that made them, as on a Mac. All
// methods expect the world's lock held.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/display/DisplayTypes.h"
#include "platform/sim/Scenario.h"
#include "platform/sim/World.h"

namespace platform::sim {

struct SimIPad {
    std::string key;
    std::string name;
    std::string model = "iPad13,4";      // ProductType
    std::string deviceClass = "iPad";
    std::string usbIdentifier;
    std::string sidecarIdentifier;       // UUID text
    bool identifierIsText = false;       // Sidecar gives the identifier as text, not as a UUID
    bool attached = true;                // plugged in by USB (or reachable over the network)
    std::uint32_t interfaceType = 1;     // 1 USB, 2 network
    std::int32_t connectResult = 0;      // what opening the device answers
    bool paired = true;                  // trusts this Mac
    bool knownToSidecar = true;
    bool recent = false;
    bool offersAdditionalDisplay = true;
    std::optional<std::string> deviceType = std::string("iPad");
    DisplayID display = 0;               // its Sidecar display
    bool mirrors = true;                 // comes up mirroring the main display
    bool connected = false;
};

class SidecarWorld final : public Concern {
public:
    explicit SidecarWorld(World& world) : world_(world) {}
    void loadScenario(const ScenarioField& root);

    std::vector<SimIPad> ipads;
    bool mobileDevice = true;
    std::set<std::string> missingFunctions;
    bool deviceListFails = false;
    bool sidecarCore = true;
    bool sharedManager = true;
    bool connectMethod = true;
    bool disconnectMethod = true;
    Seconds connectDelay{0.3};  // until a connect completes

    struct NextConnect {
        std::string outcome = "succeed";  // "succeed", "fail" or "hang"
        std::string error;
    };
    NextConnect nextConnect;  // one-shot: back to "succeed" once used
    std::string nextDisconnect = "succeed";  // "succeed", "fail" or "hang"; one-shot too

    SimIPad* find(const std::string& key);
    SimIPad* connectedIPad();
    // The iPad becomes a Sidecar display; the error text when it cannot.
    std::optional<std::string> connect(SimIPad& ipad);
    void disconnect(SimIPad& ipad);

    Json usbDevices() const;                        // attached devices, for "usb.devices"
    Json sidecarDevices(const std::string& list) const;  // "devices", "recentDevices", "connectedDevices"
    Json state() const;
    void describe(Json& state) const override;

private:
    World& world_;
};

}  // namespace platform::sim
