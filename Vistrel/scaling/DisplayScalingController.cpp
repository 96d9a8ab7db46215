/*
 * Coordinates one scaling session per display key and keeps their topology changes from
 * overlapping. Sessions call back through hooks set in wire(); the answers depend on shared
 * main-thread state, such as the transition key and the arranging, reconnecting, sleeping and
 * closing flags. Larger changes follow one path: announce, beforeChange, the work itself,
 * afterChange, then clear the flags and announce the end. CPU mode changes and sleep close and
 * drop the sessions, and updateConnectedKeys() builds them again. Sessions become active only
 * after start(), and asynchronous steps lock a weak pointer before they touch the controller.
 */
#include "Vistrel/scaling/DisplayScalingController.h"

#include <algorithm>
#include <cmath>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayConflictMonitor.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "Vistrel/foundation/MainRunLoopTimers.h"
#include "Vistrel/foundation/Orderings.h"
#include "Vistrel/scaling/ScalingCommands.h"
#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/Files.h"
#include "platform/core/LaunchedProcess.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/core/Uuid.h"

namespace vistrel {

using platform::json::Json;

namespace {


// A display without an entry counts as disabled, the same as one whose entry has its enabled value
// unset.
bool enabledEntry(const std::map<std::string, EnhancedSizeEntry>& sizes, const std::string& key) {
    auto it = sizes.find(key);
    return it != sizes.end() && EnhancedSizeEntry::isSet(it->second.enabled);
}

}  // namespace

// The callbacks depend on weak_from_this(), which gives an empty pointer unless a shared_ptr owns
// the object, so the controller is handed out in one from the start.
std::shared_ptr<DisplayScalingController> DisplayScalingController::create(ScalingServices& services) {
    return std::shared_ptr<DisplayScalingController>(new DisplayScalingController(services));
}

DisplayScalingController::DisplayScalingController(ScalingServices& services) : services_(services) {
    // Only the native-only flag is taken from the current mode. The refresh rate cap is left
    // alone, because it counts as applied only after applyRefreshCap has run.
    appliedNativeHiDPIOnly_ = veryLowMode();
}

void DisplayScalingController::post() {
    services_.system.notificationCenter().post(kResolutionChangedNotification, std::string(kResolutionChangedController));
}

bool DisplayScalingController::veryLowMode() const { return services_.cpu.mode() == CaptureCPUMode::veryLowCPU; }
bool DisplayScalingController::mediumMode() const { return services_.cpu.mode() == CaptureCPUMode::medium; }

// Compares what was last applied with what the current mode asks for. The last term matters
// outside medium mode: a cap at some rate other than kRefreshCapRate makes `cap` false, which
// would match, yet a cap is still recorded and the policy must not count as applied.
bool DisplayScalingController::policyApplied() const {
    bool cap = appliedRefreshRateCap_.has_value() && *appliedRefreshRateCap_ == kRefreshCapRate;
    return appliedNativeHiDPIOnly_ == veryLowMode() && cap == mediumMode() &&
           (mediumMode() || !appliedRefreshRateCap_.has_value());
}

// ---- Sessions --------------------------------------------------------------------------------

std::shared_ptr<DisplayScalingSession> DisplayScalingController::session(const std::string& key) {
    platform::assertMainThread(services_.system.mainRunLoop());
    // A session asked for too early or during a pause is still made and returned, but stays
    // inactive until activateAll() or a later call here finds the gate open. That is why an
    // existing session passes the gate again too.
    auto gateActivate = [this](const std::shared_ptr<DisplayScalingSession>& s) {
        if (started_ && !closing_ && !sleeping_ && !reconnectingCaptureSources_ && !refreshPolicyPending_) s->activate();
    };
    if (auto it = sessions_.find(key); it != sessions_.end()) {
        gateActivate(it->second);
        return it->second;
    }
    auto s = DisplayScalingSession::create(services_);
    // The policy is set before the session does any work, because the mayChange hook compares
    // these two values with the current mode and refuses every change of a session that differs.
    s->setNativeHiDPIOnly(veryLowMode());
    if (mediumMode()) s->setRefreshRateCap(kRefreshCapRate);
    // The session goes into the map and gets its hooks before select() and refreshInventory():
    // mayRestoreSaved looks sessions up by key, so one that is not in the map could never be given
    // its turn.
    sessions_[key] = s;
    wire(s, key);

    s->select(key);
    s->post();
    s->refreshInventory(false);
    gateActivate(s);
    return s;
}

void DisplayScalingController::wire(const std::shared_ptr<DisplayScalingSession>& s, const std::string& key) {
    // The controller owns the sessions and the sessions own these hooks, so strong pointers here
    // would form a cycle and neither side would be freed.
    std::weak_ptr<DisplayScalingController> weakSelf = weak_from_this();
    std::weak_ptr<DisplayScalingSession> weakSession = s;
    DisplayScalingSession::Hooks h;
    h.mayChange = [weakSelf, weakSession, key] {
        auto self = weakSelf.lock();
        auto session = weakSession.lock();
        if (!self || !session) return false;
        // The session must have been built for the mode that holds now. After a mode switch the
        // old sessions are therefore refused at once, before applyCPUResolutionMode() gets to
        // replace them. The remaining terms refuse a change while any other display work is under
        // way.
        bool veryLow = self->veryLowMode();
        bool capRight = self->mediumMode() ? session->refreshRateCap() == kRefreshCapRate : !session->refreshRateCap();
        return session->nativeHiDPIOnly() == veryLow && capRight && !self->refreshPolicyPending_ &&
               !self->reconnectingCaptureSources_ && !self->portrait_.busy() && self->portrait_.targetKey() != key &&
               !self->closing_ && !self->sleeping_ && !self->transitionKey_ && !self->setupDiscovery_;
    };
    h.mayRestoreSaved = [weakSelf, key] {
        auto self = weakSelf.lock();
        if (!self) return false;
        // Saved sizes are restored one display at a time. Candidates are connected, have no worker
        // yet and still owe a size; only the first in savedSizeOrder() gets true. With A, B and C
        // waiting in that order, A goes first; once A has a worker it drops off the list and B is
        // next.
        std::vector<std::string> candidates;
        for (const std::string& connected : self->connectedKeys_) {
            auto it = self->sessions_.find(connected);
            if (it != self->sessions_.end() && !it->second->hasWorker() && self->owesSavedSize(*it->second))
                candidates.push_back(connected);
        }
        candidates = self->savedSizeOrder(candidates);
        return !candidates.empty() && candidates.front() == key;
    };
    h.onInitialInventory = [weakSelf] {
        if (auto self = weakSelf.lock())
            self->services_.system.mainRunLoop().post([weakSelf] {
                // Posted to the run loop rather than called directly, so that the session finishes
                // handling its inventory before applySavedSizes() calls back into it.
                if (auto again = weakSelf.lock()) again->applySavedSizes();
            });
    };
    h.onPreview = [weakSelf](std::optional<std::string> previewKey, double scale) {
        if (auto self = weakSelf.lock(); self && self->hooks_.onPreview) self->hooks_.onPreview(previewKey, scale);
    };
    h.beforeChange = [weakSelf](Continuation next) {
        auto self = weakSelf.lock();
        // When a repair or mode change is running, the controller has already called beforeChange
        // for the whole operation, so the session goes straight on. With the controller gone,
        // next() must still run or the session would wait for ever.
        if (!self || self->reconnectingCaptureSources_) return next();
        // beforeChange and afterChange are called without a null test, unlike onTopologyChange and
        // the preview hooks, so they must be set before any change can start.
        self->hooks_.beforeChange(std::move(next));
    };
    h.afterChange = [weakSelf, key](Continuation next) {
        auto self = weakSelf.lock();
        // Connection recovery and capture reconnection call afterChange themselves when the whole
        // operation ends, so a single session must not do it early.
        if (!self || self->connectionRecoveryStarted_ || self->reconnectingCaptureSources_) return next();
        if (!self->transitionKey_) self->transitionKey_ = key;
        // Only the session that holds the transition reaches the outer hook; another one just
        // continues, as the holder's end will cover it.
        if (self->transitionKey_ == key) return self->hooks_.afterChange(std::move(next));
        next();
    };
    h.onTopologyChange = [weakSelf, key](bool changing) {
        auto self = weakSelf.lock();
        if (!self || self->reconnectingCaptureSources_) return;
        if (changing) {
            // The start of a change claims the transition even if another key held it. The end is
            // honoured only from the current holder: if B took over from A, A's late end is
            // ignored and B's change stays announced.
            self->transitionKey_ = key;
            if (self->hooks_.onTopologyChange) self->hooks_.onTopologyChange(true);
        } else if (self->transitionKey_ == key && !self->connectionRecoveryStarted_) {
            if (self->hooks_.onTopologyChange) self->hooks_.onTopologyChange(false);
            self->transitionKey_.reset();
            // While transitionKey_ was set, mayChange refused the other displays, so their saved
            // sizes are tried again now. Posting lets the session leave its callback first, and
            // the flags are read again because sleep or closing may come in between.
            self->services_.system.mainRunLoop().post([weakSelf] {
                auto again = weakSelf.lock();
                if (again && !again->closing_ && !again->sleeping_) again->applySavedSizes();
            });
        }
    };
    h.onConnectionRecovery = [weakSelf, key](bool lost) {
        auto self = weakSelf.lock();
        if (!self || self->reconnectingCaptureSources_) return;
        if (lost) {
            // Losses on several displays share one announcement. If A is lost (generation 1), then
            // B (generation 2), A's return leaves B in the set and nothing ends; B's return
            // empties the set and starts the finish with generation 2.
            self->connectionRecoveryGeneration_ += 1;
            self->recoveringKeys_.insert(key);
            if (!self->connectionRecoveryStarted_) {
                self->connectionRecoveryStarted_ = true;
                // A transition already in progress has announced itself, so recovery joins it and
                // keeps its key. Otherwise this display becomes the holder and beforeChange gets
                // an empty continuation, since no step here waits for it.
                if (!self->transitionKey_) {
                    self->transitionKey_ = key;
                    if (self->hooks_.onTopologyChange) self->hooks_.onTopologyChange(true);
                    self->hooks_.beforeChange([] {});
                }
            }
            return;
        }
        self->recoveringKeys_.erase(key);
        if (self->recoveringKeys_.empty() && self->connectionRecoveryStarted_) {
            int generation = self->connectionRecoveryGeneration_;
            // A display may be lost again while afterChange runs. That raises the generation, say
            // from 2 to 3, so this older continuation gives up and the next return of the last
            // missing display finishes the recovery.
            self->hooks_.afterChange([weakSelf, generation] {
                auto again = weakSelf.lock();
                if (!again || !again->recoveringKeys_.empty() || !again->connectionRecoveryStarted_ ||
                    again->connectionRecoveryGeneration_ != generation)
                    return;
                again->connectionRecoveryStarted_ = false;
                if (again->hooks_.onTopologyChange) again->hooks_.onTopologyChange(false);
                // The key is cleared before applySavedSizes(), because mayChange refuses every
                // session while a transition is set.
                again->transitionKey_.reset();
                again->post();
                again->applySavedSizes();
            });
        }
    };
    s->setHooks(std::move(h));
}

std::shared_ptr<DisplayScalingSession> DisplayScalingController::selectedSession() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    // Null means either that nothing is selected or that the selected display has no session yet.
    // Reading never creates one; ensureSelectedSession() does that.
    if (!selectedKey_) return nullptr;
    auto it = sessions_.find(*selectedKey_);
    return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<DisplayScalingSession> DisplayScalingController::activeSession() const {
    // A transition can name a display without a session, since configureNativeSize() and
    // requestArrangement() set the key without looking in the map. The selected session then
    // stands in.
    if (transitionKey_)
        if (auto it = sessions_.find(*transitionKey_); it != sessions_.end()) return it->second;
    return selectedSession();
}

// ---- Busy and settled state --------------------------------------------------------------------

bool DisplayScalingController::canBeginChange() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    // Stricter than isSettled() about arrangement, recovery and portrait work, but silent on
    // setupDiscovery_, which repairCaptureRouting() therefore tests for itself.
    if (reconnectingCaptureSources_ || !started_ || closing_ || sleeping_ || arranging_ || transitionKey_) return false;
    if (auto s = selectedSession(); s && s->isDragging()) return false;
    return !connectionRecoveryStarted_ && !portrait_.busy();
}

