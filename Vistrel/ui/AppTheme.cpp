/*
 * Keeps the theme, appearance and text-size settings and derives colours from them. Each setting
 * is read from the app defaults on first use into one process-wide State; later reads come from
 * memory, and the setters write both. AppTheme::current() builds a palette afresh from the stored
 * theme and the darkness in force, and the colour methods work on that palette alone.
 * applyAppearanceAndTheme passes the appearance to the Application, records the resulting darkness
 * and then tells observers.
 */
#include "Vistrel/ui/AppTheme.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Vistrel/foundation/BuildIdentity.h"
#include "platform/appearance/SystemAppearance.h"
#include "platform/core/Defaults.h"
#include "platform/core/MainThread.h"
#include "platform/core/Notifications.h"
#include "platform/core/System.h"
#include "platform/ui/Application.h"

namespace vistrel {

namespace {

// An empty optional means not loaded yet, or for lastDark not applied yet; it is never a setting's
// value.
struct State {
    std::optional<ThemeChoice> theme;
    std::optional<AppearanceChoice> appearance;
    std::optional<int> step;
    std::optional<bool> lastDark;
};

State& state() {
    // Built on the first call, so use during static initialisation elsewhere does not depend on
    // file order.
    static State s;
    return s;
}

void postAppearanceChanged() {
    platform::System::current().notificationCenter().post(appearanceChangedNotification);
}

}  // namespace

// These strings are what the defaults store. Changing one makes saved choices unreadable, and they
// fall back to quenlix. The stored name need not resemble the enumerator, as seagrass shows.
const char* toString(ThemeChoice choice) {
    switch (choice) {
        case ThemeChoice::seagrass: return "zodevizo";
        case ThemeChoice::quenlix: return "quenlix";
        case ThemeChoice::quenlixSoft: return "quenlix-soft";
    }
    return "quenlix";
}

const char* toString(AppearanceChoice choice) {
    switch (choice) {
        case AppearanceChoice::light: return "light";
        case AppearanceChoice::dark: return "dark";
        case AppearanceChoice::system: return "system";
    }
    return "system";
}

std::optional<ThemeChoice> themeChoiceFromString(const std::string& raw) {
    // Matching against toString keeps both directions in step, but a new enumerator must be added
    // to this list or its stored value is not recognised. Case matters.
    for (ThemeChoice c : {ThemeChoice::seagrass, ThemeChoice::quenlix, ThemeChoice::quenlixSoft})
        if (raw == toString(c)) return c;
    return std::nullopt;
}

std::optional<AppearanceChoice> appearanceChoiceFromString(const std::string& raw) {
    for (AppearanceChoice c : {AppearanceChoice::light, AppearanceChoice::dark, AppearanceChoice::system})
        if (raw == toString(c)) return c;
    return std::nullopt;
}

ThemeChoice readThemeChoice(const std::optional<platform::plist::Value>& stored) {
    if (const std::string* raw = stored ? stored->asString() : nullptr)
        if (auto c = themeChoiceFromString(*raw)) return *c;
    return ThemeChoice::quenlix;
}

AppearanceChoice readAppearanceChoice(const std::optional<platform::plist::Value>& stored) {
    if (const std::string* raw = stored ? stored->asString() : nullptr)
        if (auto c = appearanceChoiceFromString(*raw)) return *c;
    return AppearanceChoice::system;
}

int readTextSizeStep(const std::optional<platform::plist::Value>& stored) {
    std::int64_t step = 0;
    // The first reading that succeeds wins. A floating value is limited to a million either way
    // before the cast, because converting a double outside the integer's range is undefined; text
    // without a leading number gives 0.
    if (stored) {
        // As the defaults' integer reading does: numbers truncate, Booleans
        // are 0 or 1, text reads its leading whole number.
        if (auto i = stored->asInteger()) step = *i;
        else if (auto n = stored->asNumber(); n && std::isfinite(*n)) step = static_cast<std::int64_t>(std::clamp(*n, -1e6, 1e6));
        else if (auto b = stored->asBool()) step = *b ? 1 : 0;
        else if (const std::string* text = stored->asString()) step = std::strtoll(text->c_str(), nullptr, 10);
    }
    // Clamped while still 64 bits wide, so a huge stored number cannot wrap into the valid range
    // when narrowed: 12 becomes 3 and -5 becomes -1.
    return static_cast<int>(std::clamp<std::int64_t>(step, -1, 3));
}

QColor packedColour(std::uint32_t rgb, double alpha) {
    // For 0x74D7C2 the shifts give 116, 215 and 194, each then divided by 255. Bits above the
    // lowest 24 are ignored.
    QColor c = QColor::fromRgbF(((rgb >> 16) & 0xFF) / 255.0f, ((rgb >> 8) & 0xFF) / 255.0f, (rgb & 0xFF) / 255.0f,
                                static_cast<float>(alpha));
    return c;
}

QColor blended(const QColor& from, double f, const QColor& to) {
    // A fraction of 0 gives `from` and 1 gives `to`; going from 1.0 to 0.0 by 0.75 gives 0.25.
    auto mix = [f](float a, float b) { return static_cast<float>(a + (b - a) * f); };
    return QColor::fromRgbF(mix(from.redF(), to.redF()), mix(from.greenF(), to.greenF()), mix(from.blueF(), to.blueF()),
                            mix(from.alphaF(), to.alphaF()));
}

namespace {
QColor rgb255(int r, int g, int b) { return QColor::fromRgbF(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f); }
}  // namespace

// The rows are filled by position, so reordering the members of AppTheme would silently put
// colours into the wrong roles.
AppTheme AppTheme::palette(ThemeChoice theme, bool dark) {
    if (theme == ThemeChoice::seagrass) {
        if (dark)
            return {"Tidal", "A slower rhythm. A clearer view.", 0x102C32, 0x19383E, 0x102C31, 0xE4F1EC, 0x9EBDBA,
                    0x74D7C2, 0x407F92, 26, 1, true};
        return {"Moss", "Find your natural balance.", 0xDCE4D7, 0xF0F3E9, 0xDEE6D8, 0x2D4638, 0x566B58, 0x447354,
                0xAAB68A, 28, 6, false};
    }
    const bool soft = theme == ThemeChoice::quenlixSoft;
    AppTheme t = dark ? AppTheme{"", "", 0x0D0D12, 0x16161F, 0x1F1F2A, 0xECECF4, 0x9C9CB0, 0x8B5CF6, 0xD946EF, 12, 10, true}
                      : AppTheme{"", "", 0xF7F7FB, 0xFFFFFF, 0xFFFFFF, 0x1C1C28, 0x63637A, 0x6D3BEE, 0xC026D5, 12, 10, false};
    // Both Quenlix themes share one row of packed colours. The style number set here is what
    // isQuenlixFamily and isQuenlixSoft test, and through them the colour methods choose their
    // variants.
    t.name = soft ? "Quenlix Soft" : "Quenlix";
    t.style = soft ? 11 : 10;
    return t;
}

AppTheme AppTheme::current() {
    platform::assertMainThread();
    bool dark = false;
    switch (storedAppearanceChoice()) {
        case AppearanceChoice::dark: dark = true; break;
        case AppearanceChoice::light: dark = false; break;
        case AppearanceChoice::system: {
            const auto& app = platform::ui::Application::shared();
            // An appearance set on the application wins even when the stored choice is system;
            // next comes the provider if one is wired, then the direct reading.
            dark = app.appearanceDark() ? *app.appearanceDark()
                                        : (app.hasSystemDarkProvider() ? app.systemIsDark() : systemAppearanceIsDark());
            break;
        }
    }
    return palette(storedThemeChoice(), dark);
}

QColor AppTheme::accentColour() const {
    // The soft variant replaces the violet accent with greys. The packed accent field still holds
    // the violet, so drawing code must call this method to get the right colour.
    if (isQuenlixSoft()) return dark ? rgb255(183, 183, 200) : rgb255(92, 92, 111);
    return packedColour(accent);
}

QColor AppTheme::controlFill() const {
    if (isQuenlixFamily()) return surfaceColour();
    return blended(surfaceColour(), 0.75, insetColour());
}

// Goes through accentColour(), so the soft theme's pressed state is tinted grey rather than
// violet.
QColor AppTheme::pressedFill() const { return blended(insetColour(), 0.22, accentColour()); }

QColor AppTheme::primaryFill() const {
    if (isQuenlixSoft()) return dark ? rgb255(40, 40, 51) : rgb255(237, 237, 243);
    return pressedFill();
}

QColor AppTheme::primaryStroke() const {
    if (isQuenlixSoft()) return dark ? rgb255(69, 69, 83) : rgb255(208, 208, 219);
    return borderColour();
}

QColor AppTheme::borderColour() const {
    if (isQuenlixFamily()) return dark ? rgb255(42, 42, 58) : rgb255(228, 228, 238);
    // Outside the Quenlix family the border is a translucent foreground, so it takes on the tone
    // of what lies beneath.
    return packedColour(foreground, dark ? 0.13 : 0.10);
}

QColor AppTheme::iconColour() const { return blended(foregroundColour(), 0.55, secondaryColour()); }

QColor themeIconColour() { return AppTheme::current().iconColour(); }

// The same values as accent and companion in the light Quenlix row, written out separately, so a
// change to that row does not reach the gradient.
Gradient accentGradient() { return {rgb255(109, 59, 238), rgb255(192, 38, 213)}; }

ThemeChoice storedThemeChoice() {
    auto& s = state();
    // A fallback is kept as well, so a missing or unrecognised value is not looked up again on
    // each draw.
    if (!s.theme) s.theme = readThemeChoice(appDefaults().object(kThemeKey));
    return *s.theme;
}

AppearanceChoice storedAppearanceChoice() {
    auto& s = state();
    if (!s.appearance) s.appearance = readAppearanceChoice(appDefaults().object(kAppearanceKey));
    return *s.appearance;
}

int storedTextSizeStep() {
    auto& s = state();
    if (!s.step) s.step = readTextSizeStep(appDefaults().object(kTextSizeStepKey));
    return *s.step;
}

// The permitted steps -1 to 3 give 0.9 to 1.3.
double textSizeScale(int step) { return 1.0 + 0.1 * step; }
double textSizeScale() { return textSizeScale(storedTextSizeStep()); }

std::optional<bool> lastAppliedThemeDark() { return state().lastDark; }
void setLastAppliedThemeDark(bool dark) { state().lastDark = dark; }

void applyAppearanceAndTheme() {
    platform::assertMainThread();
    auto& app = platform::ui::Application::shared();
    // Following the system means following "AppleInterfaceStyle" unless the
    // shell has wired another source.
    if (!app.hasSystemDarkProvider()) app.setSystemDarkProvider(systemAppearanceIsDark);
    switch (storedAppearanceChoice()) {
        case AppearanceChoice::light: app.setAppearanceDark(false); break;
        case AppearanceChoice::dark: app.setAppearanceDark(true); break;
        // Clears any forced value; an earlier light or dark would otherwise still win in
        // AppTheme::current().
        case AppearanceChoice::system: app.setAppearanceDark(std::nullopt); break;
    }
    // Has to follow the switch, since the system choice consults the application's appearance, and
    // precede the post, so that observers read the new darkness.
    state().lastDark = AppTheme::current().dark;
    postAppearanceChanged();
}

AppearanceChoice nextAppearanceChoice(AppearanceChoice choice) {
    switch (choice) {
        case AppearanceChoice::light: return AppearanceChoice::dark;
        case AppearanceChoice::dark: return AppearanceChoice::system;
        case AppearanceChoice::system: return AppearanceChoice::light;
    }
    return AppearanceChoice::light;
}

void cycleAppearance() {
    platform::assertMainThread();
    const AppearanceChoice next = nextAppearanceChoice(storedAppearanceChoice());
    // Stored before applying, because applyAppearanceAndTheme takes the choice from the state.
    state().appearance = next;
    appDefaults().set(kAppearanceKey, platform::plist::Value(std::string(toString(next))));
    applyAppearanceAndTheme();
}

void changeTextSize(int delta) {
    platform::assertMainThread();
    const int current = storedTextSizeStep();
    const int next = std::clamp(current + delta, -1, 3);
    // At step 3, a delta of 1 clamps back to 3 and ends here, so observers do not redraw for
    // nothing.
    if (next == current) return;
    state().step = next;
    appDefaults().set(kTextSizeStepKey, platform::plist::Value(static_cast<std::int64_t>(next)));
    // Posted directly: the text size has no bearing on darkness, so the appearance need not be
    // applied again.
    postAppearanceChanged();
}

// Only stores. Nothing is posted here, so windows hear of the new theme when the caller goes on to
// applyAppearanceAndTheme.
void setStoredThemeChoice(ThemeChoice choice) {
    platform::assertMainThread();
    state().theme = choice;
    appDefaults().set(kThemeKey, platform::plist::Value(std::string(toString(choice))));
}

const char* appearanceChoiceTitle(AppearanceChoice choice) {
    switch (choice) {
        case AppearanceChoice::light: return "Light";
        case AppearanceChoice::dark: return "Dark";
        case AppearanceChoice::system: return "System";
    }
    return "System";
}

bool systemAppearanceIsDark() {
    // The service may be absent or have no answer; either way the defaults decide, and a missing
    // style there counts as light.
    if (platform::System::hasCurrent())
        if (auto* appearance = platform::System::current().find<platform::SystemAppearance>())
            if (auto dark = appearance->darkAppearance()) return *dark;
    auto style = appDefaults().string("AppleInterfaceStyle");
    return style && *style == "Dark";
}

// The saved defaults stay as they are, so the next read of each setting loads them anew.
void resetThemeStateForTesting() { state() = State{}; }

}  // namespace vistrel
