/*
 * Runs the notice cards and the countdown behind them. begin() picks the task line, starts the
 * paced bar and a repeating timer, and lays the cards out; beginCountdown() adds a remaining-time
 * line built from stored timing history. Each tick moves the bar and lays the cards out again when
 * the countdown line changes, while checkpoint() saves timings along the way. finish() saves what
 * the run taught, then clears the countdown, pacer, timer and cards. Host time drives the bar,
 * whereas the countdown reads estimateClock, which can be paused.
 */
#include "Vistrel/restoration/ResolutionNotice.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/restoration/PresentationWindow.h"
#include "Vistrel/restoration/ReadyNotices.h"
#include "Vistrel/restoration/ResolutionNoticeView.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/Json.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"

namespace vistrel {
namespace {

// A given location wins over the program's own. The reconnect location is derived from the startup
// one, so without a startup location neither store has one.
std::optional<std::string> storeLocation(const std::optional<std::string>& given, const platform::System& system,
                                         bool reconnect) {
    const auto startup = given ? given : startupCalibrationLocation(system.paths(), mainBundleIdentifier());
    if (!startup) return std::nullopt;
    return reconnect ? reconnectCalibrationLocation(*startup) : *startup;
}

int runningBuild() { return static_cast<int>(parseBuildNumber(buildNumberText()).value_or(0)); }

}  // namespace

ResolutionNotice::ResolutionNotice(platform::System& system, platform::Defaults& preferences,
                                   std::optional<std::string> calibrationURL)
    : timingPreferences(preferences),
      calibrationStore(storeLocation(calibrationURL, system, false), system.clock()),
      recoveryCalibrationStore(storeLocation(calibrationURL, system, true), system.clock()),
      system_(system) {}

ResolutionNotice::~ResolutionNotice() {
    if (timer) timer->cancel();
    orderOutPanels();
}

platform::HostTime ResolutionNotice::mediaTime() const { return system_.clock().hostReading(); }

ResolutionNoticeView* ResolutionNotice::viewOf(const ClickThroughCaptureWindow& panel) const {
    return dynamic_cast<ResolutionNoticeView*>(panel.contentView());
}

// Each window is unregistered while it still exists, because the registry is given its raw pointer
// and clear() destroys it.
void ResolutionNotice::orderOutPanels() {
    for (auto& [key, panel] : panels) {
        unregisterNoticeWindow(panel.get());
        panel->orderOut();
    }
    panels.clear();
}

// May be called again while a notice is up. The first call chooses the task line, pacing key and
// pacer; later ones change the flags and cards but leave the bar running.
void ResolutionNotice::begin(const std::optional<std::string>& key, const std::vector<DisplayInfo>& displays,
                             bool restoringFlag, bool arrangingFlag, bool closingFlag, bool recoveringFlag,
                             std::optional<bool> retro) {
    platform::assertMainThread(system_.mainRunLoop());
    // Closing ends a running countdown. The history is saved first, since saveTimingHistory() does
    // nothing once the countdown is reset.
    if (closingFlag) {
        saveTimingHistory("cancelled", false);
        startupCountdown.reset();
        countdownText.reset();
        startupOverrun = false;
    }
    if (!active) {
        std::string kind = "resize";
        if (closingFlag) {
            taskText = "Restoring your original display settings";
            kind = "closing";
        } else if (restoringFlag || recoveringFlag) {
            taskText = "Detecting connected displays";
            kind = "setup";
        } else if (arrangingFlag) {
            taskText = "Aligning display positions";
            kind = "arrange";
        } else {
            taskText = "Preparing resolution";
        }
        pacingKey = vistrel::pacingKey(kind, displays);
        platform::Seconds duration{};
        const auto stored = timingPreferences.dictionary(kSetupPacingDurationsKey);
        const auto it = stored ? stored->find(*pacingKey) : platform::plist::Dictionary::const_iterator{};
        if (stored && it != stored->end() && it->second.asNumber()) {
            duration = platform::Seconds(*it->second.asNumber());
        } else {
            // Reached without a usable learned duration, including a stored entry that is not a
            // number. With no display service, displays count as not built in.
            auto* services = system_.find<platform::DisplayServices>();
            duration = defaultPacingDuration(kind, displays, [services](std::uint32_t id) {
                return services && services->isBuiltin(id);
            });
        }
        const platform::HostTime now = mediaTime();
        // Learned and default durations alike are held to 6 to 120 s: a stored 3 s becomes 6 s, a
        // stored 200 s becomes 120 s.
        pacer = SetupProgressPacer{now, std::clamp(duration, platform::Seconds(6.0), platform::Seconds(120.0)), now, 0};
    }
    retroTransition = retro;
    displayKey = key;
    restoring = restoringFlag;
    arranging = arrangingFlag;
    closing = closingFlag;
    recovering = recoveringFlag;
    // Set before presentPanels(), which returns at once without it and reads the flags and key
    // above.
    active = true;
    presentPanels(displays);
    if (!timer) {
        // The weak token lets a callback that arrives after this object is gone return without
        // touching it.
        std::weak_ptr<int> alive = lifetime_;
        timer = system_.mainRunLoop().scheduleRepeating(kTickInterval, [this, alive] {
            if (!alive.expired()) tick();
        });
    }
}

// Starts or replaces the countdown without laying out the cards. `reconnect` selects the history
// key, the default rates and the calibration store, and is kept so that later saves go to the same
// places.
void ResolutionNotice::beginCountdown(const StartupWorkload& workload, bool reconnect) {
    platform::assertMainThread(system_.mainRunLoop());
    estimateClock.reset();
    overviewWait = false;
    reconnectCountdown = reconnect;
    const auto stored = timingPreferences.data(reconnect ? kReconnectCountdownHistoryKey : kStartupCountdownHistoryKey);
    const std::optional<std::string> text =
        stored ? std::optional<std::string>(std::string(stored->begin(), stored->end())) : std::nullopt;
    StartupTimingHistory history = countdownHistory(text, reconnect, reconnect ? loadReconnectTimingDefaults() : TimingRates{});
    const platform::HostTime m = mediaTime();
    const RestorationTime t = estimateClock.time(m);
    StartupCountdown countdown(workload, std::move(history), runningBuild(), t);
    countdown.estimate("initial", t);
    // Read after the estimate, so that it is measured against the deadline that call leaves.
    countdown.initialEstimate = countdown.deadline - t;
    startupCountdown = std::move(countdown);
    calibrationSavedAt = t;
    calibrationSavedCount = 0;
    calibrationSavedRevision = 0;
    StartupCalibrationStore& store = reconnect ? recoveryCalibrationStore : calibrationStore;
    store.recordPermissionWait(runningBuild());
    store.record(*startupCountdown, "running", t, {});
    updateCountdownText(m);
    appLog(std::string(reconnect ? "reconnect" : "startup") + " countdown initial " + countdownText.value_or("") + " " +
           workload.description());
}

bool ResolutionNotice::updateCountdownText(platform::HostTime m) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!startupCountdown) return false;
    StartupCountdown& c = *startupCountdown;
    const RestorationTime clock = estimateClock.time(m);
    platform::Seconds remaining{};
    // Without a finite clock reading the time left stands still: a deadline 20 s after updatedAt
    // stays at 20 s.
    if (!std::isfinite(clock.time_since_epoch().count())) {
        remaining = std::max(c.deadline - c.updatedAt, platform::Seconds::zero());
    } else {
        // Overrun starts when less than 1 s is left: a deadline 0.8 s away sets it and records one
        // prediction. It is not cleared here, so a deadline that later moves out does not end it.
        if (c.deadline - clock < platform::Seconds(1) && !c.overrun) {
            c.overrun = true;
            c.recordPrediction("overrun", clock, {});
        }
        remaining = std::max(c.deadline - clock, platform::Seconds::zero());
    }
    const std::string line = countdownLine(remaining, overviewWait, c.overrun);
    const bool changed = !countdownText || *countdownText != line || c.overrun != startupOverrun;
    countdownText = line;
    startupOverrun = c.overrun;
    return changed;
}