bool DisplayScalingController::isSettled() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    // Leaves out arranging_ and portrait_.busy(). configureNativeSize() and requestArrangement()
    // test those next to this call, so a new caller that starts display work has to do the same.
    if (reconnectingCaptureSources_ || setupDiscovery_ || !started_ || closing_ || sleeping_ || transitionKey_) return false;
    auto s = selectedSession();
    return !(s && s->isDragging());
}

bool DisplayScalingController::isSelectedDragging() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    auto s = selectedSession();
    return s && s->isDragging();
}

bool DisplayScalingController::isSelectedChangeInProgress() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    auto s = selectedSession();
    if (!s || !s->isChangingPlan()) return false;
    const auto& run = s->workerRun();
    // A change is in progress while a plan waits, while a worker is starting or stopping, or while
    // the inventory is being read again. A ready worker with none of these is finished, even if
    // isChangingPlan() still says yes.
    return s->pendingPlan() || (run && (!run->isReady() || run->stopping)) || s->isRefreshing();
}

std::optional<std::string> DisplayScalingController::progressTitle() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    // The order of these tests decides the text. A mode change also sets
    // reconnectingCaptureSources_, so it is tested first or it would be shown as a routing repair;
    // an arrangement and a recovery can also hold transitionKey_, so both come before the
    // per-display title.
    if (cpuResolutionTransition_) return "Applying CPU resolution mode";
    if (reconnectingCaptureSources_) return "Repairing display filter routing";
    if (arranging_) return "Aligning display positions";
    if (connectionRecoveryStarted_) return "Reconnecting displays";
    if (transitionKey_) {
        if (auto it = sessions_.find(*transitionKey_); it != sessions_.end()) {
            const auto& s = *it->second;
            std::string name = "display";
            // The name stored in the preferences wins over the one in the inventory, which is
            // shown without its suffix. If the session has no inventory, or the inventory lacks
            // the display, the title says just "display".
            if (const ScalingDisplay* d = s.inventory() ? s.inventory()->display(transitionKey_) : nullptr) {
                auto names = services_.physicalNames ? services_.physicalNames() : std::map<std::string, std::string>{};
                auto stored = names.find(d->uuid);
                name = stored != names.end() ? stored->second : withoutVistrelSuffix(d->name);
            }
            return s.progressOperation() + " \u2014 " + name;
        }
    }
    return std::nullopt;
}

// ---- Saved-size work -----------------------------------------------------------------------------

bool DisplayScalingController::owesSavedSize(const DisplayScalingSession& s) const {
    platform::assertMainThread(services_.system.mainRunLoop());
    // A waiting recall or plan is owed whatever the worker's state. After that a worker decides
    // alone: owed until it is ready, settled from then on.
    if (s.setupRecallPending() || s.pendingPlan()) return true;
    if (s.hasWorker()) return !s.workerRun()->isReady();
    if (!s.selectedKey()) return false;
    auto sizes = s.savedSizes();
    // One automatic attempt settles the debt whatever came of it, so a display whose restore
    // failed does not stay pending for ever. updateConnectedKeys() forgets the attempt when the
    // display is connected again.
    if (!enabledEntry(sizes, *s.selectedKey()) || s.automaticallyAttempted(*s.selectedKey())) return false;
    // A display that mirrors another owes nothing. One missing from the inventory is owed only
    // while a refresh is running, because that refresh may still find it.
    if (const ScalingDisplay* d = s.selectedDisplay()) return d->mirrored == 0;
    return s.isRefreshing();
}

bool DisplayScalingController::hasPendingResolutionWork() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    return std::any_of(sessions_.begin(), sessions_.end(), [this](const auto& entry) { return owesSavedSize(*entry.second); });
}

