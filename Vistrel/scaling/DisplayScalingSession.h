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
#include "platform/core/Duration.h"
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

inline constexpr platform::Seconds kWorkerSetupLimit{40.0};
inline constexpr platform::Seconds kStopTerminateAfter{12.0};
inline constexpr platform::Seconds kStopKillAfter{14.0};
inline constexpr platform::Seconds kRestoreRunLimit{14.0};
inline constexpr platform::Seconds kInventoryRunLimit{4.0};
inline constexpr platform::Seconds kKeepAliveStopGrace{20.0};
inline constexpr platform::Seconds kSessionTickInterval{0.5};
inline constexpr platform::Seconds kSessionPollInterval{4.0};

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

    // The launched resolution worker and how far its current size has come.
    // One at a time; a new size either becomes a resize of it or waits in the
    // pending plan until it has ended.
    struct WorkerRun {
        enum class State {
            settingUp,  // launched or resized: no "ready" yet, or the after-change work of its "ready" still runs
            ready,      // the size is up and its after-change work has ended
        };
        std::shared_ptr<platform::LaunchedProcess> process;
        std::string key;   // the display it runs for
        ScalingPlan plan;  // the size asked for, then the size its "ready" reported
        bool native = false;  // a native display mode, no virtual display
        State state = State::settingUp;
        // The worker confirmed the size ("kept"); it may before the after-change work has ended.
        bool kept = false;
        // A stop was asked for; `state` and `kept` keep what the run had reached.
        bool stopping = false;
        bool setupTimedOut = false;  // stopped by the set-up limit
        bool input = true;           // its standard input may still be written
        bool connectionInterrupted = false;  // "connection-lost" and no "connection-restored" since
        platform::WallTime started{};        // launched or last resized
        std::string requestFile;             // its session.json, where it keeps its recovery record
        std::optional<platform::json::Json> mirrorConflictEvidence;  // its last "external-mirror-evidence"
        std::string bytes;                                           // output not yet ended by a newline
        bool isReady() const { return state == State::ready; }
    };

    // A size change under way from the slider (or a request, which makes and
    // ends one at once): the drag ends by applying a size or by being cancelled.
    struct Drag {
        std::string key;              // the display dragged
        std::int64_t startWidth = 0;  // its width when the drag began; the preview scale is this over the new width
        double startPercent = 100;    // `percent` then; a cancelled drag puts it back
    };

    // What the session asks of its controller (each has a default that
    // lets a session stand alone).
    struct Hooks {
        std::function<void(bool)> onConnectionRecovery;
        std::function<void(std::optional<std::string>, double)> onPreview;
        std::function<void(bool)> onTopologyChange;
        Hook beforeChange = [](Continuation next) { next(); };
        Hook afterChange = [](Continuation next) { next(); };
        std::function<bool()> mayChange = [] { return true; };
        std::function<bool()> mayRestoreSaved = [] { return true; };
        std::function<void()> onInitialInventory;
    };

    class TestApi;

    static std::shared_ptr<DisplayScalingSession> create(ScalingServices& services);
    ~DisplayScalingSession();
    DisplayScalingSession(const DisplayScalingSession&) = delete;
    DisplayScalingSession& operator=(const DisplayScalingSession&) = delete;

    // ---- Policy ---------------------------------------------------------------
    // Only the system's own HiDPI sizes (the very low CPU mode).
    bool nativeHiDPIOnly() const { return nativeHiDPIOnly_; }
    void setNativeHiDPIOnly(bool only) { nativeHiDPIOnly_ = only; }
    // The refresh rate a worker is held to (the medium CPU mode); none: the display's own.
    const std::optional<double>& refreshRateCap() const { return refreshRateCap_; }
    void setRefreshRateCap(std::optional<double> cap) { refreshRateCap_ = cap; }

    // ---- Retro desktop size -----------------------------------------------------
    // Whether the display's Retro filter wants the Retro size; a change of
    // that wish (or the first) is worth one more attempt.
    void setRetroWanted(bool wanted);
    // The running change enters (true) or leaves (false) the Retro size.
    const std::optional<bool>& retroTransition() const { return retroTransition_; }

    // ---- Controller hooks ---------------------------------------------------------
    void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }
    // The controller lets a change of this display begin now.
    bool mayChange() const { return hooks_.mayChange(); }

    // ---- Display and slider -------------------------------------------------------
    const std::optional<std::string>& selectedKey() const { return selectedKey_; }
    // Makes `key` the display shown: no drag, no message, and the slider at
    // the size its worker runs, else at its current mode.
    void select(const std::string& key);
    // The slider's position, in percent of the display's base width.
    double percent() const { return percent_; }
    // What the panel says of the last change, or nothing.
    const std::string& message() const { return message_; }
    // The worker's latest inventory; none before the first answer.
    const std::optional<ScalingInventory>& inventory() const { return inventory_; }
    // The setup recall will ask for this display's size.
    bool setupRecallPending() const { return setupRecallPending_; }
    void setSetupRecallPending(bool pending) { setupRecallPending_ = pending; }
    // The step of the running change as the progress title names it.
    const std::string& progressOperation() const { return progressOperation_; }

    // ---- Worker, drag and change state (read only) ----------------------------------
    const std::optional<WorkerRun>& workerRun() const { return run_; }
    bool hasWorker() const { return run_.has_value(); }
    // A worker is recorded and its process runs.
    bool isWorkerRunning() const;
    bool isStopping() const { return run_ && run_->stopping; }
    const std::optional<Drag>& drag() const { return drag_; }
    bool isDragging() const { return drag_.has_value(); }
    // A size waiting to be applied as soon as no worker runs.
    const std::optional<std::pair<std::string, ScalingPlan>>& pendingPlan() const { return pending_; }
    // The running change restores a saved size automatically.
    bool isAutomatic() const { return automatic_; }
    // A user-initiated size change runs.
    bool isChangingPlan() const { return changingPlan_; }
    bool isRefreshing() const { return refreshing_; }
    // The display's saved size was already tried automatically on this connection.
    bool automaticallyAttempted(const std::string& key) const { return automaticAttempted_.count(key) != 0; }
    // The display's saved size may be tried automatically again.
    void forgetAutomaticAttempt(const std::string& key) { automaticAttempted_.erase(key); }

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
    // Moves the running drag to `size`: the slider's percent, the preview, a post.
    void dragTo(const ScalingPlan& size);
    void endDrag();
    // The slider's release: applies the offered size nearest to `percent`,
    // the size under the slider, or cancels the drag when there is none.
    void applyDraggedSize();
    // A size asked for by the program (Retro size, saved size, setup recall,
    // steps, quality, restore, the capture verification run): begins a change
    // as the slider does (with `retroTransition` and no alignment sizes),
    // previews it and applies it as the release does. The size applied is the
    // offered size of `plan`'s width, else the offered size nearest to it.
    // Nothing when the display may not be adjusted now (`canAdjust`).
    void requestSize(const ScalingPlan& plan, std::optional<bool> retroTransition = std::nullopt);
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
    // requestSize of `width` at the display's own aspect.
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
    friend class TestApi;
    explicit DisplayScalingSession(ScalingServices& services);
    void handleEvent(const ScalingSessionEvent& event);
    void handleReady(const brannock::protocol::Ready& ready);
    // The worker's process has ended: marks its record, verifies the display
    // with a restore run off the main thread, then finishes on the main thread.
    static void workerEnded(ScalingServices& services, std::weak_ptr<DisplayScalingSession> session,
                            const platform::LaunchedProcess* identity, const platform::Termination& end,
                            ScalingDisplay display, std::string folder, std::string request);
    // The running worker's record when `process` is still it.
    WorkerRun* runOf(const std::shared_ptr<platform::LaunchedProcess>& process);
    // What the release and requestSize share: ends the drag by applying `size`,
    // resizing the running worker in place when it can take it, else through
    // the pending plan and a new worker; nothing to do when it already runs it.
    void applySize(const ScalingPlan& size);
    void topology(bool changing);
    platform::WallTime now() const;
    platform::Uptime uptime() const;
    void later(platform::Seconds delay, std::function<void(DisplayScalingSession&)> work);
    std::string monitorName(const ScalingDisplay& display) const;

    ScalingServices& services_;
    bool nativeHiDPIOnly_ = false;
    std::optional<double> refreshRateCap_;
    std::optional<bool> retroActive_;
    std::optional<bool> retroTransition_;
    bool retroAttempted_ = false;
    Hooks hooks_;
    std::optional<std::string> selectedKey_;
    double percent_ = 100;
    std::string message_;
    std::optional<ScalingInventory> inventory_;
    bool setupRecallPending_ = false;
    std::string progressOperation_ = "Configuring resolution";
    std::optional<WorkerRun> run_;
    std::optional<Drag> drag_;
    // The quality the worker last reported; a new run shows it until its own "ready".
    bool activeLowResolution_ = false;
    std::optional<std::pair<std::string, ScalingPlan>> pending_;
    bool automatic_ = false;
    std::set<std::string> automaticAttempted_;
    std::map<std::string, std::string> attemptedSavedModes_;  // display key to the mode signature last tried
    std::function<void()> quitCompletion_;  // run once when the worker has ended while closing
    std::vector<ScalingPlan> alignmentPlans_;  // sizes that line the display up with its neighbours
    int reconnectAttempts_ = 0;  // retries of a change after its worker ended; at most one
    bool changingPlan_ = false;
    bool refreshing_ = false;  // an inventory run is under way
    bool closing_ = false;     // closed for quit or display teardown; the timers are gone
    platform::WallTime retryAfter_{};  // no inventory run before it; the distant past at first
    std::optional<platform::Uptime> lastTick_;
    std::shared_ptr<platform::Timer> timer_;
    std::shared_ptr<platform::Timer> poll_;
    platform::ObserverToken resignObserver_;
};

