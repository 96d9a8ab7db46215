#pragma once
// One display's scaling session: its policy, slider position, the worker's
// latest inventory, the resolution worker that may run for the display and
// that worker's state, the automatic restore of the display's saved size and
// the Retro desktop size. Main thread only; callbacks that outlive a call
// hold the session weakly.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/scaling/ScalingInventory.h"
#include "Vistrel/scaling/ScalingSizes.h"
#include "platform/core/Json.h"
#include "platform/core/Notifications.h"
#include "platform/core/Result.h"
#include "resolution-worker/protocol/Commands.h"
#include "resolution-worker/protocol/Events.h"

namespace platform {
class Defaults;
class LaunchedProcess;
class System;
class Timer;
struct Termination;
}  // namespace platform

namespace vistrel {

class CaptureCPUSettings;
class DisplayConflictMonitor;
class ScalingKeepAlive;

// Posted on the main thread after a change of state that a view shows; the
// object is kResolutionChangedSession or kResolutionChangedController.
inline constexpr const char* kResolutionChangedNotification = "VistrelResolutionChanged";
inline constexpr const char* kResolutionChangedSession = "DisplayScalingSession";
inline constexpr const char* kResolutionChangedController = "DisplayScalingController";

inline constexpr double kWorkerSetupLimit = 40.0;
inline constexpr double kStopTerminateAfter = 12.0;
inline constexpr double kStopKillAfter = 14.0;
inline constexpr double kRestoreRunLimit = 14.0;
inline constexpr double kInventoryRunLimit = 4.0;
inline constexpr double kKeepAliveStopGrace = 20.0;
inline constexpr double kSessionTickInterval = 0.5;
inline constexpr double kSessionPollInterval = 4.0;

// What sessions and the controller share: the platform, the stored
// preferences and CPU mode, the inventory cache, the keep-alive and the worker.
struct ScalingServices {
    platform::System& system;
    platform::Defaults& preferences;
    CaptureCPUSettings& cpu;
    ScalingInventoryCache& cache;
    ScalingKeepAlive& keepAlive;
    std::string worker;  // the Brannock executable
    // Vendor numbers of the online displays; none when the list fails.
    std::function<std::optional<std::vector<std::uint32_t>>()> onlineVendors;
    // "physicalDisplayNames" of the app defaults.
    std::function<std::map<std::string, std::string>()> physicalNames;
    // Told of a mirroring changed outside the app and of the settling after
    // a wake; none: not told.
    DisplayConflictMonitor* conflicts = nullptr;

    // Over the current System, the app defaults and the bundle's worker, with
    // a keep-alive, an inventory cache and a conflict monitor of its own.
    static ScalingServices& shared();
};

// A companion's standard error turned into log lines. Any thread.
class LogLines {
public:
    // The complete lines now held (invalid UTF-8 replaced); the rest is kept.
    std::vector<std::string> append(const std::string& chunk);
    // The rest, or none when empty; empties the buffer.
    std::optional<std::string> drain();

private:
    std::mutex lock_;
    std::string pending_;
};

// Logs what a worker wrote to its standard error: each non-empty line as
// "resolution worker: " and the line, or its reply text when it is JSON.
void logWorkerErrors(LogLines& lines, const std::string& chunk);

// One line of a worker's standard output: an object with a text "event".
struct ScalingSessionEvent {
    brannock::protocol::SessionEvent value;
    platform::json::Json object;  // as it came: logged, and kept as mirror-change evidence
    // None for lines that are not such an object (invalid UTF-8 included).
    static std::optional<ScalingSessionEvent> decode(const std::string& line);
};

class DisplayScalingSession : public std::enable_shared_from_this<DisplayScalingSession> {
public:
    using Continuation = std::function<void()>;
    using Hook = std::function<void(Continuation)>;

