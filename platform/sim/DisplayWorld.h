#pragma once
// The display concern of the simulated world: displays and their modes,
// arrangement, the main display, mirror sets, configuration transactions,
// reconfiguration notices, gamma tables and virtual displays.
//
// Rules, as on a Mac:
// - Members of a mirror set share the bounds of the display they show; a
//   mirror keeps its own hardware mode but shows the source's size and scale
//   (so a physical display mirroring a HiDPI virtual display appears at the
//   virtual display's size).
// - The main display sits at (0, 0); a display moved to (0, 0) in a
//   transaction becomes main, also when the main display stays at (0, 0) (it
//   then moves aside). When the main display goes, the role passes to a
//   display that mirrored it, else the built-in display, else the first.
// - A display that leaves a mirror set (or its source goes) returns to its own
//   mode and position; displays never overlap. A display that comes online
//   onto the arrangement (a mirror set's rectangle included) goes beside it,
//   at the right edge; the displays already there stay.
// - Gamma tables stay while their display is online and their setter's
//   connection is open; otherwise the display shows its identity table.
// - A virtual display lives as long as its creator's connection.
// All methods expect the world's lock to be held (handlers run under it).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/Uuid.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/GammaTables.h"
#include "platform/display/Screens.h"
#include "platform/display/VirtualDisplays.h"
#include "platform/sim/Scenario.h"
#include "platform/sim/World.h"

namespace platform::sim {

struct SimDisplay {
    DisplayID id = 0;
    std::string key;  // the scenario's name for it (vistrel-sim plug <key>)
    double safeAreaTop = 0;  // scenario "safeAreaTop": the top points a camera housing covers
    std::optional<Uuid> uuid;
    std::string name;
    std::uint32_t vendor = 0;
    std::uint32_t model = 0;
    std::uint32_t serial = 0;
    bool builtIn = false;
    bool online = true;
    double rotation = 0;
    Size sizeMillimetres;
    std::vector<DisplayMode> modes;
    std::int32_t currentModeID = 0;
    // The mode the display comes up in when it is plugged in: the scenario's,
    // or the last one stored permanently. A mode set for the login session
    // only lasts while the display stays connected.
    std::int32_t storedModeID = 0;
    Point origin;          // own origin; a mirror's is kept for when it leaves the set
    DisplayID mirrorOf = 0;
    std::uint32_t gammaCapacity = 1024;
    std::optional<TransferTable> gamma;  // none: the identity table
    ConnectionID gammaOwner = 0;          // 0: set by nobody who can go away

    // Virtual displays.
    bool isVirtual = false;
    ConnectionID owner = 0;
    VirtualDisplayDescriptor descriptor;
    bool hiDPI = false;
    std::map<std::string, std::int32_t> modeIDsBySize;  // keeps mode ids across settings
    std::int32_t nextModeID = 1;

    const DisplayMode* mode(std::int32_t modeID) const;
    const DisplayMode* currentMode() const { return mode(currentModeID); }
};

struct DisplayState {
    std::vector<SimDisplay> displays;  // system order; offline ones are remembered for replug
    DisplayID main = 0;
};

// One change inside a configuration transaction.
struct DisplayChange {
    enum class Kind { mode, origin, mirror };
    Kind kind = Kind::mode;
    DisplayID display = 0;
    std::int32_t modeID = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    DisplayID source = 0;
};

class DisplayWorld final : public Concern {
public:
    explicit DisplayWorld(World& world) : world_(world) {}

    // Reads "displays" and the world settings of a scenario; throws ScenarioProblem.
    void loadScenario(const ScenarioField& root);

    // ---- Queries -----------------------------------------------------------
    const SimDisplay* known(DisplayID id) const;
    const SimDisplay* online(DisplayID id) const;
    std::vector<DisplayID> onlineList() const;  // main first
    std::vector<DisplayID> activeList() const;
    DisplayID mainDisplay() const { return state_.main; }
    double menuBarHeight() const { return menuBarHeight_; }  // points, the scenario's
    Rect bounds(DisplayID id) const;
    std::vector<ScreenInfo> screens() const;
    Json info(DisplayID id) const;                    // everything the per-display queries read
    Json describeDisplay(const SimDisplay& d) const;  // for vistrel-sim
    const DisplayState& state() const { return state_; }
    // Finds a display by "main", id, key or UUID text (any case).
    const SimDisplay* resolve(const Json& reference) const;