// What tests reach of a session's state, to set up a case without a real
// worker or to look at what a step left behind.
class DisplayScalingSession::TestApi {
public:
    explicit TestApi(DisplayScalingSession& session) : s_(session) {}
    // Records `process` (never launched) as the worker running `plan` for `key`.
    WorkerRun& setWorker(std::shared_ptr<platform::LaunchedProcess> process, const std::string& key, ScalingPlan plan) {
        s_.run_ = WorkerRun{};
        s_.run_->process = std::move(process);
        s_.run_->key = key;
        s_.run_->plan = plan;
        return *s_.run_;
    }
    std::optional<WorkerRun>& run() { return s_.run_; }
    std::optional<Drag>& drag() { return s_.drag_; }
    bool& activeLowResolution() { return s_.activeLowResolution_; }
    std::optional<std::pair<std::string, ScalingPlan>>& pending() { return s_.pending_; }
    bool& automatic() { return s_.automatic_; }
    std::set<std::string>& automaticAttempted() { return s_.automaticAttempted_; }
    int& reconnectAttempts() { return s_.reconnectAttempts_; }
    bool& changingPlan() { return s_.changingPlan_; }
    bool& refreshing() { return s_.refreshing_; }
    Hooks& hooks() { return s_.hooks_; }
    std::optional<std::string>& selectedKey() { return s_.selectedKey_; }
    std::optional<ScalingInventory>& inventory() { return s_.inventory_; }

private:
    DisplayScalingSession& s_;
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
