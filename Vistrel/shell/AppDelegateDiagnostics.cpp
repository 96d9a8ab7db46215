// The diagnostic command channel of local builds: commands from another
// process of the same user, over the distributed notification channel.
#include "Vistrel/shell/AppDelegate.h"

#include "Vistrel/capture/OverlayController.h"

#include <charconv>
#include <cmath>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/shell/PermissionCoordinator.h"
#include "platform/core/Json.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace vistrel {

namespace {

// Limits the index in both directions for all three value forms below: 12 is taken as 8 and -12 as
// -8.
constexpr double kSaturationLimit = 8;

// The value as a whole saturation index, clamped in floating point before it
// becomes an integer; a number that is not finite and text that is not a
// decimal integer are refused.
std::optional<double> saturationValue(const platform::plist::Value& value) {
    // The integer form is tried first and needs no finiteness check. It becomes a double before
    // clamping, so even a very large integer only lands on a limit.
    if (auto integer = value.asInteger()) {
        return std::clamp(double(*integer), -kSaturationLimit, kSaturationLimit);
    }
    if (auto number = value.asNumber()) {
        if (!std::isfinite(*number)) return std::nullopt;
        // Truncation goes toward zero, so 2.9 gives 2 and -2.9 gives -2.
        return std::trunc(std::clamp(*number, -kSaturationLimit, kSaturationLimit));
    }
    if (const std::string* text = value.asString()) {
        std::string digits = *text;
        // std::from_chars reads a leading minus but not a leading plus, so one plus is dropped
        // here: "+5" is read as 5.
        if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
        long long parsed = 0;
        const char* end = digits.data() + digits.size();
        auto [ptr, ec] = std::from_chars(digits.data(), end, parsed);
        // The whole text has to be consumed: "3.5" stops at the point and is refused. A number too
        // long for long long still moves ptr past all its digits, so it passes this test and is
        // clamped by sign on the next line.
        if (digits.empty() || ptr != end) return std::nullopt;
        if (ec == std::errc::result_out_of_range) return digits.front() == '-' ? -kSaturationLimit : kSaturationLimit;
        if (ec != std::errc()) return std::nullopt;
        return std::clamp(double(parsed), -kSaturationLimit, kSaturationLimit);
    }
    return std::nullopt;
}

}  // namespace

// Runs on the main thread and acts only in a local build. A command that is missing, is not text
// or matches no word below changes nothing.
void AppDelegate::handleDiagnosticCommand(const platform::Notification& notification) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!services_.localBuild) return;
    auto command = notification.userInfo.find("command");
    if (command == notification.userInfo.end() || !command->second.asString()) return;
    const std::string& word = *command->second.asString();
    auto value = notification.userInfo.find("value");
    const platform::plist::Value* argument = value == notification.userInfo.end() ? nullptr : &value->second;

    if (word == "logCaptureStatus") {
        platform::json::Json status = overlayController->statusReport();
        status["startupAccess"] = permissionCoordinator->diagnosticSnapshot();
        status["desktopOverview"] = services_.capture.desktopOverviewDiagnostics ? services_.capture.desktopOverviewDiagnostics()
                                                                                 : platform::json::Json{{"active", false}};
        status["automaticRouteRepair"] = captureRepair_->diagnosticStatus();
        appLog("capture status diagnostics " + platform::json::compact(status));
        return;
    }
    if (word == "setSaturationIndex") {
        if (!argument) return;
        auto index = saturationValue(*argument);
        // A refused value leaves the current index as it was.
        if (!index) return;
        colour_->edit([&](DisplayAdjustment& adjustment) { adjustment.saturationIndex = *index; });
        return;
    }
    if (word == "resetCurve") {
        // The default curve is taken from a freshly constructed DisplayAdjustment, so a reset
        // follows whatever that type starts with.
        colour_->edit([](DisplayAdjustment& adjustment) { adjustment.curvePoints = DisplayAdjustment().curvePoints; });
        return;
    }
    if (word == "setBackdropMode") {
        if (!argument || !argument->asString()) return;
        // This writes the settings directly instead of going through colour_->edit, so it calls
        // applySettings itself.
        settings.backdropMode = *argument->asString();
        applySettings();
    }
}

}  // namespace vistrel