platform::Size ResolutionNotice::panelSize(double displayWidth, const std::optional<std::string>& countdown,
                                           const std::string& headline, const std::string& task) {
    const bool hasCountdown = countdown.has_value();
    const QFontMetricsF metrics(ResolutionNoticeView::headlineFont(hasCountdown));
    const double measured =
        std::ceil(metrics.horizontalAdvance(QString::fromStdString(ResolutionNoticeView::measuredHeadline(hasCountdown, headline))));
    // The card is at least 252 wide unless the display is too narrow. A headline measuring 300
    // gives 404 on a 1440-wide display; on a 380-wide one the limit is max(160, 180), so the card
    // is 180 and the headline wraps.
    const double card = std::min(std::max(measured + 104, 252.0), std::max(displayWidth - 220, 180.0));
    const double wrap = std::max(card - 104, 1.0);
    double height = ResolutionNoticeView::headlineHeight(hasCountdown, headline, wrap) + 42;
    if (!task.empty()) height += ResolutionNoticeView::taskHeight(task, wrap) + 8;
    height = std::max(height, 72.0);
    return platform::Size{card + 180, height + 150};
}

void ResolutionNotice::presentPanels(const std::vector<DisplayInfo>& displays) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!active) return;
    // tick() and setOverviewWait() pass latestDisplays itself, so `displays` may be the same
    // vector. The pointers below are taken after this assignment and so point at its final
    // contents.
    latestDisplays = displays;
    // Any of these flags covers all displays. Otherwise displayKey picks the one being changed;
    // with no key nothing matches, and existing cards are removed.
    const bool all = restoring || arranging || closing || recovering;
    std::vector<const DisplayInfo*> affected;
    for (const DisplayInfo& d : displays)
        if (all || (displayKey && d.key == *displayKey)) affected.push_back(&d);
    for (auto it = panels.begin(); it != panels.end();) {
        const bool keep = std::any_of(affected.begin(), affected.end(), [&](const DisplayInfo* d) { return d->key == it->first; });
        if (keep) {
            ++it;
            continue;
        }
        unregisterNoticeWindow(it->second.get());
        it->second->orderOut();
        it = panels.erase(it);
    }
    const std::string task =
        overviewWait ? "Filter presentation is paused while Mission Control or App Exposé is detected." : taskText;
    for (const DisplayInfo* d : affected) {
        auto& panel = panels[d->key];
        if (!panel) {
            panel = makePresentationWindow({platform::Rect(), kNoticeWindowLevel, false});
            panel->setContentView(new ResolutionNoticeView());
            registerNoticeWindow(panel.get());
        }
        ResolutionNoticeView* view = viewOf(*panel);
        if (!view) continue;
        view->setCountdownText(countdownText);
        view->setTaskText(task);
        view->setProgress(progress);
        // Countdown and flags go in before headline() is read below, as it chooses its wording
        // from them; panelSize() in turn needs that headline.
        view->setFlags(restoring, arranging, closing, recovering, retroTransition);
        view->setTaskText(task);  // the label reads headline and task line
        view->setAccessibleName(QString::fromStdString(view->accessibilityLabel()));
        panel->setTitle(view->headline());
        const platform::Size size = panelSize(d->frame.width(), countdownText, view->headline(), task);
        // Centres the panel: 584 wide on a 1440-wide display starting at 0 puts its left edge at
        // 428.
        const platform::Rect frame(d->frame.minX() + (d->frame.width() - size.width) / 2,
                                   d->frame.minY() + (d->frame.height() - size.height) / 2, size.width, size.height);
        panel->setFrame(frame, true);
        view->setFrame(QRectF(0, 0, size.width, size.height));
        panel->orderFrontRegardless();
    }
}

