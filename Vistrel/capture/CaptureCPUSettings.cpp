/*
 * Keeps the chosen processing mode in the defaults and cuts colour and retro settings down to what
 * that mode allows. The reducing methods read the mode afresh on each call and cache nothing, so a
 * change made by setMode applies from the next call. They return new values and leave the caller's
 * settings as they were, so going back to a higher mode restores the full picture.
 */
#include "Vistrel/capture/CaptureCPUSettings.h"

#include "Vistrel/foundation/BuildIdentity.h"
#include "platform/core/Defaults.h"
#include "platform/core/Notifications.h"
#include "platform/core/System.h"

namespace vistrel {

const std::vector<CaptureCPUMode>& allCaptureCPUModes() {
    // captureCPUModeFromRaw searches this list, so a mode left out of it could be stored but would
    // read back as normal.
    static const std::vector<CaptureCPUMode> modes{CaptureCPUMode::normal, CaptureCPUMode::medium,
                                                   CaptureCPUMode::lowerCPU, CaptureCPUMode::veryLowCPU};
    return modes;
}

// These strings are the stored form: changing one makes a value saved earlier unknown, and it then
// reads as normal.
std::string_view rawValue(CaptureCPUMode mode) {
    switch (mode) {
        case CaptureCPUMode::normal: return "normal";
        case CaptureCPUMode::medium: return "medium";
        case CaptureCPUMode::lowerCPU: return "lowerCPU";
        case CaptureCPUMode::veryLowCPU: return "veryLowCPU";
    }
    return "normal";
}

std::optional<CaptureCPUMode> captureCPUModeFromRaw(std::string_view raw) {
    for (CaptureCPUMode mode : allCaptureCPUModes())
        if (rawValue(mode) == raw) return mode;
    return std::nullopt;
}

std::string_view menuTitle(CaptureCPUMode mode) {
    switch (mode) {
        case CaptureCPUMode::normal: return "Normal CPU (default)";
        case CaptureCPUMode::medium: return "Medium (60Hz refresh rate cap)";
        case CaptureCPUMode::lowerCPU: return "Lower CPU (filters disabled)";
        case CaptureCPUMode::veryLowCPU: return "Very Low CPU (filters & non-native resolutions disabled)";
    }
    return "";
}

CaptureCPUSettings::CaptureCPUSettings(platform::Defaults& preferences, platform::NotificationCenter& notifications)
    : preferences_(preferences), notifications_(notifications) {}

CaptureCPUMode CaptureCPUSettings::mode() const {
    auto stored = preferences_.string(key);
    if (!stored) return CaptureCPUMode::normal;
    return captureCPUModeFromRaw(*stored).value_or(CaptureCPUMode::normal);
}

void CaptureCPUSettings::setMode(CaptureCPUMode newMode) {
    // The comparison is with the mode as read, not the stored text, so choosing normal while the
    // value is missing or unknown writes and posts nothing.
    if (newMode == mode()) return;
    // Stored before the post, so that an observer calling mode() gets the new value.
    preferences_.set(key, platform::plist::Value(std::string(rawValue(newMode))));
    // The centre delivers on the main thread whichever thread posts.
    notifications_.post(kCaptureCPUChangedNotification, std::string(kCaptureCPUSettingsObject));
}

// Starts from neutral and copies what may stay, so a field added to DisplayAdjustment later is
// dropped unless it is copied here.
DisplayAdjustment reducedAdjustment(const DisplayAdjustment& adjustment) {
    DisplayAdjustment reduced;  // neutral: filter off, default wheels, curve and zero shifts
    reduced.temperature = adjustment.temperature;
    reduced.tint = adjustment.tint;
    reduced.gammaBrightness = adjustment.gammaBrightness;
    reduced.gammaContrast = adjustment.gammaContrast;
    return reduced;
}

BoostSettings CaptureCPUSettings::reduced(const BoostSettings& settings) const {
    CaptureCPUMode current = mode();
    if (current != CaptureCPUMode::lowerCPU && current != CaptureCPUMode::veryLowCPU) return settings;
    BoostSettings result = settings;
    result.adjustment = reducedAdjustment(settings.adjustment);
    // The adjustments kept per display need the same cut as the shared one, or a display with its
    // own entry would keep its full processing.
    for (auto& [key, adjustment] : result.adjustmentsByDisplayKey) adjustment = reducedAdjustment(adjustment);
    return result;
}

std::vector<DisplayColour> CaptureCPUSettings::reducedColours(const std::vector<DisplayInfo>& displays,
                                                              const BoostSettings& settings) const {
    // Each display's effective adjustment is worked out from the full settings first and reduced
    // afterwards.
    std::vector<DisplayColour> colours = displayColours(displays, settings);
    if (isLowerCPUMode(mode()))
        for (DisplayColour& colour : colours) colour.adjustment = reducedAdjustment(colour.adjustment);
    return colours;
}

}  // namespace vistrel

namespace vistrel {

RetroSettings CaptureCPUSettings::effectiveRetroSettings(const RetroSettings& retro) const {
    const CaptureCPUMode current = mode();
    if (current != CaptureCPUMode::lowerCPU && current != CaptureCPUMode::veryLowCPU) return retro;
    // Built anew instead of copied, so no value of the given settings carries over.
    return RetroSettings(RetroFilter::off, true);
}

}  // namespace vistrel
