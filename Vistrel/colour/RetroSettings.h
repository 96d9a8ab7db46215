#pragma once
// The retro part of a display adjustment: the simulated display, its control
// values, frame and tint choices. Plain values, compared memberwise; usable
// on any thread.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vistrel/colour/ColourMaths.h"
#include "platform/core/PropertyList.h"

namespace vistrel {

enum class RetroFilter {
    off,
    custom,
    greenTerminal,
    amberTerminal,
    colourCRT,
    monochromeTV,
    vhs,
    arcadePortrait,
    arcadeLandscape,
};
std::string_view toString(RetroFilter filter);
std::optional<RetroFilter> retroFilterFromString(std::string_view raw);
// Every filter except off and custom, in declaration order.
const std::vector<RetroFilter>& retroFilterSimulations();
bool isTerminalFilter(RetroFilter filter);
bool isArcadeFilter(RetroFilter filter);

enum class ArcadeFrameArtwork { space, fantasy, racing, platformer, military, aerial };
std::string_view toString(ArcadeFrameArtwork artwork);
std::optional<ArcadeFrameArtwork> arcadeFrameArtworkFromString(std::string_view raw);

enum class RetroControl {
    flicker,
    persistence,
    keyClackVolume,
    brightness,
    contrast,
    saturation,
    curvature,
    reflections,
    glow,
    scanlines,
    mask,
    vignette,
    vignetteFlicker,
    beam,
    beamSpeed,
    chromaBleed,
    chromaDelay,
    tracking,
    vhsScan,
    noise,
    detunedNoise,
    ghostOffset,
    ghostIntensity,
    sharpness,
};
inline constexpr int kRetroControlCount = 24;
std::string_view toString(RetroControl control);
std::optional<RetroControl> retroControlFromString(std::string_view raw);
struct RetroControlRange {
    double lower;
    double upper;
};
RetroControlRange range(RetroControl control);
// The slider's help text of a control.
std::string_view helpText(RetroControl control);

class SunsetReflections;

struct RetroSettings {
    RetroFilter filter = RetroFilter::off;
    int scanlineMultiplier = 2;
    int grilleMultiplier = 2;
    bool arcadeAutoGrid = true;
    bool arcadeAutoGrille = true;
    bool automaticReflections = false;
    bool arcadeOrientationReflections = false;
    bool apertureStyle = false;
    bool showFrame = true;
    std::optional<RetroFilter> frameStyle;
    std::optional<std::string> customFrameID;
    std::optional<ArcadeFrameArtwork> arcadeFrameArtwork;
    bool originalColours = true;
    ColourOffset tint;
    std::map<std::string, double> values;
    std::map<std::string, double> darkValues;

    // The settings of filter off with its preset values (the neutral settings).
    RetroSettings() : RetroSettings(RetroFilter::off, true) {}
    // The base settings of a filter, with its preset values when asked.
    RetroSettings(RetroFilter filter, bool presetValues);

    // The dark-appearance defaults of the terminal filters.
    static const std::map<RetroControl, double>& darkDefaults();

    double defaultValue(RetroControl control) const;
    double value(RetroControl control) const;
    // Clamps to the control's range (non-finite: the default); a value equal to
    // the default removes the key.
    void setValue(double value, RetroControl control);
    // The slider's write path, with the dark-appearance values of terminal filters.
    void setValue(double value, RetroControl control, bool darkAppearance);
    void freezeMotion();
    // The settings as rendered: the dark values of a terminal filter in dark
    // appearance, and the time-of-day reflections of the television filters.
    RetroSettings effective(bool darkAppearance, SunsetReflections& reflections) const;
    bool isAnimated() const;

    platform::plist::Dictionary propertyList() const;
    // Never fails; anything unusable gives its default, an unusable record the neutral settings.
    static RetroSettings fromPropertyList(const platform::plist::Dictionary* dictionary);

    bool operator==(const RetroSettings&) const = default;
};

}  // namespace vistrel