std::set<std::string> DisplayScalingController::pendingResolutionKeys() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    std::set<std::string> keys;
    for (const auto& [key, s] : sessions_)
        if (owesSavedSize(*s)) keys.insert(key);
    return keys;
}

double DisplayScalingController::pendingResolutionFraction() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    // Connected displays without a session are left out of both counts. With three connected, two
    // of them with sessions and one of those still owing, the result is 1/2 = 0.5. With no
    // sessions at all it is 0, not 1.
    int total = 0, done = 0;
    for (const std::string& key : connectedKeys_) {
        auto it = sessions_.find(key);
        if (it == sessions_.end()) continue;
        ++total;
        if (!owesSavedSize(*it->second)) ++done;
    }
    return total == 0 ? 0 : static_cast<double>(done) / static_cast<double>(total);
}

std::optional<std::string> DisplayScalingController::keyIfSettingUp(const std::string& key) const {
    platform::assertMainThread(services_.system.mainRunLoop());
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return std::nullopt;
    // A stopping worker does not count as setting up, even if it never became ready.
    if (const auto& run = it->second->workerRun(); run && !run->isReady() && !run->stopping) return key;
    return std::nullopt;
}

std::map<std::string, bool> DisplayScalingController::keptSessionNativeFlags() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    std::map<std::string, bool> flags;
    for (const auto& [key, s] : sessions_)
        if (const auto& run = s->workerRun(); run && run->isReady() && run->kept && !run->stopping) flags[key] = run->native;
    return flags;
}

std::optional<DisplayScalingController::CurrentAndNativeSize> DisplayScalingController::currentAndNativeSize(
    const std::string& key) const {
    platform::assertMainThread(services_.system.mainRunLoop());
    auto it = sessions_.find(key);
    if (it == sessions_.end() || !it->second->inventory()) return std::nullopt;
    const ScalingDisplay* d = it->second->inventory()->display(key);
    if (!d) return std::nullopt;
    auto panel = d->panelSize();
    if (!panel) return std::nullopt;
    // The last value tells whether panelWidth and panelHeight themselves are known and positive,
    // so that a caller can judge the size that panelSize() gave.
    return CurrentAndNativeSize{d->mode.width, d->mode.height, panel->width, panel->height,
                                d->panelWidth && d->panelHeight && *d->panelWidth > 0 && *d->panelHeight > 0};
}

std::optional<bool> DisplayScalingController::activeRetroTransition() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    auto s = activeSession();
    if (!s) return std::nullopt;
    return s->retroTransition();
}

bool DisplayScalingController::isActiveChangeAutomatic() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    auto s = activeSession();
    return s && s->isAutomatic();
}

bool DisplayScalingController::activeChangeUsesVirtualDisplay() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    auto s = activeSession();
    if (!s) return false;
    // A running non-native worker answers at once. A native worker does not end the search,
    // because a pending plan may be moving the display from a native mode to a scaled one; the
    // plan's size is then checked against the display's own modes.
    if (s->hasWorker() && !s->workerRun()->native) return true;
    if (const auto& pending = s->pendingPlan(); pending && s->inventory())
        if (const ScalingDisplay* d = s->inventory()->display(pending->first))
            return !s->isNativeMode(pending->second.width, pending->second.height, *d);
    return false;
}

double DisplayScalingController::selectedPercent() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    auto s = selectedSession();
    // 100 percent, the unscaled size, stands for having no selected session.
    return s ? s->percent() : 100;
}

bool DisplayScalingController::isSelectedScalingActive() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    auto s = selectedSession();
    return s && s->isScalingActive();
}

std::string DisplayScalingController::selectedRenderingQuality() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    auto s = selectedSession();
    return s ? s->renderingQuality() : "";
}

// Common gate for user changes. A true result guarantees that selectedSession() is not null, and
// callers dereference it on that basis. transitionKey_ is not tested here, so during a session's
// own change its canAdjust() has the say.
bool DisplayScalingController::adjustGate() const {
    if (reconnectingCaptureSources_ || portrait_.busy()) return false;
    if (portraitRunsForSelected()) return false;
    if (closing_ || sleeping_ || arranging_ || connectionRecoveryStarted_) return false;
    return selectedSession() != nullptr;
}

bool DisplayScalingController::canAdjustSelected() const { return adjustGate() && selectedSession()->canAdjust(); }

// The program's requests pass the gate of the panel's controls.
bool DisplayScalingController::mayAcceptResolutionRequest() const { return canAdjustSelected(); }

void DisplayScalingController::requestSelectedWidth(std::int64_t width) {
    platform::assertMainThread(services_.system.mainRunLoop());
    // A refused request is dropped, not queued; the caller gets no sign of it.
    if (mayAcceptResolutionRequest()) selectedSession()->requestWidth(width);
}

void DisplayScalingController::setPreparedPreviewKey(const std::optional<std::string>& key) {
    platform::assertMainThread(services_.system.mainRunLoop());
    // The hook hears only real changes of key. Storing the key before the call means that a hook
    // which sets the same key again returns here instead of recursing.
    if (key == preparedPreviewKey_) return;
    preparedPreviewKey_ = key;
    if (hooks_.onPreparePreview) hooks_.onPreparePreview(key);
}

// ---- Start, display changes, sleep and wake, CPU mode ---------------------------------------------

void DisplayScalingController::activateAll() {
    // Unlike session(), this tests no flags. Callers must have cleared sleeping_ and
    // reconnectingCaptureSources_ and found no refresh policy pending.
    for (auto& [key, s] : sessions_) s->activate();
}

void DisplayScalingController::start() {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (started_) return;
    // Must come before started_ is set, because migrateRetroBaselines() does nothing on a started
    // controller. It also has to precede the first sessions, which read the saved sizes it writes.
    migrateRetroBaselines();
    started_ = true;
    std::string journal = refreshCapJournalPath(services_.system);
    // Medium mode always has a cap to apply. In the other modes, records in the journal mean that
    // an earlier cap still needs attention, so the start takes the same path with no cap before
    // any session is made.
    refreshPolicyPending_ = mediumMode() ? true : refreshCapJournalHasRecords(journal);
    if (!refreshPolicyPending_) {
        activateAll();
        // Keys given before the start were only stored, as updateConnectedKeys() makes no sessions
        // until started_ is set. Passing the same set again makes them now; nothing counts as
        // newly connected.
        updateConnectedKeys(std::vector<std::string>(connectedKeys_.begin(), connectedKeys_.end()));
    } else {
        applyCPUResolutionMode();
    }
    std::weak_ptr<DisplayScalingController> weak = weak_from_this();
    // The timer and the three observers hold weak pointers, so none of them keeps the controller
    // alive. The started_ test above ensures that they are registered only once.
    refreshMonitor_ = services_.system.mainRunLoop().scheduleRepeating(
        platform::Seconds(3.0),
        [weak] {
            if (auto self = weak.lock()) self->refreshTick();
        },
        platform::Seconds(0.3));
    auto& centre = services_.system.notificationCenter();
    observers_.push_back(centre.addObserver(kCaptureCPUChangedNotification, [weak](const platform::Notification&) {
        if (auto self = weak.lock()) self->applyCPUResolutionMode();
    }));
    observers_.push_back(centre.addObserver(kWorkspaceWillSleepNotification, [weak](const platform::Notification&) {
        if (auto self = weak.lock()) self->systemWillSleep();
    }));
    observers_.push_back(centre.addObserver(kWorkspaceDidWakeNotification, [weak](const platform::Notification&) {
        if (auto self = weak.lock()) self->systemDidWake();
    }));
}

