#pragma once
// The one coordinator of every resolution, HiDPI, refresh-cap and
// arrangement change: one DisplayScalingSession per display key, the selected
// display, the display whose change runs, the busy flags that keep changes
// from overlapping, and the hooks through which the owner holds the capture
// and presents progress around each change. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/scaling/DisplayScalingSession.h"
#include "platform/core/Json.h"
#include "platform/core/Notifications.h"

namespace platform {
class Timer;
}

namespace vistrel {

// What the scaling engine needs of the iPad portrait mode and the setup
// recall, which live above it; the shell installs the real ones.
struct PortraitState {
    std::function<bool()> busy = [] { return false; };
    std::function<bool()> processRunning = [] { return false; };
    std::function<std::optional<std::string>()> targetKey = [] { return std::optional<std::string>{}; };
};

inline constexpr const char* kWorkspaceWillSleepNotification = "NSWorkspaceWillSleepNotification";
inline constexpr const char* kWorkspaceDidWakeNotification = "NSWorkspaceDidWakeNotification";

class DisplayScalingController : public std::enable_shared_from_this<DisplayScalingController> {
public:
    using Continuation = std::function<void()>;
    using Hook = std::function<void(Continuation)>;

    class TestApi;

    static std::shared_ptr<DisplayScalingController> create(ScalingServices& services);

    // How the owner presents each change: the overlay engine's size preview,
    // the hold of the capture around a change and the topology notices. The
    // shell sets them once at launch; until then a change goes straight on.
    struct ChangeHooks {
        std::function<void(std::optional<std::string>)> onPreparePreview{};
        std::function<void(std::optional<std::string>, double)> onPreview{};
        std::function<void(bool)> onTopologyChange{};
        Hook beforeChange = [](Continuation next) { next(); };
        Hook afterChange = [](Continuation next) { next(); };
    };
    void setChangeHooks(ChangeHooks hooks) { hooks_ = std::move(hooks); }
    // The owner's topology hook hears that the displays settled, as at the
    // end of a change (the start-up restoration ends so).
    void announceTopologySettled();

    // ---- Sessions and selection ------------------------------------------------
    // One session per display key, in ascending key order.
    const std::map<std::string, std::shared_ptr<DisplayScalingSession>>& sessions() const { return sessions_; }
    const std::optional<std::string>& selectedKey() const { return selectedKey_; }
    // The display whose change runs.
    const std::optional<std::string>& transitionKey() const { return transitionKey_; }

    // ---- Lifecycle ------------------------------------------------------------------
    // From the quit's display restore on, no change begins.
    bool isClosing() const { return closing_; }
    void beginClosing() { closing_ = true; }
    // The quit's last step waits for a capture-source repair or an arrangement
    // that runs (an arrangement a drag holds goes on): `finalStep` runs when
    // it ends. False, keeping nothing, when neither runs.
    bool deferQuitToRunningChange(Continuation finalStep);
    // Between the system's will-sleep and its wake.
    bool isSleeping() const { return sleeping_; }

    // ---- CPU-mode policy -----------------------------------------------------------
    // The quit ends the periodic refresh of the workers' policy.
    void stopRefreshMonitor();

    // ---- Setup recall and capture ----------------------------------------------------
    // While the setup memory looks for a remembered arrangement, saved sizes wait.
    bool isSetupDiscovering() const { return setupDiscovery_; }
    void setSetupDiscovery(bool on) { setupDiscovery_ = on; }
    // The capture sources are being reconnected around a display change.
    bool isReconnectingCaptureSources() const { return reconnectingCaptureSources_; }
    // A display change of the controller's own runs: a capture-source repair,
    // one display's change, an arrangement or a connection recovery.
    bool isChangingDisplays() const {
        return reconnectingCaptureSources_ || transitionKey_ || arranging_ || connectionRecoveryStarted_;
    }

    // ---- Connections -------------------------------------------------------------------
    // A physical display seen online; only their connection changes are followed.
    void rememberPhysicalDisplay(std::uint32_t displayID) { knownPhysicalIDs_.insert(displayID); }
    // From a worker's lost connection until every display has its own back.
    bool isRecoveringConnection() const { return connectionRecoveryStarted_; }

    // ---- Arrangement -------------------------------------------------------------------------
    // The arrangement view drags the selected display's edge; true when the flag changed.
    bool setEdgeResizing(bool on) { return std::exchange(edgeResizing_, on) != on; }
    bool isEdgeResizing() const { return edgeResizing_; }
    // The pointer is over the selected display's edge; true when the flag changed.
    bool setEdgeHovering(bool on) { return std::exchange(edgeHovering_, on) != on; }
    bool isEdgeHovering() const { return edgeHovering_; }
    // An alignment target holds the edge drag's value.
    void setResizeAlignmentHeld(bool held) { resizeAlignmentHeld_ = held; }
    bool isResizeAlignmentHeld() const { return resizeAlignmentHeld_; }
    // The arrangement as the view shows it, which a drag of the slider starts from.
    void setArrangementForResolution(std::vector<ArrangementScreen> screens) { arrangementForResolution_ = std::move(screens); }
    const std::vector<ArrangementScreen>& arrangementForResolution() const { return arrangementForResolution_; }
    // An arrangement runs.
    bool isArranging() const { return arranging_; }
    // An arrangement runs that a new drag may hold: no quit waits for it.
    bool mayHoldArrangement() const { return arranging_ && !arrangementQuit_; }
    // A new drag in the arrangement view holds a running arrangement before
    // its next step; true when this call held it.
    bool holdArrangement();
    // The hold ends and a step that waited on it goes on; nothing when none is held.
    void releaseArrangement();