// Ends the notice in either outcome. Timings are saved and the elapsed time is read while the
// countdown and its clock still hold the run; the resets that follow would lose them.
void ResolutionNotice::finish(bool completed) {
    platform::assertMainThread(system_.mainRunLoop());
    if (startupCountdown) {
        saveTimingHistory(completed ? "complete" : "incomplete", completed);
        const double elapsed = (estimateClock.time(mediaTime()) - startupCountdown->began).count();
        appLog(std::string(reconnectCountdown ? "reconnect" : "startup") + " countdown " +
               (completed ? "completed" : "incomplete") + " elapsed=" + fixedDecimal(elapsed, 2) + "s");
    }
    startupCountdown.reset();
    countdownText.reset();
    startupOverrun = false;
    recoveryBaseline.clear();
    overviewWait = false;
    estimateClock.reset();
    // An interrupted run says nothing about the full duration, so the pacing learns from completed
    // ones.
    if (completed && pacer && pacingKey) {
        auto stored = timingPreferences.dictionary(kSetupPacingDurationsKey).value_or(platform::plist::Dictionary{});
        // One value that is not a number discards the whole dictionary, so the unchecked
        // asNumber() below has a value to read.
        bool numbers = true;
        for (const auto& [k, v] : stored) numbers = numbers && v.asNumber().has_value();
        if (!numbers) stored.clear();
        const auto it = stored.find(*pacingKey);
        std::optional<platform::Seconds> old;
        if (it != stored.end()) old = platform::Seconds(*it->second.asNumber());
        if (const auto learned = learnedPacingDuration(old, mediaTime() - pacer->began)) {
            stored[*pacingKey] = platform::plist::Value(learned->count());
            timingPreferences.set(kSetupPacingDurationsKey, platform::plist::Value(std::move(stored)));
        }
    }
    active = false;
    progress = 0;
    targetProgress = 0.08;
    dotTick = 0;
    pacer.reset();
    pacingKey.reset();
    if (timer) timer->cancel();
    timer.reset();
    orderOutPanels();
    displayKey.reset();
}

