#pragma once
// The user's processing level, which trades picture processing for CPU and
// GPU load, stored in the app defaults; and the colour settings reduced to
// what the hardware gamma route alone can show.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/colour/DisplayColour.h"

namespace platform {
class Defaults;
class NotificationCenter;
}  // namespace platform

namespace vistrel {

enum class CaptureCPUMode { normal, medium, lowerCPU, veryLowCPU };

// Every mode in menu order.
const std::vector<CaptureCPUMode>& allCaptureCPUModes();
std::string_view rawValue(CaptureCPUMode mode);
// Exactly the four raw values; anything else is no mode.
std::optional<CaptureCPUMode> captureCPUModeFromRaw(std::string_view raw);
std::string_view menuTitle(CaptureCPUMode mode);
// The two modes that trade picture work for processor time.
inline bool isLowerCPUMode(CaptureCPUMode mode) {
    return mode == CaptureCPUMode::lowerCPU || mode == CaptureCPUMode::veryLowCPU;
}

// Posted on the main thread after the stored mode changed.
inline constexpr const char* kCaptureCPUChangedNotification = "VistrelCaptureCPUChanged";
// The notification's object.
inline constexpr const char* kCaptureCPUSettingsObject = "CaptureCPUSettings";

class CaptureCPUSettings {
public:
    CaptureCPUSettings(platform::Defaults& preferences, platform::NotificationCenter& notifications);

    const std::string key = "captureCPUMode";

    // The stored mode; missing or unknown reads as normal. Any thread.
    CaptureCPUMode mode() const;
    // Stores a different mode and posts kCaptureCPUChangedNotification on the
    // main thread; the mode already stored changes nothing. Any thread.
    void setMode(CaptureCPUMode mode);
    // The settings reduced for the stored mode: in lowerCPU and veryLowCPU
    // every adjustment keeps only temperature, tint, gamma brightness and
    // gamma contrast; the other modes return them unchanged.
    BoostSettings reduced(const BoostSettings& settings) const;
    // Each display with its effective adjustment of `settings`, reduced as
    // above: the one reduction of a pass, which the overlay controller and
    // the gamma route then both take as it is.
    std::vector<DisplayColour> reducedColours(const std::vector<DisplayInfo>& displays,
                                              const BoostSettings& settings) const;
    // The retro settings to render under the stored mode: unchanged in normal
    // and medium, the filter off (with its default values) in the lower modes.
    RetroSettings effectiveRetroSettings(const RetroSettings& retro) const;

private:
    platform::Defaults& preferences_;
    platform::NotificationCenter& notifications_;
};

// One adjustment without anything that needs a captured picture.
DisplayAdjustment reducedAdjustment(const DisplayAdjustment& adjustment);

}  // namespace vistrel
