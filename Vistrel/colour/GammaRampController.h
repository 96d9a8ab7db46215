#pragma once
// The hardware route of the colour settings: folds temperature, tint and the
// brightness curve into each display's transfer table, keeps the table it
// found (recorded with the recovery monitor before the first change), puts
// it back when the display no longer needs the route, and repairs changes
// another program makes. Main thread only; no lock.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/colour/DisplayColour.h"
#include "Vistrel/foundation/DisplayRecords.h"

namespace platform {
class Clock;
class DisplayServices;
class GammaTables;
class RunLoop;
class System;
}

namespace vistrel {

class DisplayConflictMonitor;

// One display's transfer table as the recovery monitor keeps it.
struct GammaRecoveryRecord {
    std::uint32_t id = 0;
    std::string key;
    std::vector<float> red, green, blue;
};

// What the controller asks of the recovery monitor (its supervisor side).
class GammaRecoveryMonitor {
public:
    virtual ~GammaRecoveryMonitor() = default;
    // Stores the record under its key; true once it is written (the table may then be changed).
    virtual bool recordGamma(const GammaRecoveryRecord& record) = 0;
    virtual void forgetGamma(const std::string& key) = 0;
};

// A display's refresh window (2 x 2 points, owned by the controls window side).
class MirrorRefreshWindow {
public:
    virtual ~MirrorRefreshWindow() = default;
    virtual void setBackgroundBlack(double alpha) = 0;
    virtual void displayNow() = 0;
};

// Sets the refresh window's background to black at `alpha` and redraws it at once.
void paintRefreshWindow(MirrorRefreshWindow& window, double alpha);

// The text and button of the alert shown when colour filters are paused.
struct FiltersPausedAlert {
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;
};
FiltersPausedAlert makeFiltersPausedAlert(const std::string& reason);

// The display identifiers with a mirror refresh queued; the production
// services make one for the process.
struct MirrorRefreshState {
    std::set<std::uint32_t> pending;
};

// One pass of the hardware route: the displays in order with the adjustments
// they show (already reduced for the CPU mode; borrowed for the call), whether
// the route is on, and how far each display's graded table is faded in.
struct ColourBalance {
    std::span<const DisplayColour> displays;
    bool enabled = false;
    // Per display key, 0...1: how far the graded table is faded in.
    std::map<std::string, double> bypassAmounts;
    // Per display key, 0...1: how far the user's own curve is carried by the table.
    std::map<std::string, double> overviewAmounts;
    // The fade-in amount of a display without a bypass entry.
    double blend = 0;
};

class GammaRampController {
public:
    struct Ramp {
        std::vector<float> red, green, blue;
        bool operator==(const Ramp&) const = default;
    };
    struct StoredRamp {
        std::uint32_t displayID = 0;
        Ramp ramp;
    };
    struct RequestedRamp {
        std::uint32_t displayID = 0;
        std::int32_t modeID = 0;
        Ramp ramp;
    };

    struct Hooks {
        // Flashes the refresh window of a display that mirrors another.
        std::function<void(std::uint32_t displayID)> flashMirrorRefreshWindow;
        MirrorRefreshState* mirrorRefresh = nullptr;  // the controller's own when null
    };

    // What the controller reaches of the platform, all of it outliving the controller.
    struct Services {
        platform::GammaTables& gammaTables;
        platform::DisplayServices& displays;
        platform::RunLoop& mainRunLoop;
        platform::Clock& clock;
        // The services of `system`; a missing one ends the process with its name.
        static Services from(platform::System& system);
    };

    class TestApi;

    GammaRampController(Services services, GammaRecoveryMonitor& recovery, DisplayConflictMonitor& conflicts, Hooks hooks);
    GammaRampController(platform::System& system, GammaRecoveryMonitor& recovery, DisplayConflictMonitor& conflicts, Hooks hooks);
    GammaRampController(platform::System& system, GammaRecoveryMonitor& recovery, DisplayConflictMonitor& conflicts);

    void applyColourBalance(const ColourBalance& balance);
    void checkExternalChanges();
    void restoreOriginalRamps();

    std::optional<Ramp> readGammaRamp(std::uint32_t displayID);
    bool applyTransferTable(std::uint32_t displayID, const std::vector<float>& red, const std::vector<float>& green,
                            const std::vector<float>& blue);
    static float sampleTransferCurve(const std::vector<float>& samples, float x);
    static std::vector<float> mixSamples(const std::vector<float>& a, const std::vector<float>& b, float amount);

    void refreshMirrorAfterTableChange(std::uint32_t displayID);
    void scheduleMirrorRefresh(std::uint32_t displayID);

private:
    friend class TestApi;
    void release(const std::string& key, const DisplayInfo* display);
    bool ensureOriginal(const DisplayInfo& display);
    void dropKey(const std::string& key);

    Services services_;
    std::map<std::string, StoredRamp> originalRampsByDisplayKey_;
    std::set<std::string> activeDisplayKeys_;
    std::map<std::string, StoredRamp> expectedRampsByDisplayKey_;
    std::map<std::string, RequestedRamp> requestedRampsByDisplayKey_;
    std::map<std::string, std::string> loggedBalance_;
    GammaRecoveryMonitor& recovery_;
    DisplayConflictMonitor& conflicts_;
    Hooks hooks_;
    MirrorRefreshState ownMirrorRefresh_;  // used when the hooks give none
    // The last table written per key, kept as long as the key's original is held
    // (so a table read back later can be told apart from the one found).
    std::map<std::string, Ramp> writtenRampsByDisplayKey_;
    // Queued main-queue work holds this weakly and does nothing once the controller is gone.
    std::shared_ptr<bool> lifetime_ = std::make_shared<bool>(true);
};

// Read access for tests to what the controller holds per display key.
class GammaRampController::TestApi {
public:
    explicit TestApi(const GammaRampController& controller) : controller_(controller) {}
    const std::map<std::string, StoredRamp>& originalRamps() const { return controller_.originalRampsByDisplayKey_; }
    const std::set<std::string>& activeDisplayKeys() const { return controller_.activeDisplayKeys_; }
    const std::map<std::string, StoredRamp>& expectedRamps() const { return controller_.expectedRampsByDisplayKey_; }

private:
    const GammaRampController& controller_;
};

}  // namespace vistrel