// Has no effect without a countdown. The clock is told on each call, but the cards are laid out
// again just when the state changes.
void ResolutionNotice::setOverviewWait(bool waiting) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!startupCountdown) return;
    const bool changed = waiting != overviewWait;
    overviewWait = waiting;
    const platform::HostTime t = mediaTime();
    if (waiting)
        estimateClock.pause(t);
    else
        estimateClock.resume(t);
    if (changed) {
        updateCountdownText(t);
        presentPanels(latestDisplays);
    }
}

// Keeps timings on record in case the run is cut short. New samples are saved at the next call, a
// revised forecast once 0.5 s has passed since the last save, and otherwise a save is due after 10
// s. A revision 0.2 s after a save waits for a later call.
void ResolutionNotice::checkpoint() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!startupCountdown) return;
    const RestorationTime t = estimateClock.time(mediaTime());
    const bool samples = startupCountdown->sampleCount() != calibrationSavedCount;
    const bool revised = startupCountdown->forecastRevisionCount != calibrationSavedRevision && t - calibrationSavedAt >= platform::Seconds(0.5);
    if (samples || revised || t - calibrationSavedAt >= platform::Seconds(10)) saveTimingHistory("running", false);
}

// Writes the history that later countdowns start from, then the state in the calibration store.
// The history is skipped for an unfinished run without samples; the calibration record is made
// either way.
void ResolutionNotice::saveTimingHistory(const std::string& status, bool completed) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!startupCountdown) return;
    const StartupCountdown& c = *startupCountdown;
    const platform::HostTime m = mediaTime();
    const RestorationTime t = estimateClock.time(m);
    if (completed || c.sampleCount() > 0) {
        // Folds into a copy and leaves the countdown's own history alone; folding into that would
        // count one run again at each checkpoint.
        StartupTimingHistory history = c.history;
        // Runs under 3 s or over 900 s are not folded in: at 2 s the existing history is written
        // back without this run.
        if (t - c.began >= platform::Seconds(3) && t - c.began <= platform::Seconds(900)) history.fold(c.measuredRates(completed, t), c.build);
        timingPreferences.set(reconnectCountdown ? kReconnectCountdownHistoryKey : kStartupCountdownHistoryKey,
                              [&] {
                                  const std::string text = platform::json::compact(toJson(history));
                                  return platform::plist::Value(platform::plist::Data(text.begin(), text.end()));
                              }());
    }
    StartupCalibrationStore& store = reconnectCountdown ? recoveryCalibrationStore : calibrationStore;
    store.record(c, status, t, estimateClock.excluded(m));
    calibrationSavedAt = t;
    calibrationSavedCount = c.sampleCount();
    calibrationSavedRevision = c.forecastRevisionCount;
}

void ResolutionNotice::tick() {
    platform::assertMainThread(system_.mainRunLoop());
    const platform::HostTime m = mediaTime();
    if (updateCountdownText(m)) presentPanels(latestDisplays);
    progress = pacer ? pacer->tick(m, targetProgress) : 0;
    ++dotTick;
    for (auto& [key, panel] : panels) {
        ResolutionNoticeView* view = viewOf(*panel);
        if (!view) continue;
        view->setProgress(progress);
        // The position in a 3 s cycle as a fraction: 4.5 s after the start gives 1.5 / 3 = 0.5. A
        // time before the start counts as 0.
        view->setActivity(pacer ? std::fmod(std::max((m - pacer->began).count(), 0.0), 3.0) / 3.0 : 0);
        // At 24 ticks a second the dots advance about every 0.42 s, running 1, 2, 3 and back to 1.
        if (dotTick % 10 == 0) view->setDots(view->dots % 3 + 1);
    }
}

}  // namespace vistrel
