// The performance report: built from the current state, saved through the
// save panel or written by the command-line switch once the start-up is done.
#include "Vistrel/shell/AppDelegate.h"

#include "Vistrel/capture/OverlayController.h"

#include <ctime>
#include <sys/utsname.h>
#include <unistd.h>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/scaling/ResolutionWallpaperKeeper.h"
#include "Vistrel/scaling/ResolutionWindowKeeper.h"
#include "Vistrel/shell/PermissionCoordinator.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/WindowPlacement.h"
#include "platform/appearance/SystemAppearance.h"
#include "platform/core/Bundle.h"
#include "platform/core/Clock.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/permissions/Permissions.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"

namespace vistrel {

namespace {

using platform::json::Json;

// The fraction of a second is cut off by the cast, and gmtime_r breaks the time down in UTC, which
// is what makes the literal Z at the end true. An input of 86400.9 gives 1970-01-02T00:00:00Z. The
// text has 20 characters for a four-digit year, so the 32-byte buffer has room to spare.
std::string isoDate(double secondsSince1970) {
    std::time_t t = static_cast<std::time_t>(secondsSince1970);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The result joins the kernel's name and its release with a space. A failed uname call yields the
// word unknown, so the report field is still a string.
std::string osVersion() {
    utsname name{};
    if (::uname(&name) != 0) return "unknown";
    return std::string(name.sysname) + " " + name.release;
}

// Starting from an explicit object keeps an empty map an object in the report instead of some
// other empty value. Keys are copied as they stand, in the map's sorted order.
Json counters(const std::map<std::string, std::int64_t>& report) {
    Json out = Json::object();
    for (const auto& [key, value] : report) out[key] = value;
    return out;
}

const char* const kNotes[] = {
    "Only current settings, display configuration and bounded timing counters are included. No screenshots, audio, "
    "window titles or other presets. Nothing is uploaded automatically.",
    "Capture is content-driven: low captured counts and long gaps on a still desktop are normal. Reproduce the lag "
    "immediately before saving.",
    "Each seconds entry is one uptime-aligned bucket in the last 60 seconds. Counters are sample counts; timings "
    "include mean and maximum milliseconds.",
    "GPU time measures GPU execution only. Render-to-complete/present timings include drawable waits and callback "
    "scheduling; presentation callbacks may arrive later than physical presentation.",
    "Capture ages at submit include newly delivered frames only; cached redraws for settings or Retro motion are "
    "counted separately.",
};

}  // namespace

// Both ways of writing a report come through here. The method reads main-thread state without
// changing it. Services that may be absent are tested before use, but the overlay controller, the
// colour object and the two resolution keepers are dereferenced directly, so they must exist
// before the first call.
Json AppDelegate::performanceReport() const {
    platform::assertMainThread(system_.mainRunLoop());
    const platform::Bundle bundle = platform::Bundle::atPath(services_.bundlePath);
    auto* permissions = system_.find<platform::Permissions>();
    auto* appearance = system_.find<platform::SystemAppearance>();
    // Without a CPU service the mode counts as normal. This one value feeds cpuMode,
    // filtersDisabled and nativeHiDPIOnly below, so the three fields can't disagree within a
    // report.
    const CaptureCPUMode mode = services_.cpu ? services_.cpu->mode() : CaptureCPUMode::normal;
    const bool filtersDisabled = isLowerCPUMode(mode);
    // sysconf returns -1 for a value it can't tell, and the report then gives 0.0 for the memory.
    // The product is taken in double, so it can't overflow a long: 4194304 pages of 4096 bytes
    // divided by 2^30 gives 16.0.
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);