    static std::shared_ptr<DisplayScalingSession> create(ScalingServices& services);
    ~DisplayScalingSession();
    DisplayScalingSession(const DisplayScalingSession&) = delete;
    DisplayScalingSession& operator=(const DisplayScalingSession&) = delete;

    // ---- Policy ---------------------------------------------------------------
    bool nativeHiDPIOnly = false;
    std::optional<double> refreshRateCap;

    // ---- Retro desktop size -----------------------------------------------------
    std::optional<bool> retroActive;
    std::optional<bool> retroTransition;
    bool retroAttempted = false;

    // ---- Connection ------------------------------------------------------------
    std::function<void(bool)> onConnectionRecovery;
    bool connectionInterrupted = false;

    // ---- Controller callbacks ---------------------------------------------------
    std::function<void(std::optional<std::string>, double)> onPreview;
    std::function<void(bool)> onTopologyChange;
    Hook beforeChange = [](Continuation next) { next(); };
    Hook afterChange = [](Continuation next) { next(); };
    std::function<bool()> mayChange = [] { return true; };
    std::function<bool()> mayRestoreSaved = [] { return true; };
    std::function<void()> onInitialInventory;

    // ---- Display and slider -------------------------------------------------------
    std::optional<std::string> selectedKey;
    double percent = 100;
    bool dragging = false;
    std::string message;
    std::optional<ScalingInventory> inventory;

    // ---- Worker and change state -------------------------------------------------
    std::shared_ptr<platform::LaunchedProcess> worker;
    bool input = false;  // the worker's standard input may still be written
    std::optional<platform::json::Json> mirrorConflictEvidence;
    std::string bytes;
    bool ready = false;
    bool kept = false;
    bool stopping = false;
    bool refreshing = false;
    bool closing = false;
    double started = 0;  // wall clock, seconds since 1970
    std::shared_ptr<platform::Timer> timer;
    std::shared_ptr<platform::Timer> poll;
    platform::ObserverToken resignObserver;
    std::optional<std::string> activeKey;
    std::optional<ScalingPlan> activePlan;
    std::optional<std::pair<std::string, ScalingPlan>> pending;
    bool automatic = false;
    std::set<std::string> automaticAttempted;
    std::map<std::string, std::string> attemptedSavedModes;
    std::function<void()> quitCompletion;
    std::int64_t dragWidth = 0;
    std::optional<std::string> dragKey;
    double dragStartPercent = 100;
    std::vector<ScalingPlan> alignmentPlans;
    bool activeLowResolution = false;
    bool activeNative = false;
    int reconnectAttempts = 0;
    bool setupTimedOut = false;
    double retryAfter = 0;  // wall clock; the distant past at first
    bool changingPlan = false;
    std::optional<std::string> sessionRequestURL;
    bool setupRecallPending = false;
    std::string progressOperation = "Configuring resolution";
    double lastTick = 0;  // system uptime

    // ---- Saved sizes ------------------------------------------------------------------
    const char* savedSizesKey() const;
    std::map<std::string, EnhancedSizeEntry> savedSizes() const;
    void writeSavedSizes(const std::map<std::string, EnhancedSizeEntry>& sizes);
    void setSavedLowResolution(bool lowResolution);
    void saveSize(const ScalingDisplay& display, bool enabled, const std::optional<ScalingPlan>& plan);
    std::optional<ScalingPlan> savedTargetSize(const ScalingDisplay& display) const;

