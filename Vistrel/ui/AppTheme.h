#pragma once
// The palette every window draws with, the three settings it follows (theme,
// appearance, text-size step), the colours derived from it, and the
// broadcast after a change. Main thread only. Nothing caches a palette:
// drawing code asks AppTheme::current() on every draw.
#include <cstdint>
#include <optional>
#include <string>

#include <QColor>

#include "platform/core/PropertyList.h"

namespace vistrel {

// Posted (object none) after any change of theme, appearance or text-size
// step, and whenever the effective darkness flips.
inline constexpr const char* appearanceChangedNotification = "GlowmereAppearanceChanged";
// A change of the system's own light or dark state.
inline constexpr const char* systemAppearanceChangedNotification = "GlowmereSystemAppearanceChanged";

inline constexpr const char* kThemeKey = "vistrelTheme";
inline constexpr const char* kAppearanceKey = "glowmereAppearance";
inline constexpr const char* kTextSizeStepKey = "glowmereTextSizeStep";

// In the order of the Theme menu.
enum class ThemeChoice { seagrass, quenlix, quenlixSoft };
enum class AppearanceChoice { light, dark, system };

// Raw strings: "zodevizo", "quenlix", "quenlix-soft"; "light", "dark", "system".
const char* toString(ThemeChoice choice);
const char* toString(AppearanceChoice choice);
std::optional<ThemeChoice> themeChoiceFromString(const std::string& raw);
std::optional<AppearanceChoice> appearanceChoiceFromString(const std::string& raw);

// Readings of the stored values: anything unrecognised gives the default.
ThemeChoice readThemeChoice(const std::optional<platform::plist::Value>& stored);
AppearanceChoice readAppearanceChoice(const std::optional<platform::plist::Value>& stored);
int readTextSizeStep(const std::optional<platform::plist::Value>& stored);

// A packed 0xRRGGBB value as an sRGB colour.
QColor packedColour(std::uint32_t rgb, double alpha = 1.0);
// `from` moved by `fraction` toward `to` (every component, alpha too).
QColor blended(const QColor& from, double fraction, const QColor& to);

struct Gradient {
    QColor start;
    QColor end;
};

struct AppTheme {
    std::string name;
    std::string note;
    std::uint32_t background = 0;
    std::uint32_t surface = 0;
    std::uint32_t inset = 0;
    std::uint32_t foreground = 0;
    std::uint32_t secondary = 0;
    std::uint32_t accent = 0;
    std::uint32_t companion = 0;
    double radius = 0;
    int style = 0;
    bool dark = false;

    // The palette of the stored theme at the effective darkness.
    static AppTheme current();
    // A row of the palette table.
    static AppTheme palette(ThemeChoice theme, bool dark);

    bool isQuenlixFamily() const { return style == 10 || style == 11; }
    bool isQuenlixSoft() const { return style == 11; }

    QColor accentColour() const;
    QColor controlFill() const;
    QColor pressedFill() const;
    QColor primaryFill() const;
    QColor primaryStroke() const;
    QColor borderColour() const;
    QColor iconColour() const;  // foreground blended 0.55 toward secondary

    QColor backgroundColour() const { return packedColour(background); }
    QColor surfaceColour() const { return packedColour(surface); }
    QColor insetColour() const { return packedColour(inset); }
    QColor foregroundColour(double alpha = 1) const { return packedColour(foreground, alpha); }
    QColor secondaryColour(double alpha = 1) const { return packedColour(secondary, alpha); }
};

// The current theme's small-glyph colour.
QColor themeIconColour();
// The fixed violet gradient, whatever the theme.
Gradient accentGradient();

// Process-wide settings (read once from the app defaults, then authoritative).
ThemeChoice storedThemeChoice();
AppearanceChoice storedAppearanceChoice();
int storedTextSizeStep();
// 1 + 0.1 x the step.
double textSizeScale();
double textSizeScale(int step);
// Darkness recorded by the last application; unset before the first.
std::optional<bool> lastAppliedThemeDark();
void setLastAppliedThemeDark(bool dark);

// Sets the application's appearance from the stored choice, records the
// palette's darkness and posts appearanceChangedNotification.
void applyAppearanceAndTheme();
// light -> dark -> system -> light; stores and applies.
void cycleAppearance();
AppearanceChoice nextAppearanceChoice(AppearanceChoice choice);
// Steps the text size within -1...3; at a bound nothing is stored or posted.
void changeTextSize(int delta);
// Stores a theme choice (the Theme menu).
void setStoredThemeChoice(ThemeChoice choice);
const char* appearanceChoiceTitle(AppearanceChoice choice);
// The system's own dark state: the appearance service's, else "AppleInterfaceStyle" is "Dark".
bool systemAppearanceIsDark();

// Forgets the loaded settings and the applied darkness (tests).
void resetThemeStateForTesting();

}  // namespace vistrel
