#pragma once
// The theme fonts: the Inter instances the bundle ships (one static font per
// weight on the variable font's "wght" axis, since Qt cannot set an axis),
// the system font, and the choices of the themes. Sizes are points (one
// point is one pixel at scale 1); QFont point sizes are converted to the
// screen's logical DPI inside these functions. Main thread only.
#include <string>
#include <vector>

#include <QFont>

namespace vistrel {

// Platform font weights (the Mac's scale: -0.8 ultra light ... 0.62 black).
namespace fontWeight {
inline constexpr double ultraLight = -0.8;
inline constexpr double thin = -0.6;
inline constexpr double light = -0.4;
inline constexpr double regular = 0.0;
inline constexpr double medium = 0.23;
inline constexpr double semibold = 0.3;
inline constexpr double bold = 0.4;
inline constexpr double heavy = 0.56;
inline constexpr double black = 0.62;
}  // namespace fontWeight

// The axis weights the build makes static instances of.
inline constexpr double kInterInstanceWeights[] = {300, 340, 400, 432, 500, 517, 600, 750};

// Folders searched for "InterVariable.ttf", in order: the bundle's
// "Quenlix/Fonts", then, for builds that are not installed identities, the
// folder in VISTREL_THEME_TEST_FONTS and the build's own copy.
std::vector<std::string> themeFontCandidateFolders();

// Registers the theme fonts once, from the first candidate folder that holds
// them; finding nothing is silent.
void registerThemeFonts();
// Whether registration found the fonts.
bool themeFontsAvailable();

// The system font (Qt's default family) of a size and platform weight.
QFont systemFont(double size, double weight = fontWeight::regular);
// Inter at an axis weight (100-900), cached per size and weight; the system
// font at regular weight when the theme font is missing.
QFont interFont(double size, double axisWeight);
// Zodevizo: the system font; Quenlix themes: Inter at the mapped axis weight.
QFont themeFont(double size, double weight);
// Under a Quenlix theme a font that is not Inter becomes themeFont of its size and weight.
QFont themedFont(const QFont& font);
// The font at another point size.
QFont resizedFont(const QFont& font, double size);

// A font's size in points and its weight on the platform scale.
double fontPointSize(const QFont& font);
double fontWeightTrait(const QFont& font);
// True for the theme's Inter instances.
bool isInterFont(const QFont& font);
// Cap height, ascender and descender (negative) in points.
double capHeight(const QFont& font);
double ascender(const QFont& font);
double descender(const QFont& font);
// Typographic width of a text in points.
double textWidth(const QFont& font, const std::string& text);
// Height of a text word-wrapped into a box of max(width, 1) x height, as a
// label lays it out (line fragments from the top, with the font's leading).
double wrappedTextHeight(const QFont& font, const std::string& text, double width, double height = 1000);

// Forgets the registration and the cache and uses `folders` as candidates
// (tests); an empty list restores the normal candidates.
void resetThemeFontsForTesting(std::vector<std::string> folders = {}, bool useFolders = false);

}  // namespace vistrel