    // Neighbours above this library, which the shell installs: the iPad
    // portrait mode, and the setup recall that a size change cancels.
    void setPortrait(PortraitState portrait) { portrait_ = std::move(portrait); }
    void setSetupRecallCancel(std::function<void()> cancel) { cancelSetupRecall_ = std::move(cancel); }
    // The iPad portrait mode runs for the selected display.
    bool portraitRunsForSelected() const { return portrait_.processRunning() && portrait_.targetKey() == selectedKey_; }

    // ---- Sessions ------------------------------------------------------------------------------
    std::shared_ptr<DisplayScalingSession> session(const std::string& key);
    std::shared_ptr<DisplayScalingSession> selectedSession() const;

    // ---- Busy and settled state ------------------------------------------------------------------
    bool canBeginChange() const;
    bool isSettled() const;
    bool isSelectedDragging() const;
    bool isSelectedChangeInProgress() const;
    std::optional<std::string> progressTitle() const;

    // ---- Saved-size work -----------------------------------------------------------------------------
    bool owesSavedSize(const DisplayScalingSession& session) const;
    bool hasPendingResolutionWork() const;
    std::set<std::string> pendingResolutionKeys() const;
    double pendingResolutionFraction() const;
    std::optional<std::string> keyIfSettingUp(const std::string& key) const;
    std::map<std::string, bool> keptSessionNativeFlags() const;
    struct CurrentAndNativeSize {
        std::int64_t width = 0, height = 0, nativeWidth = 0, nativeHeight = 0;
        bool panelReported = false;
        bool operator==(const CurrentAndNativeSize&) const = default;
    };
    std::optional<CurrentAndNativeSize> currentAndNativeSize(const std::string& key) const;

    // ---- About the active or selected change ----------------------------------------------------------
    std::optional<bool> activeRetroTransition() const;
    bool isActiveChangeAutomatic() const;
    bool activeChangeUsesVirtualDisplay() const;

    // ---- About the selected display ---------------------------------------------------------------------
    double selectedPercent() const;
    bool isSelectedScalingActive() const;
    std::string selectedRenderingQuality() const;
    bool canAdjustSelected() const;
    // A size the program asks for (the capture verification run's resizes)
    // may go to the selected display now: no capture sources reconnecting,
    // no arrangement, connection recovery, quit or sleep, the iPad portrait
    // mode not running for the display, and its session may adjust it. The
    // panel's controls ask the same of the person's changes.
    bool mayAcceptResolutionRequest() const;
    // The selected display's session moves to `width` when a request may be accepted now.
    void requestSelectedWidth(std::int64_t width);
    // The display whose size preview is prepared; a change tells the
    // owner's preview hook.
    const std::optional<std::string>& preparedPreviewKey() const { return preparedPreviewKey_; }
    void setPreparedPreviewKey(const std::optional<std::string>& key);
    // The clarity duplicate prepares `key`'s preview itself; the hook is not told.
    void notePreviewPreparedByPanel(const std::optional<std::string>& key) { preparedPreviewKey_ = key; }

    // ---- Start, display changes, sleep and wake, CPU mode ---------------------------------------------------
    void start();
    void updateConnectedKeys(const std::vector<std::string>& keys);
    void applySavedSizes();
    void physicalConnectionChanged(std::uint32_t displayID, std::uint32_t flags);
    void applyCPUResolutionMode();
    void resumeAfterWake();
    void systemWillSleep();
    void systemDidWake();
    void refreshTick();
    // Display keys in the order saved sizes are restored.
    std::vector<std::string> savedSizeOrder(std::vector<std::string> keys) const;

    // ---- Slider, quality, restore ---------------------------------------------------------------------------
    void selectDisplay(const std::optional<std::string>& key);
    void beginDrag();
    void updateDrag(double sliderValue);
    std::optional<std::tuple<std::string, std::int64_t, std::int64_t>> dragPreview() const;
    bool canToggleRenderingQuality() const;
    void toggleRenderingQuality();
    void restoreSelectedResolution();
    // The resolution panel's slider actions.
    bool sliderStep(int steps);
    void sliderReset();

    // ---- Saved sizes ----------------------------------------------------------------------------------------
    platform::plist::Dictionary readRetroResolutionBaselines() const;
    void forgetAutomaticSize(const std::optional<std::string>& key);
    void migrateRetroBaselines();

