#pragma once
// Colour wheel geometry and the colour maths shared by the colour model, the
// grade, the wheel control and the retro tint. Pure functions; every
// non-finite intermediate value becomes 0.
#include <array>

#include "platform/imaging/Vector.h"

namespace vistrel {

// A point of the unit disc: the position of a wheel handle (length <= 1).
struct ColourOffset {
    double x = 0;
    double y = 0;
    bool operator==(const ColourOffset&) const = default;
};

// A point of the unbounded offset plane in which wheel contributions add up.
struct ColourCoordinate {
    double x = 0;
    double y = 0;
    bool operator==(const ColourCoordinate&) const = default;
};

// v when finite, otherwise 0.
double finite(double v);

// The disc point of a hue (turns) at a distance from the centre.
ColourOffset wheelPosition(double hue, double radius);
// The hue (0...1) of a disc point; the inverse warp of wheelPosition.
double wheelHue(double x, double y);
// The sRGB colour (0...1) shown at a disc point.
std::array<double, 3> wheelRGB(double x, double y);
// Disc position to offset plane and back; inverse to each other inside the disc.
ColourCoordinate wheelOffset(ColourOffset position);
ColourOffset wheelPosition(ColourCoordinate offset);
// The dead zone of the wheel control: pointer point to value and back.
ColourOffset wheelValue(ColourOffset pointer);
ColourOffset wheelHandlePosition(ColourOffset value);
// The three-component colour vector a wheel point adds to the grade.
platform::imaging::Vector wheelChromaVector(double x, double y);
// Per-channel gains of temperature and tint; the strongest channel keeps 1.
platform::imaging::Vector whiteBalanceGains(float temperature, float tint);

// The platform's hue-saturation-brightness to sRGB conversion (all 0...1).
std::array<double, 3> hsbToRGB(double hue, double saturation, double brightness);
// Hue (0...1) of an sRGB colour of opacity 1, as the platform reports it.
double rgbHue(double red, double green, double blue);

}  // namespace vistrel
