/*
 * Takes one display from settings to a running capture and back. Settings enter through update(),
 * which feeds the running capture, replaces it, or leaves the display without one and lets
 * syncBypass() run the fade alone. Each stop() advances `generation`, and the callbacks given to a
 * capture carry the value from their start, so late calls from a retired capture are dropped.
 * Failures raise the budget's count and set `retryAfter`; no retry is scheduled here, a later
 * update() compares that time with the clock. The capture's callback and the fade timer both write
 * `bypassAmount`, so starting or updating a capture cancels the timer.
 */
#include "Vistrel/capture/SingleDisplayOverlayController.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/foundation/AppLog.h"
#include "platform/core/Clock.h"
#include "platform/core/Json.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace vistrel {
namespace {

constexpr platform::Seconds kBypassFade{0.2};
constexpr platform::Seconds kRenewal{60};

// A number as the log has always written it: shortest round-trip digits,
// integral values with ".0" (15.0, 1.25).
template <typename Number>
std::string numberText(Number value) {
    // The shortest round-trip text of a double fits well within 64 characters; if the conversion
    // failed all the same, the text would start out empty.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // 15 becomes "15.0", while "1.25" and "1e+20" stay as they are. Infinity and NaN are kept out,
    // or they would read "inf.0".
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

// The count is one-based and the table zero-based: 1 failure gives index 0 and 1 second, 2 give 15
// seconds, and 6 or 9 both give index 5 and 300 seconds. The clamp also keeps a count of 0 inside
// the table.
platform::Seconds captureRetryCooldown(int failures) {
    return captureRetryCooldowns[static_cast<std::size_t>(std::clamp(failures - 1, 0, 5))];
}

// Time passes here only as update() is called. With one failure on the count, a healthy call at
// 100 s starts the minute, one at 159 s changes nothing, and one at 160 s renews. With no failures
// there is nothing to renew, so no start time is kept.
bool CaptureRetryBudget::update(bool healthy, platform::WallTime now) {
    if (failures <= 0 || !healthy) {
        healthySince.reset();
        return false;
    }
    if (!healthySince) {
        healthySince = now;
        return false;
    }
    if (now - *healthySince >= kRenewal) {
        failures = 0;
        healthySince.reset();
        return true;
    }
    return false;
}

// `system` and `cpu` are kept as references and must outlive the controller. The controller itself
// must be owned by a shared_ptr: its callbacks come from weak_from_this(), which is empty
// otherwise, and they would then do nothing.
SingleDisplayOverlayController::SingleDisplayOverlayController(OverlayCaptureFactory factory, std::function<platform::WallTime()> clock,
                                                               platform::System& system, CaptureCPUSettings& cpu)
    : makeCapture(std::move(factory)),
      now(std::move(clock)),
      effectiveRetro([](const RetroSettings& retro) { return retro; }),
      system_(system),
      cpu_(cpu) {}

SingleDisplayOverlayController::~SingleDisplayOverlayController() {
    if (bypassTimer) bypassTimer->cancel();
}

// Hands out a copy, so a later stop() that replaces the stored report does not change what the
// caller holds. It is empty until a running capture has been stopped.
std::optional<platform::json::Json> SingleDisplayOverlayController::lastSessionReport() const {
    platform::assertMainThread(system_.mainRunLoop());
    if (!lastSessionReport_) return std::nullopt;
    return *lastSessionReport_;
}

// Count and wait go together: with only the count cleared, an old `retryAfter` would still hold
// back the next start. kDistantPast is minus infinity, so no clock reading lies before it.
void SingleDisplayOverlayController::emptyBudget() {
    recoveryBudget = {};
    retryAfter = kDistantPast;
}

void SingleDisplayOverlayController::tell(double amount) {
    if (onBypassAmount) onBypassAmount(amount);
}

// The order of the checks matters: the budget is reset first, then come the reasons to have no
// capture, then the cool-down, then the in-place update, and a restart is what remains. The early
// returns call syncBypass() so that the fade still follows `isEnabled` without a capture.
void SingleDisplayOverlayController::update(const DisplayInfo* display, const DisplayAdjustment& reduced) {
    platform::assertMainThread(system_.mainRunLoop());
    const CaptureCPUMode mode = cpu_.mode();

    // Must run before the remembered values are overwritten below. It compares the filter as
    // requested, not what effectiveRetro makes of it. On the first call no filter is remembered,
    // so only the enabled flag can empty the budget.
    if (previousEnabled != isEnabled || (requestedRetroFilter && *requestedRetroFilter != reduced.retro.filter))
        emptyBudget();
    // From the second failure on, a change to the correction ends the wait at once. After a single
    // failure it does not, and the 1-second cool-down runs out as usual.
    if (recoveryBudget.failures >= 2 && requestedAdjustment && *requestedAdjustment != reduced) {
        emptyBudget();
        appLog("capture recovery explicitly retried after correction changed");
    }
    requestedAdjustment = reduced;
    requestedRetroFilter = reduced.retro.filter;
    previousEnabled = isEnabled;

    DisplayAdjustment adjustment = reduced;
    adjustment.retro = effectiveRetro(reduced.retro);

    const bool previewFlag = !isLowerCPUMode(mode) && previewDisplayKey && display && *previewDisplayKey == display->key;
    const bool preparedFlag = !isLowerCPUMode(mode) && preparedPreviewKey && display && *preparedPreviewKey == display->key;
    // The retro filter is judged after effectiveRetro has run, so a filter it turns off does not
    // ask for a capture by itself.
    const bool wants = previewFlag || preparedFlag || adjustment.needsCapture() || adjustment.retro.filter != RetroFilter::off;

    if (!wants || !display) {
        stop();
        syncBypass();
        return;
    }
    // Being disabled prevents a new capture but does not end a running one: that one goes on to
    // the in-place branch and is bypassed there.
    const bool showing = previewFlag || preparedFlag || isEnabled;
    if (!showing && !captureController) {
        syncBypass();
        return;
    }
    // The whole display record is compared, not just its key, so a new mode or frame also drops
    // the old failures and their message.
    if (!recoveryDisplay || !(*recoveryDisplay == *display)) {
        emptyBudget();
        recoveryDisplay = *display;
        failureMessage.clear();
        routingFailure = false;
    }
    if (recoveryBudget.failures >= 2 && !captureController && now() < retryAfter) {
        syncBypass();
        return;
    }
    auto tellPreview = [&](OverlayCapture& capture) {
        if (previewFlag) capture.setResolutionPreview(previewScale, false);
        else capture.setResolutionPreview(0, true);
    };
    // Any difference in the display record skips this branch and leads to a restart below.
    if (activeDisplay && *activeDisplay == *display && activeShowsOverlay && captureController) {
        OverlayCapture& capture = *captureController;
        bool healthy = false;
        if (isEnabled) {
            // Either proof clears an old failure message, but only verifiedPresentation() counts
            // towards renewing the budget. While disabled, `healthy` stays false and the minute
            // starts over.
            if (capture.verifiedPresentation() || reportConfirmsPresentation(capture)) {
                failureMessage.clear();
                routingFailure = false;
            }
            healthy = capture.verifiedPresentation();
        }
        if (recoveryBudget.update(healthy, now()))
            appLog("capture recovery budget renewed after 60 seconds of healthy presentation display=" +
                   std::to_string(display->id));
        capture.update(adjustment);
        if (bypassTimer) bypassTimer->cancel();
        bypassTimer.reset();
        bypassTarget = isEnabled;
        capture.setBypassed(!isEnabled);
        tellPreview(capture);
        return;
    }
    // Reached while waiting after a first failure, since the check further up needs at least two.
    if (now() < retryAfter) return;
    // Retires the old capture and advances `generation` before `current` is read below; in the
    // other order the new capture's own callbacks would be taken for stale ones.
    stop();
    if (!showing) {
        syncBypass();
        return;
    }

    char geometry[160];
    std::snprintf(geometry, sizeof geometry, " frame=%lldx%lld pixels=%lldx%lld scale=%.2f",
                  static_cast<long long>(display->frame.width()), static_cast<long long>(display->frame.height()),
                  static_cast<long long>(display->pixelSize.width), static_cast<long long>(display->pixelSize.height),
                  display->backingScaleFactor);
    appLog("starting capture overlay display=" + display->name + " id=" + std::to_string(display->id) +
           " saturation=" + numberText(adjustment.saturationScale()) + geometry);
    auto made = makeCapture(*display, adjustment, true);
    if (!made.ok()) {
        appLog("capture overlay init failed: " + made.error().message);
        failureMessage = made.error().message;
        routingFailure = false;
        // Counted before the cool-down is looked up, because the table expects the new failure to
        // be included.
        recoveryBudget.failures += 1;
        recoveryBudget.healthySince.reset();
        stop();
        retryAfter = now() + captureRetryCooldown(recoveryBudget.failures);
        return;
    }
    std::shared_ptr<OverlayCapture> capture = std::move(made).value();
    // Stored before start(), so that a failure reported from within start() finds the capture in
    // stop().
    captureController = capture;
    activeDisplay = *display;
    activeShowsOverlay = true;
    std::weak_ptr<SingleDisplayOverlayController> weak = weak_from_this();
    const int current = generation;
    capture->onBypassAmount = [weak, current](double amount) {
        auto self = weak.lock();
        if (!self || self->generation != current) return;
        self->bypassAmount = amount;
        self->tell(amount);
    };
    capture->onOverviewAmount = [weak, current](double amount) {
        auto self = weak.lock();
        if (!self || self->generation != current) return;
        self->overviewAmount = amount;
        // The bypass amount is unchanged here; it is sent again so that the listener hears of the
        // new `overviewAmount`.
        self->tell(self->bypassAmount);
    };
    // If the fade had not reached full, say 0.4, the capture is first told it is bypassed and then
    // given the real target.
    if (bypassAmount < 1.0) capture->setBypassed(true);
    if (bypassTimer) bypassTimer->cancel();
    bypassTimer.reset();
    bypassTarget = isEnabled;
    capture->setBypassed(!isEnabled);
    tellPreview(*capture);
    // Held weakly because the capture stores this callback: a shared pointer would make the
    // capture own itself and never be freed.
    std::weak_ptr<OverlayCapture> weakCapture = capture;
    capture->onFailure = [weak, current, weakCapture] {
        if (auto self = weak.lock()) self->handleCaptureFailure(current, weakCapture);
    };
    capture->start();
}

// May be called with nothing running. It leaves the failure count, the message, `retryAfter` and
// `bypassAmount` alone, so callers can set or clear those around it.
void SingleDisplayOverlayController::stop() {
    platform::assertMainThread(system_.mainRunLoop());
    recoveryBudget.healthySince.reset();
    // Advanced before the capture is stopped, so whatever it still reports while stopping is
    // ignored.
    ++generation;
    if (auto capture = captureController) {
        appLog("stopping capture overlay");
        lastSessionReport_ = std::make_shared<platform::json::Json>(capture->performanceSummary());
        capture->stop();
    }
    captureController.reset();
    activeDisplay.reset();
    // The retired capture can no longer report the amount going back to 0, so it is reset here and
    // the listener told.
    if (overviewAmount != 0) {
        overviewAmount = 0;
        tell(bypassAmount);
    }
}

// Jumps to the end of the fade, 1 when enabled and 0 when not, and tells the listener before the
// capture goes.
void SingleDisplayOverlayController::settleBypassAndStop() {
    platform::assertMainThread(system_.mainRunLoop());
    if (bypassTimer) bypassTimer->cancel();
    bypassTimer.reset();
    bypassTarget = isEnabled;
    bypassAmount = isEnabled ? 1 : 0;
    tell(bypassAmount);
    stop();
}

void SingleDisplayOverlayController::clearFailureAndStop() {
    platform::assertMainThread(system_.mainRunLoop());
    emptyBudget();
    failureMessage.clear();
    routingFailure = false;
    stop();
}

SessionStatus SingleDisplayOverlayController::status() const {
    platform::assertMainThread(system_.mainRunLoop());
    SessionStatus s;
    s.failureMessage = failureMessage;
    s.routingFailure = routingFailure;
    s.recoveryFailures = recoveryBudget.failures;
    if (captureController) {
        s.capture = captureController->status();
        s.healthy = captureController->verifiedPresentation();
    }
    return s;
}

// The keys depend on the state: `healthy` and `session` appear while a capture runs,
// `recoveryPaused` and `lastStoppedSession` while none does.
platform::json::Json SingleDisplayOverlayController::report() const {
    platform::assertMainThread(system_.mainRunLoop());
    const SessionStatus s = status();
    platform::json::Json result = platform::json::Json::object();
    result["failureMessage"] = s.failureMessage;
    result["routingFailure"] = s.routingFailure;
    result["recoveryFailures"] = s.recoveryFailures;
    result["active"] = s.active();
    if (captureController) {
        result["healthy"] = s.healthy;
        result["session"] = captureController->sessionReport();
    } else {
        result["recoveryPaused"] = s.recoveryPaused();
        result["lastStoppedSession"] = lastSessionReport_ ? *lastSessionReport_ : platform::json::Json::object();
    }
    return result;
}

bool SingleDisplayOverlayController::reportConfirmsPresentation(const OverlayCapture& capture) {
    return capture.status().confirmsPresentation();
}

void SingleDisplayOverlayController::handleCaptureFailure(int callbackGeneration, const std::weak_ptr<OverlayCapture>& capture) {
    platform::assertMainThread(system_.mainRunLoop());
    // The stop() below advances `generation`, so a second failure from the same capture ends here
    // and is counted once.
    if (generation != callbackGeneration) return;
    // A failure always leaves a message: readers take an empty one for none.
    const std::shared_ptr<OverlayCapture> live = capture.lock();
    // The status is read before stop(). If the capture is already gone, a default one stands in
    // and the general message is used.
    const CaptureStatus status = live ? live->status() : CaptureStatus();
    failureMessage = status.failureMessage.empty() ? "The display filter stopped unexpectedly." : status.failureMessage;
    routingFailure = status.routingFailure;
    recoveryBudget.failures += 1;
    recoveryBudget.healthySince.reset();
    stop();
    const platform::Seconds cooldown = captureRetryCooldown(recoveryBudget.failures);
    if (recoveryBudget.failures > 1)
        appLog("capture recovery cooling down for " + numberText(cooldown.count()) +
               " seconds; live desktop retained until a verified stream is ready");
    retryAfter = now() + cooldown;
}

// Starts a fade only when one is needed. With an unchanged target, a running timer or an amount
// already there means nothing to do; an amount left at 0.4 by a stopped capture gets a new fade. A
// changed target cancels the running fade and starts from the present amount, so the picture does
// not jump.
void SingleDisplayOverlayController::syncBypass() {
    platform::assertMainThread(system_.mainRunLoop());
    const double target = isEnabled ? 1 : 0;
    if (bypassTarget == isEnabled) {
        if (bypassTimer || std::abs(bypassAmount - target) <= 0.000001) return;
    } else {
        bypassTarget = isEnabled;
        if (bypassTimer) bypassTimer->cancel();
        bypassTimer.reset();
    }
    FilterTransition transition{{bypassAmount, 0}, isEnabled, system_.clock().uptimeReading(), kBypassFade, {}};
    std::weak_ptr<SingleDisplayOverlayController> weak = weak_from_this();
    // Lets the tick cancel its own timer once the controller is gone. The reference is weak
    // because the timer holds the callback, and a shared one would keep both alive.
    auto holder = std::make_shared<std::weak_ptr<platform::Timer>>();
    bypassTimer = system_.mainRunLoop().scheduleRepeating(platform::Seconds(1.0 / 60), [weak, transition, holder] {
        auto self = weak.lock();
        if (!self) {
            if (auto timer = holder->lock()) timer->cancel();
            return;
        }
        self->fadeTick(transition);
    });
    *holder = bypassTimer;
}

// The amount comes from the clock and not from a count of ticks, so a late tick lands where the
// fade should be by then.
void SingleDisplayOverlayController::fadeTick(const FilterTransition& transition) {
    const platform::Uptime uptime = system_.clock().uptimeReading();
    bypassAmount = transition.blend(uptime).colour;
    // Clear first: the report may start another fade.
    if (uptime >= transition.endsAt()) {
        if (bypassTimer) bypassTimer->cancel();
        bypassTimer.reset();
    }
    tell(bypassAmount);
}

}  // namespace vistrel
