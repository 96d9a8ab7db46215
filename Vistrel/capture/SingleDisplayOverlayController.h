#pragma once
// The filter session of one display: on every settings change it decides
// whether the display's capture starts, updates in place, restarts, waits
// for its cool-down or stops; it owns the retry budget after failures, the
// bypass fade the hardware-gamma route follows, and the session's status
// report. Main thread only; callbacks it hands out hold it weakly.
#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/capture/FilterTransition.h"
#include "Vistrel/capture/OverlayCapture.h"
#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Duration.h"
#include "platform/core/JsonFwd.h"

namespace platform {
class System;
class Timer;
}  // namespace platform

namespace vistrel {

class CaptureCPUSettings;

inline constexpr platform::WallTime kDistantPast{platform::Seconds(-std::numeric_limits<double>::infinity())};

// Cool-downs after the 1st, 2nd, ... 6th and later failures.
inline constexpr std::array<platform::Seconds, 6> captureRetryCooldowns{
    platform::Seconds(1), platform::Seconds(15), platform::Seconds(30),
    platform::Seconds(60), platform::Seconds(120), platform::Seconds(300)};
// The cool-down after `failures` failures (the count including the new one).
platform::Seconds captureRetryCooldown(int failures);

// Failures since the budget was last renewed, and since when presentation has
// been verified without a break (on the wall clock).
struct CaptureRetryBudget {
    int failures = 0;
    std::optional<platform::WallTime> healthySince;

    // Renews (failures back to 0) after 60 seconds of healthy updates; an
    // unhealthy one restarts the count. True when it renewed.
    bool update(bool healthy, platform::WallTime now);
    bool operator==(const CaptureRetryBudget&) const = default;
};

class SingleDisplayOverlayController : public std::enable_shared_from_this<SingleDisplayOverlayController> {
public:
    // `now` is the wall clock of the budget and the cool-down.
    SingleDisplayOverlayController(OverlayCaptureFactory makeCapture, std::function<platform::WallTime()> now,
                                   platform::System& system, CaptureCPUSettings& cpu);
    ~SingleDisplayOverlayController();
    SingleDisplayOverlayController(const SingleDisplayOverlayController&) = delete;
    SingleDisplayOverlayController& operator=(const SingleDisplayOverlayController&) = delete;

    std::optional<std::string> preparedPreviewKey;
    std::optional<std::string> previewDisplayKey;
    double previewScale = 1.0;
    bool isEnabled = true;
    double bypassAmount = 1.0;
    double overviewAmount = 0;
    std::function<void(double)> onBypassAmount;
    std::shared_ptr<platform::Timer> bypassTimer;
    bool bypassTarget = true;
    bool activeShowsOverlay = false;
    std::optional<platform::json::Json> lastSessionReport() const;
    std::string failureMessage;
    bool routingFailure = false;
    std::shared_ptr<OverlayCapture> captureController;
    std::optional<DisplayInfo> activeDisplay;
    int generation = 0;
    platform::WallTime retryAfter = kDistantPast;
    CaptureRetryBudget recoveryBudget;
    std::optional<DisplayInfo> recoveryDisplay;
    bool previousEnabled = true;
    std::optional<RetroFilter> requestedRetroFilter;
    std::optional<DisplayAdjustment> requestedAdjustment;
    OverlayCaptureFactory makeCapture;
    std::function<platform::WallTime()> now;
    // The retro settings as rendered for the system appearance; the retro
    // subsystem binds its rendering here (unchanged until then).
    std::function<RetroSettings(const RetroSettings&)> effectiveRetro;

    // Brings the capture of `display` in line with `adjustment`, which its
    // owner has already reduced for the CPU mode; no display (the gamma-only
    // session) only fades.
    void update(const DisplayInfo* display, const DisplayAdjustment& adjustment);
    void stop();
    void settleBypassAndStop();
    void clearFailureAndStop();
    // What callers read; report() is the same with the capture's own report, for reports only.
    SessionStatus status() const;
    platform::json::Json report() const;
    void syncBypass();
    static bool reportConfirmsPresentation(const OverlayCapture& capture);
    void handleCaptureFailure(int callbackGeneration, const std::weak_ptr<OverlayCapture>& capture);

private:
    void emptyBudget();
    void tell(double amount);
    void fadeTick(const FilterTransition& transition);

    platform::System& system_;
    CaptureCPUSettings& cpu_;
    std::shared_ptr<platform::json::Json> lastSessionReport_;
};

}  // namespace vistrel