void DisplayScalingController::refreshTick() {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (closing_ || sleeping_ || reconnectingCaptureSources_ || arranging_ || connectionRecoveryStarted_ ||
        refreshPolicyPending_ || transitionKey_)
        return;
    if (!refreshCapStillNeeded(services_.system, mediumMode())) return;
    auto signature = DisplayInventory(services_.system).physicalModeSignature();
    // Stops a futile loop. applyCPUResolutionMode() records the signature it ended with; if the
    // cap is still needed but the physical modes are the same, another try would meet the same
    // state. Only a changed signature, or one that cannot be read, leads to a new attempt.
    if (signature && signature == lastRefreshAttempt_) return;
    refreshPolicyGeneration_ += 1;
    // Pending must be set before the call: policyApplied() may already be true, and
    // applyCPUResolutionMode() would then return without doing anything.
    refreshPolicyPending_ = true;
    applyCPUResolutionMode();
}

void DisplayScalingController::updateConnectedKeys(const std::vector<std::string>& keys) {
    platform::assertMainThread(services_.system.mainRunLoop());
    // The set removes duplicates, and the difference finds new arrivals: with {A, B} connected and
    // {B, C} given, only C is fresh. A leaves connectedKeys_, but its session stays in the map.
    std::set<std::string> given(keys.begin(), keys.end());
    std::vector<std::string> fresh;
    for (const std::string& key : given)
        if (!connectedKeys_.count(key)) fresh.push_back(key);
    connectedKeys_ = given;
    for (const std::string& key : fresh) {
        auto it = sessions_.find(key);
        if (it == sessions_.end()) continue;
        // A display that comes back should get its saved size again. Without this the attempt made
        // before it was unplugged would still count, and owesSavedSize() would report nothing to
        // do.
        if (it->second->selectedKey()) it->second->forgetAutomaticAttempt(*it->second->selectedKey());
        it->second->applySavedSize();
    }
    // A new display may run above the cap, so the policy is applied again before sessions are
    // made. The end of that work calls this method with the same keys; none is fresh then, so it
    // does not start over.
    if (started_ && !fresh.empty() &&
        (mediumMode() || refreshCapJournalHasRecords(refreshCapJournalPath(services_.system)))) {
        // Raising the generation tells an apply already in flight that its result is out of date,
        // so it leaves the pending flag set and runs once more.
        refreshPolicyGeneration_ += 1;
        refreshPolicyPending_ = true;
        applyCPUResolutionMode();
    }
    if (!started_ || closing_ || sleeping_ || reconnectingCaptureSources_ || refreshPolicyPending_) return;
    auto sizes = readSavedSizeMap(services_.preferences, "enhancedDisplaySizes");
    // In very low CPU mode every connected display gets a session. In the other modes only those
    // with an enabled saved size do, and the selected display is added below.
    for (const std::string& key : connectedKeys_)
        if (veryLowMode() || enabledEntry(sizes, key)) session(key);
    ensureSelectedSession();
}

// The resolution panel reads the selected display's session: a display
// without a saved size (every display on a first launch) gets one too, as
// wake and the capture repair recreate it.
void DisplayScalingController::ensureSelectedSession() {
    if (!selectedKey_ || !connectedKeys_.count(*selectedKey_) || sessions_.count(*selectedKey_)) return;
    // The same conditions as in updateConnectedKeys(), which calls this again at its end once they
    // have cleared, so a selection made during a pause still gets its session.
    if (!started_ || closing_ || sleeping_ || reconnectingCaptureSources_ || refreshPolicyPending_) return;
    session(*selectedKey_);
}

// Higher numbers mark special displays: 2 for Sidecar, 1 for the system's virtual displays, 0 for
// ordinary ones. A display whose session or vendor is unknown counts as ordinary.
int DisplayScalingController::vendorPriority(const std::string& key) const {
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return 0;
    const ScalingDisplay* d = it->second->selectedDisplay();
    if (!d || !d->vendor) return 0;
    if (*d->vendor == platform::kSidecarVendorNumber) return 2;
    if (*d->vendor == platform::kSystemVirtualVendorNumber) return 1;
    return 0;
}

std::optional<std::uint32_t> DisplayScalingController::displayID(const std::string& key) const {
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return std::nullopt;
    const ScalingDisplay* d = it->second->selectedDisplay();
    if (!d) return std::nullopt;
    return d->id;
}

std::vector<std::string> DisplayScalingController::savedSizeOrder(std::vector<std::string> keys) const {
    platform::assertMainThread(services_.system.mainRunLoop());
    auto vendors = services_.onlineVendors ? services_.onlineVendors() : std::nullopt;
    // This counts the displays online, not the keys to be sorted. An unknown vendor list counts as
    // 0 and selects the rule for small setups.
    std::size_t count = vendors ? vendors->size() : 0;
    // The pairwise rule is not transitive for five or more displays (identifiers
    // and priorities mix); a total order that agrees with it wherever it is
    // consistent: group (special first), then identifier when known, then
    // priority, then key.
    struct Item {
        std::string key;
        int priority;
        std::optional<std::uint32_t> id;
    };
    std::vector<Item> items;
    for (auto& key : keys) items.push_back({key, vendorPriority(key), displayID(key)});
    // Take X (ordinary), V (priority 1, identifier 9) and S (priority 2, identifier 7). With fewer
    // than five displays online the order is X, V, S, special ones last. With five or more it is
    // S, V, X: special ones first, and among them the lower identifier.
    if (count < 5) {
        stableSort(items, [](const Item& a, const Item& b) {
            if (a.priority != b.priority) return a.priority < b.priority;
            return plainTextLess(a.key, b.key);
        });
    } else {
        stableSort(items, [](const Item& a, const Item& b) {
            bool specialA = a.priority > 0, specialB = b.priority > 0;
            if (specialA != specialB) return specialA;
            if (specialA) {
                // Special displays with a known identifier precede those without. Priority is
                // compared only when both are unknown; mixing the two measures would break the
                // strict ordering that the sort needs.
                bool knownA = a.id.has_value(), knownB = b.id.has_value();
                if (knownA != knownB) return knownA;
                if (knownA && *a.id != *b.id) return *a.id < *b.id;
                if (!knownA && a.priority != b.priority) return a.priority < b.priority;
            }
            return plainTextLess(a.key, b.key);
        });
    }
    std::vector<std::string> ordered;
    for (auto& item : items) ordered.push_back(item.key);
    return ordered;
}

void DisplayScalingController::applySavedSizes() {
    platform::assertMainThread(services_.system.mainRunLoop());
    // The keys are copied and looked up again one by one, because applySavedSize() can run hooks
    // that change sessions_ and would invalidate an iterator. Every session is asked, but
    // mayRestoreSaved lets only one begin.
    std::vector<std::string> keys;
    for (const auto& [key, s] : sessions_) keys.push_back(key);
    for (const std::string& key : savedSizeOrder(keys))
        if (auto it = sessions_.find(key); it != sessions_.end()) it->second->applySavedSize();
}

void DisplayScalingController::physicalConnectionChanged(std::uint32_t id, std::uint32_t flags) {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (reconnectingCaptureSources_ || portrait_.busy() || closing_ || sleeping_) return;
    // Both conditions must hold: the identifier is in knownPhysicalIDs_, and bit 0x10 or 0x20 is
    // set. Flags of 0x30 pass, flags of 0x08 do not.
    if (!knownPhysicalIDs_.count(id) || !(flags & 0x10u || flags & 0x20u)) return;
    appLog("physical connection event; preserving active display graph id=" + std::to_string(id) +
           " flags=" + std::to_string(flags));
    // Every session gets the command, not just the one for this display. The sessions and their
    // workers are kept, so recovery happens in place rather than by a rebuild.
    for (auto& [key, s] : sessions_) s->sendCommand(brannock::protocol::Recover{});
}

void DisplayScalingController::systemWillSleep() {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (closing_) return;
    // Set before releaseArrangement(), since the resumed runArrangement() would park itself again
    // if it did not see the sleep.
    sleeping_ = true;
    releaseArrangement();
    // A repair or mode change in progress closes the sessions itself and checks sleeping_ when it
    // ends. A second teardown here would close the same sessions twice.
    if (reconnectingCaptureSources_) return;
    // Marks the time until the sessions are closed. If the wake arrives within it, systemDidWake()
    // only sets wakePending_, and the completion below resumes once the old sessions are gone.
    sleepTeardown_ = true;
    std::weak_ptr<DisplayScalingController> weak = weak_from_this();
    prepareShutdown([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->sessions_.clear();
        self->sleepTeardown_ = false;
        if (self->wakePending_) self->resumeAfterWake();
    });
}