    // ---- Sizes --------------------------------------------------------------------------
    ScalingPlan baseSize(const ScalingDisplay& display) const;
    std::vector<ScalingPlan> offeredSizes(const ScalingDisplay& display, const ScalingLimits& limits) const;
    std::optional<ScalingPlan> nearestSize(double percent, const ScalingDisplay& display) const;
    std::vector<ScalingPlan> hiDPIPlans(const ScalingDisplay& display) const;
    int renderingQualityChoice(std::int64_t width, std::int64_t height, const ScalingDisplay& display) const;
    bool wouldBeLowResolution(std::int64_t width, std::int64_t height, const ScalingDisplay& display) const;
    bool isNativeMode(std::int64_t width, std::int64_t height, const ScalingDisplay& display) const;
    std::string savedModeSignature(const ScalingDisplay& display, std::int64_t width, std::int64_t height) const;
    void reconcileSavedGeometry(const ScalingDisplay& display);
    std::optional<platform::plist::Dictionary> retroRestorationRecord() const;
    void setRetroRestorationRecord(const std::optional<platform::plist::Dictionary>& record);
    bool updateRetroResolution();

    // ---- Queries ------------------------------------------------------------------------
    const ScalingDisplay* selectedDisplay() const;
    std::optional<std::pair<double, double>> percentRange() const;
    std::optional<ScalingPlan> shownSize() const;
    bool isScalingActive() const;
    std::string renderingQuality() const;
    bool canAdjust() const;

    // ---- Activation and closing -----------------------------------------------------------
    void activate();
    bool close(std::function<void()> completion);
    void applySavedSize();

    // ---- Drag, quality, restore --------------------------------------------------------------
    void beginDrag(std::optional<bool> retroTransition, const std::vector<ArrangementScreen>& arrangement);
    void endDrag();
    void applyDraggedSize();
    bool step(int by);
    std::vector<double> alignmentSliderTargets() const;
    void toggleRenderingQuality();
    void restoreResolution(bool toBase);

    // ---- Worker -----------------------------------------------------------------------------------
    void tick();
    void startWorker(const ScalingDisplay& display, std::int64_t width, std::int64_t height);
    void sendCommand(const brannock::protocol::SessionCommand& command);
    void stopWorker(const std::string& reason);
    void launchFailed(const platform::Error& error);
    void requestWidth(std::int64_t width);
    // Bytes of the worker's standard output; ignored unless `producer` is the running worker.
    void handleWorkerOutput(const std::string& chunk, const platform::LaunchedProcess* producer);
    // The worker has exited: the display has been verified (`restored`).
    void workerFinished(const platform::LaunchedProcess* ended, int exitCode, const ScalingDisplay& display,
                        bool restored);
    void finishChange();

    // ---- Inventory -------------------------------------------------------------------------------
    void refreshInventory(bool useCache);
    void handleInventory(ScalingInventory inventory);
    void forgetAttemptIfSavedModeChanged(const ScalingDisplay& display);

    void post();
    ScalingServices& services() const { return services_; }

private:
    explicit DisplayScalingSession(ScalingServices& services);
    void handleEvent(const ScalingSessionEvent& event);
    void handleReady(const brannock::protocol::Ready& ready);
    // The worker's process has ended: marks its record, verifies the display
    // with a restore run off the main thread, then finishes on the main thread.
    static void workerEnded(ScalingServices& services, std::weak_ptr<DisplayScalingSession> session,
                            const platform::LaunchedProcess* identity, const platform::Termination& end,
                            ScalingDisplay display, std::string folder, std::string request);
    void topology(bool changing);
    double now() const;
    double uptime() const;
    void later(double delay, std::function<void(DisplayScalingSession&)> work);
    std::string monitorName(const ScalingDisplay& display) const;

    ScalingServices& services_;
    int lastExitCode_ = 0;
};

// A display name without the " (Vistrel)" the worker gives its virtual displays.
std::string withoutVistrelSuffix(std::string name);

// The reason texts of stopWorker.
namespace stop_reason {
inline constexpr const char* setupTimeout = "setup took longer than 40 s";
inline constexpr const char* newSize = "new size";
inline constexpr const char* restore = "restore";
inline constexpr const char* retroUndone = "Retro size undone";
inline constexpr const char* savedSetupUnscaled = "saved setup has this display unscaled";
inline constexpr const char* teardown = "quit or display teardown";
}  // namespace stop_reason

}  // namespace vistrel
