/*
 * Polls the window list and turns it into the bounds of the displays that Dock windows cover. The
 * first subscriber starts a timer whose closure owns the poll state, so scan runs on the queue
 * without touching the monitor's members. Each result is posted to the main run loop, where
 * publish stores it and calls the listeners if the coverage changed. A generation number, raised
 * at each start and stop, ties a result to the run that produced it.
 */
#include "Vistrel/capture/MissionControlMonitor.h"

#include <algorithm>
#include <cmath>

#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/foundation/AppLog.h"
#include "platform/apps/RunningApplications.h"
#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/RectJson.h"

namespace vistrel {

namespace {

constexpr std::uint32_t kListOptions = platform::window_list::onScreenOnly | platform::window_list::excludeDesktopElements;  // 17
// Between full refreshes the Dock's process and the display list are reused, so a change in either
// can go unnoticed for up to this long.
constexpr platform::Seconds kFullRefreshEvery{2.0};
constexpr platform::Seconds kReleaseDelay{0.18};

platform::json::Json rectArray(const platform::Rect& r) { return {r.minX(), r.minY(), r.width(), r.height()}; }

bool onScreen(const platform::WindowDescription& w) { return w.onScreen.value_or(true); }

// The services are looked up at each call, so a monitor made before the
// process connected to its window server still finds them.
MissionControlMonitor::Sources defaultSources(platform::System& system, MissionControlMonitor::Sources given) {
    // Sources supplied by the caller are kept and just the gaps are filled. The closures hold a
    // plain pointer, so the System must outlive the copies of them, including the one inside the
    // timer.
    platform::System* sys = &system;
    if (!given.windowNumbers)
        given.windowNumbers = [sys](std::uint32_t options) -> std::optional<std::vector<platform::WindowNumber>> {
            auto* windows = sys->find<platform::WindowServer>();
            // No list, as opposed to an empty vector, is how this source reports failure; scan
            // then reads full descriptions instead.
            if (!windows) return std::nullopt;
            return windows->windowNumbers(options);
        };
    if (!given.windowDescriptions)
        given.windowDescriptions = [sys](std::uint32_t options) {
            auto* windows = sys->find<platform::WindowServer>();
            return windows ? windows->windowDescriptions(options) : std::vector<platform::WindowDescription>{};
        };
    if (!given.describeWindows)
        given.describeWindows = [sys](const std::vector<platform::WindowNumber>& numbers) {
            auto* windows = sys->find<platform::WindowServer>();
            return windows ? windows->describeWindows(numbers) : std::vector<platform::WindowDescription>{};
        };
    if (!given.dockProcess)
        given.dockProcess = [sys]() -> std::optional<std::int64_t> {
            auto* apps = sys->find<platform::RunningApplications>();
            if (!apps) return std::nullopt;
            auto docks = apps->runningApplicationsWithBundleIdentifier(platform::kDockBundleIdentifier);
            if (docks.empty()) return std::nullopt;
            return docks.front().processIdentifier;
        };
    if (!given.displays)
        given.displays = [sys] {
            std::vector<std::pair<std::uint32_t, platform::Rect>> out;
            auto* displays = sys->find<platform::DisplayServices>();
            if (!displays) return out;
            auto list = displays->activeDisplayList(32);
            if (!list.ok()) return out;
            for (auto id : list.value) out.emplace_back(id, displays->bounds(id));
            return out;
        };
    return given;
}

// A described request succeeds only when exactly the asked windows came back.
bool describedExactly(const std::vector<platform::WindowDescription>& described, const std::vector<platform::WindowNumber>& asked) {
    // The sizes are compared first because sets hide duplicates: asked for {4, 7}, an answer of 4,
    // 4, 7 gives equal sets but is still refused.
    if (described.size() != asked.size()) return false;
    std::set<platform::WindowNumber> a(asked.begin(), asked.end()), d;
    for (const auto& w : described) d.insert(w.number);
    return a == d;
}

}  // namespace

MissionControlMonitor::MissionControlMonitor(platform::System& system, Sources sources)
    : system_(system), sources_(defaultSources(system, std::move(sources))), diagnostics_({{"active", false}}) {
    queue_ = system.makeQueue("vistrel.mission-control");
}

MissionControlMonitor::~MissionControlMonitor() {
    // A poll already running may still finish, but the closures hold the monitor weakly, so its
    // result goes nowhere.
    if (timer_) timer_->cancel();
}

platform::Uuid MissionControlMonitor::subscribe(Listener listener) {
    const platform::Uuid id = platform::Uuid::generate();
    listeners_[id] = listener;
    if (!timer_) {
        const int generation = ++generation_;
        // Each start gets a fresh Poll, so neither window numbers nor release delays carry over
        // from an earlier run. The weak pointer works only when a shared pointer owns the monitor;
        // otherwise it is expired and no tick would scan.
        auto poll = std::make_shared<Poll>();
        std::weak_ptr<MissionControlMonitor> weak = weak_from_this();
        Sources sources = sources_;
        platform::System* system = &system_;
        timer_ = queue_->scheduleTimer(
            platform::Seconds::zero(), platform::Seconds(1.0 / 30),
            [weak, poll, sources, system, generation] {
                if (weak.expired()) return;
                auto result = scan(*poll, sources, system->clock().uptimeReading());
                if (!result) return;
                system->mainRunLoop().post([weak, generation, r = std::move(*result)]() mutable {
                    if (auto self = weak.lock()) self->publish(generation, std::move(r));
                });
            },
            platform::Seconds(0.003));
    }
    // A listener joining a running poll learns the current coverage here, as publish calls
    // listeners only on a change.
    if (listener) listener(covered_);
    return id;
}

void MissionControlMonitor::unsubscribe(const platform::Uuid& id) {
    listeners_.erase(id);
    if (!listeners_.empty()) return;
    if (timer_) timer_->cancel();
    timer_.reset();
    // Results already posted by the cancelled timer now carry an old number and are dropped, so
    // they can't refill the state cleared below.
    ++generation_;
    covered_.clear();
    diagnostics_ = {{"active", false}};
}

void MissionControlMonitor::publish(int generation, ScanResult result) {
    // For example, the first subscribe polls as generation 1, the last unsubscribe moves to 2 and
    // the next subscribe to 3. A result from 1 that arrives late is ignored.
    if (generation != generation_) return;
    covered_ = std::move(result.covered);
    diagnostics_ = std::move(result.diagnostics);
    // A full refresh without a change ends here: the diagnostics are renewed but nobody is called.
    if (!result.changed) return;
    appLog("desktop overview detection " + diagnostics_.dump());
    // Iterating over a copy lets a listener subscribe or unsubscribe during its call. One removed
    // that way is still called in this round.
    auto listeners = listeners_;
    for (auto& [id, listener] : listeners)
        if (listener) listener(covered_);
}

// Runs in four steps: refresh the cached facts when due, find the Dock's windows, update each
// display's covered state, and build a result if there is something to report. The cheap path asks
// for window numbers and describes only new windows and known Dock windows.
std::optional<MissionControlMonitor::ScanResult> MissionControlMonitor::scan(Poll& poll, const Sources& sources, platform::Uptime now) {
    bool fullRefresh = false;
    // An empty display list forces a refresh on every poll until displays appear.
    if (!poll.lastFullRefresh || now - *poll.lastFullRefresh >= kFullRefreshEvery || poll.displays.empty()) {
        poll.dockPID = sources.dockProcess ? sources.dockProcess() : std::nullopt;
        poll.lastFullRefresh = now;
        poll.displays = sources.displays ? sources.displays() : decltype(poll.displays){};
        fullRefresh = true;
    }
    std::optional<std::vector<platform::WindowNumber>> numbers;
    // A full refresh leaves `numbers` unset, which selects the full scan below. An empty list is
    // treated the same way as a failed one.
    if (!fullRefresh && sources.windowNumbers) {
        numbers = sources.windowNumbers(kListOptions);
        if (numbers && numbers->empty()) numbers.reset();
    }
    auto& polling = poll.windows;
    // Windows remembered for another Dock process say nothing about this one. With previousIDs
    // empty, every current window counts as added and is described anew.
    if (!poll.dockPID || poll.dockPID != polling.previousDockPID) {
        polling.previousIDs.clear();
        polling.dockIDs.clear();
        polling.previousDockPID = poll.dockPID;
    }
    const auto dock = poll.dockPID;
    std::vector<platform::WindowDescription> dockWindows;
    auto fullScan = [&] {
        dockWindows.clear();
        polling.previousIDs.clear();
        polling.dockIDs.clear();
        for (const auto& w : sources.windowDescriptions ? sources.windowDescriptions(kListOptions) : std::vector<platform::WindowDescription>{}) {
            polling.previousIDs.insert(w.number);
            if (dock && w.ownerPID == *dock && onScreen(w)) {
                dockWindows.push_back(w);
                polling.dockIDs.insert(w.number);
            }
        }
    };
    if (!numbers) {
        fullScan();
    } else {
        // With previous {1, 2, 3}, Dock windows {2} and current {2, 3, 4}, added is {4} and still
        // is {2}. Window 3 is known not to be of interest and isn't described again.
        std::set<platform::WindowNumber> current(numbers->begin(), numbers->end());
        std::vector<platform::WindowNumber> added, still;
        for (auto n : current)
            if (!polling.previousIDs.count(n)) added.push_back(n);
        for (auto n : polling.dockIDs)
            if (current.count(n) && std::find(added.begin(), added.end(), n) == added.end()) still.push_back(n);
        auto addedDescribed = added.empty() ? std::vector<platform::WindowDescription>{} : sources.describeWindows(added);
        auto stillDescribed = still.empty() ? std::vector<platform::WindowDescription>{} : sources.describeWindows(still);
        // The window list can change between the two requests. A partial answer would leave the
        // remembered sets wrong, so everything is read again.
        if (!describedExactly(addedDescribed, added) || !describedExactly(stillDescribed, still)) {
            fullScan();
        } else {
            polling.previousIDs = current;
            polling.dockIDs.clear();
            for (const auto* list : {&addedDescribed, &stillDescribed})
                for (const auto& w : *list)
                    if (dock && w.ownerPID == *dock) {
                        // The number is kept even when the window is off screen, so the next poll
                        // describes it again if it is still listed.
                        polling.dockIDs.insert(w.number);
                        if (onScreen(w)) dockWindows.push_back(w);
                    }
        }
    }

    // Missing values are judged differently: no on-screen flag or no alpha lets a window through,
    // no bounds rules it out.
    std::vector<platform::WindowDescription> candidates;
    for (const auto& w : dockWindows) {
        if (!dock || w.ownerPID != *dock) continue;
        if (w.onScreen && !*w.onScreen) continue;
        if (w.alpha && !(*w.alpha > 0.02)) continue;
        if (w.layer != platform::window_level::dock && w.layer != platform::window_level::missionControl) continue;
        if (!w.bounds) continue;
        candidates.push_back(w);
    }
    auto covers = [&](const platform::Rect& display) {
        // Written as a negated test so that a NaN size fails as well.
        if (!(display.width() >= 320 && display.height() >= 240)) return false;
        if (!std::isfinite(display.minX()) || !std::isfinite(display.minY()) || !std::isfinite(display.width()) ||
            !std::isfinite(display.height()))
            return false;
        for (const auto& w : candidates) {
            const platform::Rect i = rectIntersection(*w.bounds, display);
            if (i.isEmpty()) continue;
            // One window must reach both limits by itself; for a 1920 by 1080 display that is 1536
            // by 864. Two windows covering half each don't add up.
            if (i.width() >= 0.8 * display.width() && i.height() >= 0.8 * display.height()) return true;
        }
        return false;
    };

    auto& screens = poll.screens;
    bool changed = false;
    std::set<std::uint32_t> ids;
    std::map<std::uint32_t, platform::Rect> listed;
    for (const auto& [id, rect] : poll.displays) {
        ids.insert(id);
        listed[id] = rect;
        screens.bounds[id] = rect;
    }
    // Displays that have left the list but still have a state are visited too, so an active one
    // goes through the release delay.
    for (const auto& [id, state] : screens.states) ids.insert(id);
    for (auto id : ids) {
        MissionControlState state = screens.states.count(id) ? screens.states[id] : MissionControlState{};
        const bool isCovered = listed.count(id) && covers(listed[id]);
        if (isCovered) {
            if (!state.active) changed = true;
            state = {true, std::nullopt};
        } else if (state.active) {
            // The delay runs from the first poll that misses the window. Missed first at 10.03 s,
            // the display is released by the first poll at or after 10.21 s; if it is covered
            // again before that, absentSince is cleared and the delay starts over.
            if (!state.absentSince) state.absentSince = now;
            if (now - *state.absentSince >= kReleaseDelay) {
                state = {};
                changed = true;
            }
        }
        screens.states[id] = state;
    }
    // States go first, since bounds are kept for as long as their state exists. A vanished display
    // that is still releasing therefore keeps a rectangle to publish.
    for (auto it = screens.states.begin(); it != screens.states.end();)
        it = (it->second.active || listed.count(it->first)) ? std::next(it) : screens.states.erase(it);
    for (auto it = screens.bounds.begin(); it != screens.bounds.end();)
        it = screens.states.count(it->first) ? std::next(it) : screens.bounds.erase(it);
    if (changed) {
        screens.covered.clear();
        for (const auto& [id, state] : screens.states)  // ascending by display identifier
            if (state.active && screens.bounds.count(id)) screens.covered.push_back(screens.bounds[id]);
    }
    // Full refreshes report even without a change, which keeps the diagnostics current.
    if (!changed && !fullRefresh) return std::nullopt;

    platform::json::Json matching = platform::json::Json::array();
    // Up to eight windows are listed, taken before the alpha, layer and bounds filters, so the
    // report also shows Dock windows that were turned down.
    for (std::size_t i = 0; i < dockWindows.size() && i < 8; ++i) {
        const auto& w = dockWindows[i];
        matching.push_back({{"id", w.number},
                            {"layer", w.layer},
                            {"alpha", w.alpha.value_or(1.0)},
                            {"bounds", w.bounds ? platform::json::Json(*w.bounds) : platform::json::Json::object()}});
    }
    platform::json::Json coveredScreens = platform::json::Json::array(), screenBounds = platform::json::Json::array();
    for (const auto& r : screens.covered) coveredScreens.push_back(rectArray(r));
    for (const auto& [id, r] : poll.displays) screenBounds.push_back(rectArray(r));
    ScanResult result;
    result.covered = screens.covered;
    result.changed = changed;
    result.diagnostics = {{"active", !screens.covered.empty()},
                          {"observedAt", platform::secondsOf(now)},
                          {"matchingDockWindows", matching},
                          {"coveredScreens", coveredScreens},
                          {"screenBounds", screenBounds}};
    return result;
}

}  // namespace vistrel