void DisplayScalingController::systemDidWake() {
    platform::assertMainThread(services_.system.mainRunLoop());
    // The monitor's deadlines are system uptime, which went on counting while
    // the machine slept; host time did not.
    if (DisplayConflictMonitor* monitor = services_.conflicts)
        monitor->holdSettling(services_.system.clock().uptimeReading());
    if (closing_) return;
    wakePending_ = true;
    // Resuming now would build sessions that a teardown still in flight then clears. Whichever
    // operation is running resumes by itself when it sees wakePending_.
    if (!sleepTeardown_ && !reconnectingCaptureSources_) resumeAfterWake();
}

void DisplayScalingController::resumeAfterWake() {
    platform::assertMainThread(services_.system.mainRunLoop());
    // Cleared first, because both session() and applyCPUResolutionMode() refuse to work while
    // sleeping_ is set.
    sleeping_ = false;
    wakePending_ = false;
    refreshPolicyGeneration_ += 1;
    if (mediumMode()) {
        // The cap recorded before sleep may no longer hold on the displays, although
        // policyApplied() still says so. The pending flag forces it to be applied again.
        refreshPolicyPending_ = true;
        applyCPUResolutionMode();
        return;
    }
    refreshPolicyPending_ = refreshCapJournalHasRecords(refreshCapJournalPath(services_.system));
    if (refreshPolicyPending_) {
        applyCPUResolutionMode();
        return;
    }
    activateAll();
    // The selected display gets its session even if it is not in connectedKeys_ yet, a case that
    // ensureSelectedSession() turns down.
    if (selectedKey_) session(*selectedKey_);
    updateConnectedKeys(std::vector<std::string>(connectedKeys_.begin(), connectedKeys_.end()));
}

void DisplayScalingController::applyCPUResolutionMode() {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (!started_ || closing_ || sleeping_) return;
    // Without a pending request a notification that changes nothing ends here, so the sessions are
    // not torn down for it.
    if (!refreshPolicyPending_ && policyApplied()) return;
    // Drags end even if the work below has to wait, so that no drag carries on under the old mode.
    for (auto& [key, s] : sessions_) s->endDrag();
    std::weak_ptr<DisplayScalingController> weak = weak_from_this();
    if (reconnectingCaptureSources_ || transitionKey_ || arranging_ || connectionRecoveryStarted_ || setupDiscovery_ ||
        portrait_.busy() || (veryLowMode() && portrait_.processRunning())) {
        // One timer serves any number of calls: three requests during an arrangement leave a
        // single retry after 0.2 seconds, which tests everything afresh. A mode switch that
        // arrives in the middle of an earlier apply is picked up in this way too.
        if (!cpuResolutionRetryScheduled_) {
            cpuResolutionRetryScheduled_ = true;
            services_.system.mainRunLoop().scheduleOnce(platform::Seconds(0.2), [weak] {
                auto self = weak.lock();
                if (!self) return;
                self->cpuResolutionRetryScheduled_ = false;
                self->applyCPUResolutionMode();
            });
        }
        return;
    }
    // The values for this run are fixed here, since the mode can change before the callbacks
    // finish. At the end they are compared with the mode and generation of that moment.
    int generation = refreshPolicyGeneration_;
    bool nativeOnly = veryLowMode();
    std::optional<double> cap = mediumMode() ? std::optional<double>(kRefreshCapRate) : std::nullopt;
    cpuResolutionTransition_ = true;
    // Set before any hook runs. From here session() activates nothing, and the sessions' own hooks
    // pass straight through, so closing them below does not call beforeChange or afterChange
    // again.
    reconnectingCaptureSources_ = true;
    if (hooks_.onTopologyChange) hooks_.onTopologyChange(true);
    post();
    // Each step starts only when the one before has finished: beforeChange, closing the sessions,
    // setting or lifting the cap, then afterChange. The cap comes after the sessions are gone, so
    // no worker is holding a mode while the rates change.
    hooks_.beforeChange([weak, generation, nativeOnly, cap] {
        auto self = weak.lock();
        if (!self) return;
        self->prepareShutdown([weak, generation, nativeOnly, cap] {
            auto self = weak.lock();
            if (!self) return;
            // Sessions carry the policy they were made with, so they are dropped rather than
            // adjusted; updateConnectedKeys() makes new ones with the current values.
            self->sessions_.clear();
            self->transitionKey_.reset();
            std::string worker = self->services_.worker;
            applyRefreshCap(self->services_.system, cap, [weak, generation, nativeOnly, cap] {
                auto self = weak.lock();
                if (!self) return;
                // Read after the cap has been tried, so that refreshTick() compares later states
                // with the outcome of this attempt and not with the state before it.
                self->lastRefreshAttempt_ = DisplayInventory(self->services_.system).physicalModeSignature();
                self->hooks_.afterChange([weak, generation, nativeOnly, cap] {
                    auto self = weak.lock();
                    if (!self) return;
                    self->appliedNativeHiDPIOnly_ = nativeOnly;
                    self->appliedRefreshRateCap_ = cap;
                    // Pending is cleared only for the request that this run began with. If a
                    // display was connected midway, the generation went from, say, 4 to 5; the 4
                    // held here no longer matches, pending stays set and the policy is applied
                    // again below.
                    if (generation == self->refreshPolicyGeneration_ && self->policyApplied())
                        self->refreshPolicyPending_ = false;
                    self->cpuResolutionTransition_ = false;
                    // Cleared before the branches, because each of them leads to code that waits
                    // or refuses while this flag is set.
                    self->reconnectingCaptureSources_ = false;
                    if (self->closing_) {
                        // The stored quit step is moved out and emptied before it is called, so it
                        // cannot run twice. No sessions are rebuilt when the controller is
                        // closing.
                        auto quit = std::move(self->captureReconnectQuit_);
                        self->captureReconnectQuit_ = nullptr;
                        if (quit) quit();
                    } else if (!self->sleeping_) {
                        if (!self->refreshPolicyPending_) {
                            self->activateAll();
                            self->updateConnectedKeys(
                                std::vector<std::string>(self->connectedKeys_.begin(), self->connectedKeys_.end()));
                            if (self->hooks_.onTopologyChange) self->hooks_.onTopologyChange(false);
                            self->post();
                        } else {
                            // The end is announced before starting over, because the next run
                            // announces its own start and listeners would otherwise see two starts
                            // in a row.
                            if (self->hooks_.onTopologyChange) self->hooks_.onTopologyChange(false);
                            self->applyCPUResolutionMode();
                        }
                    } else if (self->wakePending_) {
                        self->resumeAfterWake();
                    }
                });
            }, worker);
        });
    });
}

// ---- Slider, quality, restore ----------------------------------------------------------------------

void DisplayScalingController::selectDisplay(const std::optional<std::string>& key) {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (key == selectedKey_) return;
    // The drag must end while selectedKey_ still names the old display; after the assignment
    // selectedSession() would find the new one.
    if (auto old = selectedSession()) old->endDrag();
    selectedKey_ = key;
    post();
    ensureSelectedSession();
}

void DisplayScalingController::beginDrag() {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (!canAdjustSelected()) return;
    // A drag is the user's own choice, so a recall still waiting is cancelled and the old
    // automatic record for this display is removed before the session takes over.
    if (cancelSetupRecall_) cancelSetupRecall_();
    forgetAutomaticSize(selectedKey_);
    selectedSession()->beginDrag(std::nullopt, arrangementForResolution_);
}

void DisplayScalingController::updateDrag(double sliderValue) {
    platform::assertMainThread(services_.system.mainRunLoop());
    auto s = selectedSession();
    if (!s || !s->isDragging()) return;
    // The slider position is turned into a percentage within the session's range, then into the
    // nearest size the display offers. If the range, the display or a matching size is missing,
    // the position is ignored and the drag goes on with its last size.
    auto range = s->percentRange();
    const ScalingDisplay* d = s->selectedDisplay();
    if (!range || !d) return;
    if (auto size = s->nearestSize(sliderValueToPercent(sliderValue, range->first, range->second), *d)) s->dragTo(*size);
}

