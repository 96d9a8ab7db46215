#pragma once
// The progress notices: a click-through card centred on each affected
// display that says what is happening, with a paced progress bar and, during
// restorations, the remaining-time countdown. It owns the running countdown,
// the two calibration stores and the learned pacing. One instance for the
// life of the process. Main thread only.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/restoration/RestorationEstimateClock.h"
#include "Vistrel/restoration/SetupProgressPacer.h"
#include "Vistrel/restoration/StartupCalibrationStore.h"
#include "Vistrel/restoration/StartupCountdown.h"
#include "platform/core/Duration.h"

namespace platform {
class Defaults;
class System;
class Timer;
}  // namespace platform

namespace vistrel {

class ClickThroughCaptureWindow;
class ResolutionNoticeView;

class ResolutionNotice {
public:
    static constexpr platform::Seconds kTickInterval{1.0 / 24};

    // Without `calibrationURL` the stores are at the program's own locations
    // (none for a foreign identity); with one, there and beside it with
    // "reconnect.json".
    ResolutionNotice(platform::System& system, platform::Defaults& timingPreferences,
                     std::optional<std::string> calibrationURL = std::nullopt);
    ~ResolutionNotice();  // stops the timer and orders out every panel
    ResolutionNotice(const ResolutionNotice&) = delete;
    ResolutionNotice& operator=(const ResolutionNotice&) = delete;

    void begin(const std::optional<std::string>& displayKey, const std::vector<DisplayInfo>& displays, bool restoring,
               bool arranging, bool closing, bool recovering, std::optional<bool> retroTransition);
    void finish(bool completed);
    void beginCountdown(const StartupWorkload& workload, bool reconnect);
    // At media time `m`; true when the line or the overrun state changed.
    bool updateCountdownText(platform::HostTime m);
    void presentPanels(const std::vector<DisplayInfo>& displays);
    void setOverviewWait(bool waiting);
    void checkpoint();
    void saveTimingHistory(const std::string& status, bool completed);
    // One progress tick (the timer's body).
    void tick();

    // The panel size for a display frame width, the countdown line and task line.
    static platform::Size panelSize(double displayWidth, const std::optional<std::string>& countdown,
                                    const std::string& headline, const std::string& task);

    std::shared_ptr<platform::Timer> timer;
    double progress = 0;
    double targetProgress = 0.08;
    int dotTick = 0;
    std::optional<SetupProgressPacer> pacer;
    std::optional<std::string> pacingKey;
    std::string taskText = "Detecting connected displays";
    std::vector<DisplayInfo> latestDisplays;
    platform::Defaults& timingPreferences;
    StartupCalibrationStore calibrationStore;
    StartupCalibrationStore recoveryCalibrationStore;
    std::optional<StartupCountdown> startupCountdown;
    std::optional<std::string> countdownText;
    bool startupOverrun = false;
    RestorationEstimateClock estimateClock;
    bool overviewWait = false;
    RestorationTime calibrationSavedAt{};
    int calibrationSavedCount = 0;
    int calibrationSavedRevision = 0;
    bool reconnectCountdown = false;
    std::set<std::string> recoveryBaseline;
    std::map<std::string, std::unique_ptr<ClickThroughCaptureWindow>> panels;
    std::optional<std::string> displayKey;
    bool restoring = false;
    bool arranging = false;
    bool closing = false;
    bool recovering = false;
    bool active = false;
    std::optional<bool> retroTransition;

private:
    platform::HostTime mediaTime() const;
    ResolutionNoticeView* viewOf(const ClickThroughCaptureWindow& panel) const;
    void orderOutPanels();

    platform::System& system_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace vistrel
