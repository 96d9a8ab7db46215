#pragma once
// The colour settings of every display and the pure operations that turn
// them into what the grade, the native pass and the gamma route need. Plain
// values passed by copy; no operation draws, stores or talks to the system.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vistrel/colour/ColourMaths.h"
#include "Vistrel/colour/RetroSettings.h"
#include "platform/core/PropertyList.h"

namespace vistrel {

enum class WheelTone { dark = 0, mid = 1, light = 2, white = 3, grey = 4 };
std::optional<WheelTone> wheelToneFromRaw(int raw);

enum class SelectiveBand { red = 0, orange = 1, yellow = 2, green = 3, cyan = 4, blue = 5, purple = 6, magenta = 7 };
std::optional<SelectiveBand> selectiveBandFromRaw(int raw);

inline constexpr int kWheelCount = 5;
inline constexpr int kBandCount = 8;

struct SelectiveAdjustment {
    double hue = 0;
    double saturation = 0;
    double brightness = 0;

    bool isZero() const { return hue == 0 && saturation == 0 && brightness == 0; }
    // Hue limited to -4...4, saturation and brightness to -1...1; missing or non-finite: 0.
    static SelectiveAdjustment fromPropertyList(const platform::plist::Array& values);
    platform::plist::Array propertyList() const;
    bool operator==(const SelectiveAdjustment&) const = default;
};

struct CustomSelectiveColour {
    std::string id;
    int number = 0;
    std::vector<double> rgb;
    std::vector<double> sourceRGB;
    SelectiveAdjustment adjustment;

    // None when the id is no UUID, the number is outside 1...99999 or a colour
    // is not three finite components within 0...1.
    static std::optional<CustomSelectiveColour> fromPropertyList(const platform::plist::Dictionary& dictionary);
    platform::plist::Dictionary propertyList() const;
    bool operator==(const CustomSelectiveColour&) const = default;
};

struct DisplayAdjustment {
    RetroSettings retro;
    std::vector<ColourOffset> colourWheels = std::vector<ColourOffset>(kWheelCount);
    std::vector<SelectiveAdjustment> selectiveColours = std::vector<SelectiveAdjustment>(kBandCount);
    std::vector<CustomSelectiveColour> customColours;
    double saturationIndex = 0;
    float temperature = 0;
    float tint = 0;
    std::vector<float> curvePoints;
    float gammaBrightness = 0;
    float gammaContrast = 0;
    ColourCoordinate colourGroupShift;
    std::vector<ColourCoordinate> colourDetailOffsets = std::vector<ColourCoordinate>(kWheelCount);

    // The neutral adjustment.
    DisplayAdjustment();

    float saturationScale() const;
    std::vector<float> effectiveCurvePoints() const;
    ColourCoordinate toneOffset(int wheel) const;
    ColourCoordinate groupShiftShare(int wheel) const;
    ColourCoordinate combinedToneOffset() const;
    std::vector<ColourOffset> effectiveWheelPositions() const;
    void setWheelPosition(int tone, double x, double y);
    void setColourGroupShift(double x, double y);
    bool hasColourShifts() const;
    bool needsCapture() const;

    // The stored form in presets and defaults (13 keys).
    platform::plist::Dictionary propertyList() const;
    // Never fails: missing or unusable parts take their neutral values.
    static DisplayAdjustment fromPropertyList(const platform::plist::Dictionary& dictionary);

    bool operator==(const DisplayAdjustment&) const = default;

private:
    ColourOffset wheel(int i) const;
    ColourCoordinate detail(int i) const;
};

struct BoostSettings {
    std::optional<std::string> selectedDisplayKey;
    DisplayAdjustment adjustment;
    std::map<std::string, DisplayAdjustment> adjustmentsByDisplayKey;
    std::string backdropMode;

    // `adjustment` for the selected key, else the stored entry, else neutral.
    DisplayAdjustment adjustmentForDisplayKey(std::string_view displayKey) const;
    bool operator==(const BoostSettings&) const = default;
};

}  // namespace vistrel