    // ---- Transactions ------------------------------------------------------
    DisplayConfigRef beginConfiguration(ConnectionID connection);
    DisplayError addChange(ConnectionID connection, DisplayConfigRef config, const DisplayChange& change);
    DisplayError completeConfiguration(ConnectionID connection, DisplayConfigRef config, bool permanent);
    DisplayError cancelConfiguration(ConnectionID connection, DisplayConfigRef config);
    // Applies changes at once, as another application or a person would; a
    // mode chosen this way is stored as the display's own.
    DisplayError applyChanges(const std::vector<DisplayChange>& changes);

    // ---- Plugging (vistrel-sim) -------------------------------------------
    // Plugs a remembered offline display back in, optionally under a new id.
    DisplayError plug(DisplayID id, bool newID, DisplayID& pluggedAs);
    DisplayError unplug(DisplayID id);

    // ---- Callbacks ---------------------------------------------------------
    std::uint64_t registerCallback(ConnectionID connection);
    bool removeCallback(ConnectionID connection, std::uint64_t id);

    // ---- Gamma -------------------------------------------------------------
    DisplayResult<TransferTable> transferTable(DisplayID id, std::uint32_t capacity) const;
    // owner 0: a table that stays until replaced (vistrel-sim's "another application").
    DisplayError setTransferTable(DisplayID id, const TransferTable& table, ConnectionID owner);
    void restoreGamma(ConnectionID owner);
    DisplayError resetGamma(DisplayID id);

    // ---- Virtual displays --------------------------------------------------
    bool virtualDisplaySupport() const { return virtualSupport_; }
    void setVirtualDisplaySupport(bool available) { virtualSupport_ = available; }
    DisplayResult<DisplayID> createVirtual(ConnectionID owner, const VirtualDisplayDescriptor& descriptor);
    DisplayError applyVirtualSettings(ConnectionID owner, DisplayID id, const VirtualDisplaySettings& settings);
    DisplayError destroyVirtual(ConnectionID owner, DisplayID id);

    // Seconds a completed transaction takes to show (fault knob "settle").
    void setSettleDelay(Seconds delay) { settleDelay_ = delay; }
    // Back to what the scenario said.
    void resetKnobs() {
        settleDelay_ = scenarioSettleDelay_;
        virtualSupport_ = scenarioVirtualSupport_;
    }
    Seconds settleDelay() const { return settleDelay_; }

    void connectionClosed(ConnectionID connection) override;
    void describe(Json& state) const override;

private:
    struct Placement {
        std::vector<DisplayID> explicitOrigins;  // set by the change, in order
    };
    using Mutation = std::function<DisplayError(DisplayState& next, Placement& placement)>;

    // Runs a mutation on a copy of the state, fixes it up as the window server
    // would, then commits it with notices and log lines. Nothing changes on error.
    DisplayError transition(const Mutation& mutate);
    DisplayError dryRun(const Mutation& mutate) const;
    DisplayError normalize(DisplayState& next, const Placement& placement) const;
    DisplayError applyChangeList(DisplayState& next, Placement& placement, const std::vector<DisplayChange>& changes,
                                 bool permanent) const;
    void notify(DisplayID display, DisplayChangeFlags flags);
    std::vector<ScreenInfo> screensOf(const DisplayState& state) const;
    DisplayError removeVirtuals(ConnectionID owner, std::optional<DisplayID> only);

    World& world_;
    DisplayState state_;
    DisplayID nextDisplayID_ = 1;
    std::uint32_t menuBarHeight_ = 24;
    std::uint32_t dockHeight_ = 0;
    bool virtualSupport_ = true;
    Seconds settleDelay_{};
    bool scenarioVirtualSupport_ = true;
    Seconds scenarioSettleDelay_{};

    struct Transaction {
        std::vector<DisplayChange> changes;
    };
    std::map<ConnectionID, std::map<DisplayConfigRef, Transaction>> transactions_;
    DisplayConfigRef nextConfig_ = 1;
    std::map<ConnectionID, std::set<std::uint64_t>> callbacks_;
    std::uint64_t nextCallback_ = 1;
};

// Helpers shared with the tests.
Rect boundsIn(const DisplayState& state, const SimDisplay& display);
TransferTable identityTable(std::uint32_t samples);
std::vector<float> resample(const std::vector<float>& samples, std::size_t count);
std::vector<DisplayMode> virtualModes(SimDisplay& display, const VirtualDisplaySettings& settings);

// Pieces of the handlers of every concern that names displays.
DisplayWorld& displaysOf(HandlerContext& c);
// The display a message names in `key` ("main", id, key or UUID text); throws
// BadRequest when the field is missing or names no display.
const SimDisplay& requireDisplay(HandlerContext& c, const Json& message, const char* key = "display");
// A handler's answer of a display error code.
Json displayErrorResult(DisplayError error);

}  // namespace platform::sim