std::optional<std::tuple<std::string, std::int64_t, std::int64_t>> DisplayScalingController::dragPreview() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    auto s = selectedSession();
    if (!s || !s->isDragging() || !selectedKey_) return std::nullopt;
    auto shown = s->shownSize();
    if (!shown) return std::nullopt;
    return std::tuple{*selectedKey_, shown->width, shown->height};
}

bool DisplayScalingController::canToggleRenderingQuality() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (!adjustGate()) return false;
    auto s = selectedSession();
    // The session needs no null test, because adjustGate() has just confirmed it.
    const ScalingDisplay* d = s->selectedDisplay();
    auto shown = s->shownSize();
    // The pointer and the optional are tested before they are dereferenced further along the
    // chain. A session limited to native HiDPI has no quality to toggle, and of the values
    // renderingQualityChoice() returns only 2 allows it.
    return !s->nativeHiDPIOnly() && d && shown && s->canAdjust() &&
           s->renderingQualityChoice(shown->width, shown->height, *d) == 2;
}

void DisplayScalingController::toggleRenderingQuality() {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (!canAdjustSelected()) return;
    forgetAutomaticSize(selectedKey_);
    selectedSession()->toggleRenderingQuality();
}

void DisplayScalingController::restoreSelectedResolution() {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (!canAdjustSelected()) return;
    forgetAutomaticSize(selectedKey_);
    selectedSession()->restoreResolution(true);
}

bool DisplayScalingController::sliderStep(int steps) {
    platform::assertMainThread(services_.system.mainRunLoop());
    // False also covers a step refused by the gate, not just one the session could not make.
    if (!canAdjustSelected()) return false;
    forgetAutomaticSize(selectedKey_);
    return selectedSession()->step(steps);
}

void DisplayScalingController::sliderReset() {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (!canAdjustSelected()) return;
    forgetAutomaticSize(selectedKey_);
    auto s = selectedSession();
    if (!s || !s->canAdjust()) return;
    auto range = s->percentRange();
    // With a range of 60 to 180 percent, 100 is reachable and the base size is requested. With 110
    // to 200 it is not, so the session restores its resolution instead.
    if (range && range->first <= 100 && 100 <= range->second) {
        if (const ScalingDisplay* d = s->selectedDisplay()) s->requestSize(s->baseSize(*d));
        return;
    }
    s->restoreResolution(false);
}

// ---- Saved sizes --------------------------------------------------------------------------------------

platform::plist::Dictionary DisplayScalingController::readRetroResolutionBaselines() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    return services_.preferences.dictionary("retroResolutionBaselines").value_or(platform::plist::Dictionary{});
}

// Reads the whole dictionary, drops the one key and writes it back, also when the key was not
// there. Without a key the preferences are not touched.
void DisplayScalingController::forgetAutomaticSize(const std::optional<std::string>& key) {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (!key) return;
    auto baselines = readRetroResolutionBaselines();
    baselines.erase(*key);
    services_.preferences.set("retroResolutionBaselines", platform::plist::Value(std::move(baselines)));
}

void DisplayScalingController::migrateRetroBaselines() {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (started_) return;
    auto baselines = readRetroResolutionBaselines();
    // The migration ends by emptying these records, so later starts stop here and it takes effect
    // only once.
    if (baselines.empty()) return;
    auto sizes = readSavedSizeMap(services_.preferences, "enhancedDisplaySizes");
    for (const auto& [key, value] : baselines) {
        // A legacy record: "width", "height", "lowResolution" and its own "restoreOriginal".
        auto record = enhancedSizeEntry(value);
        if (!record) continue;
        double width = record->width.value_or(0);
        double height = record->height.value_or(0);
        // Written as a negated "greater than" so that NaN is rejected along with zero, negative
        // and missing sizes.
        if (!(width > 0 && height > 0)) continue;
        // An existing entry keeps its base size and only its percentage changes: a record 1920
        // wide over a base width of 1280 gives 150. Without an entry the record becomes its own
        // base and gives 100.
        EnhancedSizeEntry entry =
            sizes.count(key) ? sizes[key] : EnhancedSizeEntry{.baseWidth = width, .baseHeight = height};
        double baseWidth = entry.baseWidth.value_or(width);
        // The lower bound of 1 keeps a zero base width from causing a division by zero.
        entry.percent = width / std::max(baseWidth, 1.0) * 100;
        entry.lowResolution = record->lowResolution.value_or(0);
        auto restoreOriginal = record->otherKeys.find("restoreOriginal");
        // A record that asked for the original size is kept but disabled, so the display is not
        // scaled at the next start; the others are enabled.
        entry.enabled = restoreOriginal != record->otherKeys.end() && restoreOriginal->second == 1.0 ? 0 : 1;
        sizes[key] = entry;
    }
    // The new sizes are written before the old records are emptied. If the program stops between
    // the two writes, the next start migrates again instead of losing them.
    writeSavedSizeMap(services_.preferences, "enhancedDisplaySizes", sizes);
    services_.preferences.set("retroResolutionBaselines", platform::plist::Value(platform::plist::Dictionary{}));
    appLog("migrated previous automatic Retro desktop sizes; Retro now changes picture resolution only");
}

// ---- Shutdown, arrangement, native size, capture routing ------------------------------------------------

void DisplayScalingController::closeSessions(std::vector<std::shared_ptr<DisplayScalingSession>> remaining,
                                             std::function<void()> done) {
    // Closes the sessions strictly one after another: each callback calls this method with a list
    // one shorter, and the empty list runs `done`.
    if (remaining.empty()) {
        done();
        return;
    }
    auto next = remaining.front();
    remaining.erase(remaining.begin());
    std::weak_ptr<DisplayScalingController> weak = weak_from_this();
    auto proceed = [weak, remaining, done]() mutable {
        // If the controller is gone, the sessions left over are not closed here, but `done` still
        // runs so that a waiting quit or sleep step is not stuck.
        if (auto self = weak.lock()) {
            self->closeSessions(std::move(remaining), std::move(done));
        } else {
            done();
        }
    };
    // A false result from close() is taken to mean that the callback will not come, so the chain
    // has to be carried on here.
    if (!next->close(proceed)) proceed();
}