    Json notes = Json::array();
    for (const char* note : kNotes) notes.push_back(note);
    Json report{
        {"schemaVersion", 1},
        {"createdAt", isoDate(system_.clock().now())},
        {"appVersion", bundle.infoString("CFBundleShortVersionString").value_or("unknown")},
        {"appBuild", bundle.infoString("CFBundleVersion").value_or("unknown")},
        {"macOS", osVersion()},
        // No GPU device here: the kernels run on the processor.
        {"gpu", "Unavailable"},
        {"physicalMemoryGB", pages > 0 && pageSize > 0 ? double(pages) * double(pageSize) / double(1ull << 30) : 0.0},
        {"lowPowerMode", false},
        {"thermalState", 0},
        {"screenRecordingGranted", permissions && permissions->preflightScreenCaptureAccess()},
        {"windowRestoration", counters(resolutionWindows->lastReport)},
        {"wallpaperRestoration", counters(resolutionWallpapers->lastReport)},
        {"recoveryReady", services_.recovery && services_.recovery->ready()},
        {"filterEnabled", colour_->filtersRun()},
        {"reduceMotion", appearance && appearance->reduceMotion()},
        {"currentSettings", platform::plist::toJson(platform::plist::Value(settings.adjustment.propertyList()))},
        {"cpuMode", std::string(rawValue(mode))},
        {"filtersDisabled", filtersDisabled},
        {"nativeHiDPIOnly", mode == CaptureCPUMode::veryLowCPU},
        {"systemDarkMode", systemAppearanceIsDark()},
        {"effectiveRetroSettings", platform::plist::toJson(platform::plist::Value(settings.adjustment.retro.propertyList()))},
        {"capture", overlayController->detailedStatusReport()},
        {"notes", notes},
    };
    // The selectedDisplay entry is left out when no display is selected or the selected key isn't
    // among the current displays, so a reader of the report must accept its absence.
    if (settings.selectedDisplayKey)
        for (const auto& d : displays) {
            if (d.key != *settings.selectedDisplayKey) continue;
            Json selected{{"name", d.name},
                          {"points", {d.frame.width(), d.frame.height()}},
                          {"backingPixels", {d.pixelSize.width, d.pixelSize.height}},
                          {"backingScale", d.backingScaleFactor}};
            // The mode fields are added on top of the geometry when the display service exists and
            // returns a mode. Otherwise the entry keeps its name, points, pixels and scale alone.
            if (auto* services = system_.find<platform::DisplayServices>())
                if (auto m = services->currentMode(d.id)) {
                    selected["modePoints"] = {m->width, m->height};
                    selected["modePixels"] = {m->pixelWidth, m->pixelHeight};
                    selected["refreshHz"] = m->refreshRate;
                }
            report["selectedDisplay"] = std::move(selected);
            break;
        }
    return report;
}

void AppDelegate::savePerformanceReport() {
    platform::assertMainThread(system_.mainRunLoop());
    // The report is built before the panel opens. The timing counters cover the last 60 seconds,
    // so building it after the dialog would let the time spent choosing a file push the lag being
    // reported out of that window.
    Json report = performanceReport();
    platform::ui::SavePanel panel;
    panel.allowedExtensions = {"json"};
    panel.nameFieldStringValue = "Vistrel-performance-report.json";
    panel.title = "Save Performance Report";
    panel.message = "Includes current settings, display configuration and the last minute of rendering timings. No "
                    "screen contents. Save and share this file with the developer after reproducing a problem.";
    // Moves the panel towards the pointer once its size is known. Screen frames and pointer arrive
    // with y growing upwards and are flipped here to y growing downwards before the move.
    panel.whenShown = [](platform::ui::SavePanel& shown) {
        platform::ui::Application& app = platform::ui::Application::shared();
        auto screens = app.screens();
        if (screens.empty()) return;
        // The first screen's height is the reference for flipping every screen, so they keep their
        // relative places. With a height of 900, a visible frame whose maxY is 875 starts at y 25,
        // a pointer at 800 lands at 100, and a screen reaching up to 1980 starts at -1080.
        const double top = screens.front().frame.height();
        std::vector<platform::Rect> frames;
        for (const auto& s : screens)
            frames.push_back(platform::Rect(s.visibleFrame.minX(), top - s.visibleFrame.maxY(), s.visibleFrame.width(),
                                            s.visibleFrame.height()));
        platform::Point pointer = app.pointerLocation();
        auto g = shown.geometry();
        platform::Point origin = clampedWindowOrigin({g.width, g.height}, {pointer.x, top - pointer.y}, frames);
        shown.moveTo(origin.x, origin.y);
    };
    auto chosen = panel.runModal();
    // Cancelling the panel drops the finished report without a file or an alert.
    if (!chosen) return;
    auto written = platform::files::atomicWrite(*chosen, report.dump(2) + "\n", 0644);
    if (!written) (void)platform::ui::Alert::forError(written.error()).runModal();
}

// The early returns for unfinished permissions or a held start-up leave the timer running, so a
// later call can try again. An empty path means no report was asked for.
void AppDelegate::writePerformanceReportIfReady(const std::shared_ptr<platform::Timer>& timer, const std::string& path) {
    platform::assertMainThread(system_.mainRunLoop());
    if (path.empty()) return;
    if (!permissionCoordinator->completed || startupCaptureHeld) return;
    // The timer is cancelled before the write, so the report is attempted once: a failed write is
    // logged and not repeated. Unlike the save panel's path, this one shows no alert.
    if (timer) timer->cancel();
    auto written = platform::files::atomicWrite(path, performanceReport().dump(2) + "\n", 0644);
    if (written) appLog("local performance verification report saved");
    else appLog("local performance verification report failed: " + written.error().message);
}

}  // namespace vistrel