    // ---- Shutdown, arrangement, native size, capture routing --------------------------------------------------
    void prepareShutdown(std::function<void()> completion);
    void restoreRefreshCapDefault(std::function<void()> completion);
    void configureNativeSize(const std::string& key, std::uint32_t displayID, std::int64_t width, std::int64_t height,
                             std::function<void(bool)> completion);
    void requestArrangement(const std::string& key, std::optional<std::vector<platform::json::Json>> before,
                            std::vector<platform::json::Json> desired, std::function<void(bool)> completion);
    void runArrangement(std::optional<std::vector<platform::json::Json>> before, bool succeeded);
    void finishArrangement(bool succeeded);
    bool isOnlyScaledVirtualDisplayOnline() const;
    bool repairCaptureRouting(const std::string& key, std::function<bool()> stillWanted);

    ScalingServices& services() const { return services_; }

private:
    explicit DisplayScalingController(ScalingServices& services);
    void post();
    bool veryLowMode() const;
    bool mediumMode() const;
    bool policyApplied() const;
    bool adjustGate() const;
    int vendorPriority(const std::string& key) const;
    std::optional<std::uint32_t> displayID(const std::string& key) const;
    void wire(const std::shared_ptr<DisplayScalingSession>& session, const std::string& key);
    void closeSessions(std::vector<std::shared_ptr<DisplayScalingSession>> remaining, std::function<void()> done);
    void activateAll();
    // Creates the selected display's session when it is connected, has none and the controller is idle.
    void ensureSelectedSession();
    void afterRepair(const std::string& key, bool success);
    std::shared_ptr<DisplayScalingSession> activeSession() const;

    std::map<std::string, std::shared_ptr<DisplayScalingSession>> sessions_;
    std::optional<std::string> selectedKey_;
    std::optional<std::string> transitionKey_;
    std::optional<std::string> preparedPreviewKey_;
    ChangeHooks hooks_;
    PortraitState portrait_;
    std::function<void()> cancelSetupRecall_;
    bool closing_ = false;
    bool reconnectingCaptureSources_ = false;
    // The quit's last step, waiting for the capture-source repair or the arrangement.
    std::function<void()> captureReconnectQuit_;
    std::function<void()> arrangementQuit_;
    bool arranging_ = false;
    bool started_ = false;
    bool setupDiscovery_ = false;
    bool edgeResizing_ = false;
    bool edgeHovering_ = false;
    bool resizeAlignmentHeld_ = false;
    std::vector<ArrangementScreen> arrangementForResolution_;
    std::set<std::uint32_t> knownPhysicalIDs_;
    bool connectionRecoveryStarted_ = false;
    // The system woke; cleared when the resume after the wake runs.
    bool sleeping_ = false;
    bool wakePending_ = false;
    std::shared_ptr<platform::Timer> refreshMonitor_;
    // The CPU mode's policy as last applied to the workers, and a change of it under way.
    bool appliedNativeHiDPIOnly_ = false;
    std::optional<double> appliedRefreshRateCap_;
    bool refreshPolicyPending_ = false;
    int refreshPolicyGeneration_ = 0;
    bool cpuResolutionTransition_ = false;
    bool cpuResolutionRetryScheduled_ = false;
    std::set<std::string> connectedKeys_;
    // Displays whose worker lost its connection and has not got it back.
    std::set<std::string> recoveringKeys_;
    int connectionRecoveryGeneration_ = 0;
    bool sleepTeardown_ = false;
    std::optional<std::string> lastRefreshAttempt_;
    // The arrangement asked for while one runs, and who waits for the running one.
    std::optional<std::vector<platform::json::Json>> nextArrangement_;
    std::vector<std::function<void(bool)>> arrangementCompletions_;
    // A drag's hold of the running arrangement and the step it holds back.
    bool arrangementHeld_ = false;
    std::function<void()> arrangementResume_;
    ScalingServices& services_;
    std::vector<platform::ObserverToken> observers_;

    friend class TestApi;
};

// What tests set of the controller's private state.
class DisplayScalingController::TestApi {
public:
    explicit TestApi(DisplayScalingController& controller) : c_(controller) {}
    bool& cpuResolutionTransition() { return c_.cpuResolutionTransition_; }
    std::set<std::string>& connectedKeys() { return c_.connectedKeys_; }
    bool& sleeping() { return c_.sleeping_; }
    bool& started() { return c_.started_; }
    bool& connectionRecoveryStarted() { return c_.connectionRecoveryStarted_; }
    std::map<std::string, std::shared_ptr<DisplayScalingSession>>& sessions() { return c_.sessions_; }
    std::optional<std::string>& selectedKey() { return c_.selectedKey_; }
    std::optional<std::string>& transitionKey() { return c_.transitionKey_; }
    bool& closing() { return c_.closing_; }
    bool& reconnectingCaptureSources() { return c_.reconnectingCaptureSources_; }
    bool& arranging() { return c_.arranging_; }

private:
    DisplayScalingController& c_;
};

}  // namespace vistrel