void DisplayScalingController::prepareShutdown(std::function<void()> completion) {
    platform::assertMainThread(services_.system.mainRunLoop());
    // These shared pointers keep the sessions alive until the last one has closed, even if the map
    // changes in the meantime.
    std::vector<std::shared_ptr<DisplayScalingSession>> ordered;
    for (const auto& [key, s] : sessions_) ordered.push_back(s);  // the map is in ascending key order
    Json records = Json::array();
    // Collects the workers' request files while the workers still run. A file that is missing,
    // larger than 16 MiB, not valid JSON or without a "layout" is skipped; its session is closed
    // all the same, just without being part of the plan.
    for (const auto& s : ordered) {
        if (!s->hasWorker()) continue;
        auto bytes = platform::files::readOwnedRegularFile(s->workerRun()->requestFile, 16 * 1024 * 1024);
        if (!bytes) continue;
        auto parsed = platform::json::parse(bytes.value());
        if (parsed && parsed->is_object() && !parsed->empty() && parsed->contains("layout"))
            records.push_back(std::move(*parsed));
    }
    auto& system = services_.system;
    std::string planPath = system.paths().temporary + "vistrel-shutdown-" + platform::Uuid::generate().toString() + ".json";
    // Shared, because one callback sets it and a later one reads it. It stays false when there is
    // no plan, and shutdown then skips the final verification.
    auto planSaved = std::make_shared<bool>(false);
    std::weak_ptr<DisplayScalingController> weak = weak_from_this();
    std::string worker = services_.worker;
    // The plan has to be prepared before this runs and finalized after all sessions have closed.
    // `system` is captured by reference, so it must outlive the shutdown.
    auto finish = [weak, ordered, planSaved, planPath, worker, &system, completion]() mutable {
        auto self = weak.lock();
        if (!self) {
            if (completion) completion();
            return;
        }
        self->closeSessions(ordered, [planSaved, planPath, worker, &system, completion] {
            if (!*planSaved) {
                if (completion) completion();
                return;
            }
            runScalingCommand(system, {"--finalize-shutdown", planPath}, worker,
                              [planPath, completion](std::optional<Json> reply, bool succeeded) {
                                  (void)platform::files::removeAll(planPath);
                                  // Only logged: the completion runs whether or not the
                                  // verification succeeded, so a failure cannot block quitting or
                                  // sleeping.
                                  appLog(std::string("whole display shutdown verified=") + (succeeded ? "true" : "false") +
                                         " reply=" + scalingReplyLogText(reply));
                                  if (completion) completion();
                              });
        });
    };
    if (records.empty()) {
        finish();
        return;
    }
    // The worker's option takes the records as one argument; Linux caps one at 128 KiB.
    std::string text = platform::json::compact(records);
    // The limit of 131072 bytes includes the terminating zero, so 131071 characters is the longest
    // text that fits. Beyond that the sessions are closed without a plan.
    if (text.size() >= 128 * 1024) {
        appLog("shutdown verification plan unavailable; retaining per-display restoration (records exceed the argument limit)");
        finish();
        return;
    }
    runScalingCommand(system, {"--prepare-shutdown", text}, worker,
                      [planPath, planSaved, finish](std::optional<Json> reply, bool succeeded) mutable {
                          if (succeeded && reply) {
                              // Only a plan that has reached the disk counts, since the finalizing
                              // command reads it from this path. Each failure here is logged and
                              // shutdown goes on.
                              if (platform::files::atomicWrite(planPath, platform::json::compact(*reply), 0600)) {
                                  *planSaved = true;
                              } else {
                                  appLog("shutdown verification plan could not be saved");
                              }
                          } else {
                              appLog("shutdown verification plan unavailable; retaining per-display restoration");
                          }
                          finish();
                      });
}

void DisplayScalingController::restoreRefreshCapDefault(std::function<void()> completion) {
    platform::assertMainThread(services_.system.mainRunLoop());
    restoreRefreshCap(services_.system, services_.worker, std::move(completion));
}

void DisplayScalingController::configureNativeSize(const std::string& key, std::uint32_t id, std::int64_t width,
                                                   std::int64_t height, std::function<void(bool)> completion) {
    platform::assertMainThread(services_.system.mainRunLoop());
    // A refusal calls the completion before this method returns, so callers must be ready for an
    // immediate answer.
    if (!isSettled() || arranging_ || portrait_.busy()) {
        if (completion) completion(false);
        return;
    }
    // Claiming the transition makes mayChange refuse every session until the command is done.
    transitionKey_ = key;
    if (hooks_.onTopologyChange) hooks_.onTopologyChange(true);
    post();
    std::vector<std::string> arguments{"--native-configure", std::to_string(id), key, std::to_string(width),
                                       std::to_string(height)};
    std::weak_ptr<DisplayScalingController> weak = weak_from_this();
    auto& system = services_.system;
    std::string worker = services_.worker;
    auto done = [weak, key, width, height, completion](std::optional<Json> reply, bool verified) {
        appLog("setup recall: own size " + std::to_string(width) + "x" + std::to_string(height) + " display=" + key +
               " verified=" + (verified ? "true" : "false") + " reply=" + scalingReplyLogText(reply));
        auto self = weak.lock();
        if (!self) {
            if (completion) completion(verified);
            return;
        }
        self->hooks_.afterChange([weak, key, verified, completion] {
            auto self = weak.lock();
            if (!self) {
                if (completion) completion(verified);
                return;
            }
            // A session's own change may have taken over the transition in the meantime. Its key
            // is then left alone, and that session announces its end itself.
            if (self->transitionKey_ == key) {
                if (self->hooks_.onTopologyChange) self->hooks_.onTopologyChange(false);
                self->transitionKey_.reset();
            }
            self->post();
            // The transition is already cleared, so the completion may start the next change.
            // Saved sizes are tried only afterwards, which gives the completion the first turn.
            if (completion) completion(verified);
            self->applySavedSizes();
        });
    };
    hooks_.beforeChange([&system, worker, arguments, done] {
        runScalingCommand(system, arguments, worker, [&system, worker, arguments, done](std::optional<Json> reply, bool ok) {
            // A failed first try is repeated once with an extra argument "1". The second result is
            // final, and only that one is reported.
            if (ok) return done(reply, true);
            auto again = arguments;
            again.push_back("1");
            runScalingCommand(system, again, worker, done);
        });
    });
}

void DisplayScalingController::requestArrangement(const std::string& key, std::optional<std::vector<Json>> before,
                                                  std::vector<Json> desired, std::function<void(bool)> completion) {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (arranging_) {
        if (arrangementQuit_ || closing_ || sleeping_) {
            if (completion) completion(false);
            return;
        }
        // The newest layout replaces one still waiting, but no completion is lost. If B and then C
        // are requested while A runs, B's layout is skipped, C's runs after A, and all three
        // completions get the result of the last run.
        nextArrangement_ = std::move(desired);
        arrangementCompletions_.push_back(std::move(completion));
        // A held arrangement would not get to the new layout, so the hold is lifted.
        releaseArrangement();
        return;
    }
    if (portrait_.busy() || !isSettled()) {
        if (completion) completion(false);
        return;
    }
    // Both flags are set before the hooks run, so that a request made from inside one is queued
    // above instead of starting a second arrangement.
    arranging_ = true;
    transitionKey_ = key;
    nextArrangement_ = std::move(desired);
    arrangementCompletions_ = {std::move(completion)};
    if (hooks_.onTopologyChange) hooks_.onTopologyChange(true);
    post();
    std::weak_ptr<DisplayScalingController> weak = weak_from_this();
    hooks_.beforeChange([weak, before] {
        if (auto self = weak.lock()) self->runArrangement(before, false);
    });
}

// A loop made of callbacks. Each pass takes the waiting layout, runs the worker and calls this
// method again with the resulting displays; with nothing waiting it finishes, and `succeeded`
// carries the result of the last command.
void DisplayScalingController::runArrangement(std::optional<std::vector<Json>> before, bool succeeded) {
    platform::assertMainThread(services_.system.mainRunLoop());
    std::weak_ptr<DisplayScalingController> weak = weak_from_this();
    // A hold parks the pass between commands, with its arguments kept in the closure. Quitting,
    // closing and sleeping override it, since they wait for the arrangement to end.
    if (arrangementHeld_ && !arrangementQuit_ && !closing_ && !sleeping_) {
        arrangementResume_ = [weak, before, succeeded] {
            if (auto self = weak.lock()) self->runArrangement(before, succeeded);
        };
        return;
    }
    auto finishLater = [this, weak](bool result) {
        hooks_.afterChange([weak, result] {
            if (auto self = weak.lock()) self->finishArrangement(result);
        });
    };
    if (!nextArrangement_) return finishLater(succeeded);
    auto& system = services_.system;
    std::string worker = services_.worker;
    // Without a known starting layout the worker is asked for the current displays, and the pass
    // starts again with them. The list is used only if each element is an object.
    if (!before) {
        runScalingCommand(system, {"--list"}, worker, [weak, succeeded](std::optional<Json> reply, bool ok) {
            auto self = weak.lock();
            if (!self) return;
            if (ok && reply && reply->contains("displays") && (*reply)["displays"].is_array()) {
                std::vector<Json> displays;
                bool objects = true;
                for (const Json& d : (*reply)["displays"]) {
                    objects = objects && d.is_object();
                    displays.push_back(d);
                }
                if (objects) return self->runArrangement(displays, succeeded);
            }
            // The waiting layout is dropped because there is no starting point for it, and the
            // arrangement ends as failed.
            self->nextArrangement_.reset();
            self->hooks_.afterChange([weak] {
                if (auto again = weak.lock()) again->finishArrangement(false);
            });
        });
        return;
    }
    // Emptied before the command starts, so that anything found there afterwards is a request that
    // came in while it ran.
    std::vector<Json> desired = std::move(*nextArrangement_);
    nextArrangement_.reset();
    std::string path = system.paths().temporary + "vistrel-arrange-" + platform::Uuid::generate().toString() + ".json";
    Json request{{"before", *before}, {"desired", desired}};
    if (!platform::files::atomicWrite(path, platform::json::compact(request), 0600)) return finishLater(false);
    runScalingCommand(system, {"--arrange", path}, worker, [weak, path](std::optional<Json> reply, bool ok) {
        (void)platform::files::removeAll(path);
        auto self = weak.lock();
        if (!self) return;
        appLog(std::string("display arrangement completed success=") + (ok ? "true" : "false") +
               " reply=" + scalingReplyLogText(reply));
        std::optional<std::vector<Json>> after;
        if (reply && reply->contains("after") && (*reply)["after"].is_array()) {
            std::vector<Json> list;
            bool objects = true;
            for (const Json& d : (*reply)["after"]) {
                objects = objects && d.is_object();
                list.push_back(d);
            }
            if (objects) after = std::move(list);
        }
        // If the reply had no usable "after" list, `after` is empty and a further pass lists the
        // displays again. With no layout waiting that costs nothing, because the pass ends first.
        self->runArrangement(after, ok);
    });
}

bool DisplayScalingController::holdArrangement() {
    // True only for the caller that placed the hold. It does not interrupt a command already
    // running; it takes effect when runArrangement() is next entered.
    if (!arranging_ || arrangementHeld_) return false;
    arrangementHeld_ = true;
    return true;
}

void DisplayScalingController::releaseArrangement() {
    if (!arrangementHeld_) return;
    // The flag is cleared before resuming, or the resumed pass would park itself again. The member
    // is set to null because a moved-from std::function is not guaranteed to be empty.
    arrangementHeld_ = false;
    auto resume = std::move(arrangementResume_);
    arrangementResume_ = nullptr;
    if (resume) resume();
}

bool DisplayScalingController::deferQuitToRunningChange(Continuation finalStep) {
    platform::assertMainThread(services_.system.mainRunLoop());
    // True means that the final step was taken over and will run later; false means nothing was
    // stored. During a reconnection the step runs only if closing_ is set by the time it ends.
    if (reconnectingCaptureSources_) {
        captureReconnectQuit_ = std::move(finalStep);
        return true;
    }
    if (arranging_) {
        // Stored before the release, because the resumed pass looks at it to decide that it may no
        // longer be held.
        arrangementQuit_ = std::move(finalStep);
        releaseArrangement();
        return true;
    }
    return false;
}

void DisplayScalingController::announceTopologySettled() {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (hooks_.onTopologyChange) hooks_.onTopologyChange(false);
}

void DisplayScalingController::stopRefreshMonitor() {
    if (refreshMonitor_) refreshMonitor_->cancel();
    refreshMonitor_.reset();
}

void DisplayScalingController::finishArrangement(bool succeeded) {
    platform::assertMainThread(services_.system.mainRunLoop());
    if (hooks_.onTopologyChange) hooks_.onTopologyChange(false);
    transitionKey_.reset();
    arranging_ = false;
    arrangementHeld_ = false;
    arrangementResume_ = nullptr;
    // All state is reset and the list moved to a local before any completion runs, so a completion
    // can request a new arrangement without its callback being mixed into this round.
    auto completions = std::move(arrangementCompletions_);
    arrangementCompletions_.clear();
    post();
    for (auto& completion : completions)
        if (completion) completion(succeeded);
    // A deferred quit goes on to close the sessions and skips the saved sizes, which would only
    // start new work on the displays.
    if (arrangementQuit_) {
        auto quit = std::move(arrangementQuit_);
        arrangementQuit_ = nullptr;
        prepareShutdown(std::move(quit));
    } else {
        applySavedSizes();
    }
}

bool DisplayScalingController::isOnlyScaledVirtualDisplayOnline() const {
    platform::assertMainThread(services_.system.mainRunLoop());
    std::size_t count = 0;
    for (const auto& [key, s] : sessions_)
        if (const auto& run = s->workerRun(); run && !run->native && !run->stopping) ++count;
    return isSoleVirtualDisplayOnline(count, services_.onlineVendors ? services_.onlineVendors() : std::nullopt);
}

bool DisplayScalingController::repairCaptureRouting(const std::string& key, std::function<bool()> stillWanted) {
    platform::assertMainThread(services_.system.mainRunLoop());
    // True means that the repair has begun, not that it worked. It waits for all saved sizes to be
    // settled, because a restore in progress would compete for the same displays.
    if (!canBeginChange() || setupDiscovery_ || hasPendingResolutionWork()) return false;
    for (const auto& [k, s] : sessions_)
        if (s->setupRecallPending()) return false;
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return false;
    // Only a running virtual display can be reconnected; native and stopping workers have no
    // source to rebuild.
    if (const auto& run = it->second->workerRun(); !run || run->native || run->stopping) return false;
    reconnectingCaptureSources_ = true;
    if (hooks_.onTopologyChange) hooks_.onTopologyChange(true);
    post();
    appLog("capture routing repair: reconnecting affected source only display=" + key);
    std::weak_ptr<DisplayScalingController> weak = weak_from_this();
    hooks_.beforeChange([weak, key, stillWanted] {
        auto self = weak.lock();
        if (!self) return;
        // Asked again here because the situation may have changed while beforeChange ran. A
        // missing callback counts as no, and the session is then left as it was.
        if (!(stillWanted && stillWanted())) return self->afterRepair(key, false);
        auto found = self->sessions_.find(key);
        // A session that has vanished in the meantime needs no closing, but it still has to be
        // rebuilt, so this takes the success path.
        if (found == self->sessions_.end()) return self->afterRepair(key, true);
        auto done = [weak, key] {
            if (auto again = weak.lock()) again->afterRepair(key, true);
        };
        if (!found->second->close(done)) done();
    });
    return true;
}

void DisplayScalingController::afterRepair(const std::string& key, bool success) {
    // Only a closed session is dropped. After a cancelled repair it stays in the map and goes on
    // working.
    if (success) sessions_.erase(key);
    transitionKey_.reset();
    std::weak_ptr<DisplayScalingController> weak = weak_from_this();
    hooks_.afterChange([weak, key, success] {
        auto self = weak.lock();
        if (!self) return;
        // systemWillSleep() left the teardown to this point if sleep came during the repair.
        // reconnectingCaptureSources_ stays set until the other sessions are closed, so a wake in
        // that time is recorded and not acted upon.
        if (self->closing_ || self->sleeping_) {
            self->prepareShutdown([weak] {
                auto again = weak.lock();
                if (!again) return;
                again->sessions_.clear();
                again->reconnectingCaptureSources_ = false;
                if (again->closing_) {
                    auto quit = std::move(again->captureReconnectQuit_);
                    again->captureReconnectQuit_ = nullptr;
                    if (quit) quit();
                } else if (again->wakePending_) {
                    again->resumeAfterWake();
                }
            });
            return;
        }
        self->reconnectingCaptureSources_ = false;
        if (self->hooks_.onTopologyChange) self->hooks_.onTopologyChange(false);
        // A pending policy rebuilds every session anyway, so rebuilding just this one first would
        // be wasted. Otherwise updateConnectedKeys() brings the repaired display back if it has an
        // enabled saved size, and the selected display gets its session in any case.
        if (self->refreshPolicyPending_) {
            self->applyCPUResolutionMode();
        } else {
            self->activateAll();
            self->updateConnectedKeys(std::vector<std::string>(self->connectedKeys_.begin(), self->connectedKeys_.end()));
            if (self->selectedKey_) self->session(*self->selectedKey_);
        }
        self->post();
        appLog(success ? "capture routing repair: affected source rebuilding; neighbours retained display=" + key
                       : "capture routing repair cancelled after topology changed; all sources retained display=" + key);
    });
}

}  // namespace vistrel
