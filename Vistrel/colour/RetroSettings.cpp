/*
 * Holds the adjustable numbers behind the retro picture filters: their names, ranges, defaults and
 * presets, how they are saved and loaded, and the values to draw with. Storage is sparse:
 * setValue() clamps a number and keeps it only when it differs from the current filter's default,
 * and value() fills the gaps from defaultValue(). Terminal filters have a second sparse map for
 * dark appearance; effective() folds it and the automatic reflections into a copy whose value()
 * gives the final numbers. propertyList() saves both maps, and fromPropertyList() loads them
 * through setValue() before upgrading older formats, because those upgrades adjust values already
 * in place.
 */
#include "Vistrel/colour/RetroSettings.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "Vistrel/colour/SunsetReflections.h"
#include "platform/core/Uuid.h"

namespace vistrel {
namespace plist = platform::plist;

namespace {

// Indexed by the RetroFilter value, so the order must match the enum. These strings are also what
// is saved: a stored filter name that no longer matches makes fromPropertyList() return default
// settings.
constexpr std::array<std::string_view, 9> kFilterNames = {
    "off", "custom", "greenTerminal", "amberTerminal", "colourCRT", "monochromeTV", "vhs", "arcadePortrait", "arcadeLandscape"};
// Indexed by the ArcadeFrameArtwork value. A saved name not found here leaves the artwork unset on
// load.
constexpr std::array<std::string_view, 6> kArtworkNames = {
    "arcade-space", "arcade-fantasy", "arcade-racing", "arcade-platformer", "arcade-military", "arcade-aerial"};
// Indexed by the RetroControl value. The names are also the keys of both value maps, in memory and
// in saved files, so renaming one drops the number saved under the old name. A list shorter than
// kRetroControlCount still compiles and leaves empty names at its end.
constexpr std::array<std::string_view, kRetroControlCount> kControlNames = {
    "flicker", "persistence", "keyClackVolume", "brightness", "contrast", "saturation", "curvature", "reflections",
    "glow", "scanlines", "mask", "vignette", "vignetteFlicker", "beam", "beamSpeed", "chromaBleed",
    "chromaDelay", "tracking", "vhsScan", "noise", "detunedNoise", "ghostOffset", "ghostIntensity", "sharpness"};

using C = RetroControl;

// A property-list number that is a whole number.
std::optional<std::int64_t> wholeNumber(const plist::Value* value) {
    // A missing entry and an unusable one both give nullopt, so callers treat them alike.
    if (!value) return std::nullopt;
    if (auto i = value->asInteger(); i && value->is(plist::Value::Type::Integer)) return i;
    if (value->is(plist::Value::Type::Real)) {
        double d = *value->asNumber();
        // The bound stays just below 2^53, where whole doubles are still exact and fit the cast.
        // 7.0 gives 7, while 7.5, NaN and infinity give nullopt.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Accepts only a real Boolean entry. An integer 1 gives nullopt, so the caller's own fallback
// applies.
std::optional<bool> boolean(const plist::Dictionary& d, const char* key) {
    const plist::Value* v = plist::find(d, key);
    if (!v || !v->is(plist::Value::Type::Boolean)) return std::nullopt;
    return v->asBool();
}

// The result points into the dictionary and is valid only while that entry lives unchanged;
// callers must check for null.
const std::string* string(const plist::Dictionary& d, const char* key) {
    const plist::Value* v = plist::find(d, key);
    return v ? v->asString() : nullptr;
}

// A dictionary of numbers; empty when any entry is not a number.
std::map<std::string, double> numberDictionary(const plist::Dictionary& d, const char* key) {
    std::map<std::string, double> out;
    const plist::Value* v = plist::find(d, key);
    const plist::Dictionary* dict = v ? v->asDictionary() : nullptr;
    if (!dict) return out;
    for (const auto& [k, value] : *dict) {
        auto n = value.asNumber();
        // Entries copied so far are dropped too: with glow 0.3 and a text under noise, the caller
        // gets nothing and every control in the group stays at its default.
        if (!n) return {};
        out[k] = *n;
    }
    return out;
}

// Only 3 and 4 are taken from the file; a missing entry or any other number, such as 7, becomes 2.
int multiplier(std::optional<std::int64_t> stored) {
    if (stored && (*stored == 4 || *stored == 3)) return static_cast<int>(*stored);
    return 2;
}

}  // namespace

std::string_view toString(RetroFilter filter) { return kFilterNames[static_cast<int>(filter)]; }

std::optional<RetroFilter> retroFilterFromString(std::string_view raw) {
    for (std::size_t i = 0; i < kFilterNames.size(); ++i)
        if (kFilterNames[i] == raw) return static_cast<RetroFilter>(i);
    return std::nullopt;
}

// Built once on first use, so the returned reference stays valid. Leaves out off and custom.
const std::vector<RetroFilter>& retroFilterSimulations() {
    static const std::vector<RetroFilter> list = {RetroFilter::greenTerminal, RetroFilter::amberTerminal, RetroFilter::colourCRT,
                                                  RetroFilter::monochromeTV,  RetroFilter::vhs,           RetroFilter::arcadePortrait,
                                                  RetroFilter::arcadeLandscape};
    return list;
}

// Decides which filters have dark values and an audible keyClackVolume; for other filters
// setValue() ignores its dark flag and value() reports a volume of 0.
bool isTerminalFilter(RetroFilter f) {
    return f == RetroFilter::greenTerminal || f == RetroFilter::amberTerminal || f == RetroFilter::colourCRT;
}
bool isArcadeFilter(RetroFilter f) { return f == RetroFilter::arcadePortrait || f == RetroFilter::arcadeLandscape; }

std::string_view toString(ArcadeFrameArtwork artwork) { return kArtworkNames[static_cast<int>(artwork)]; }

std::optional<ArcadeFrameArtwork> arcadeFrameArtworkFromString(std::string_view raw) {
    for (std::size_t i = 0; i < kArtworkNames.size(); ++i)
        if (kArtworkNames[i] == raw) return static_cast<ArcadeFrameArtwork>(i);
    return std::nullopt;
}

std::string_view toString(RetroControl control) { return kControlNames[static_cast<int>(control)]; }

std::optional<RetroControl> retroControlFromString(std::string_view raw) {
    for (std::size_t i = 0; i < kControlNames.size(); ++i)
        if (kControlNames[i] == raw) return static_cast<RetroControl>(i);
    return std::nullopt;
}

// The limits setValue() and effective() clamp to. The defaults in defaultValue() and
// darkDefaults() must lie inside them, which is why beamSpeed never defaults to 0: its lower limit
// is 0.05.
RetroControlRange range(RetroControl control) {
    switch (control) {
        case C::brightness:
        case C::contrast:
        case C::saturation:
        case C::chromaDelay:
        case C::ghostOffset: return {-1, 1};
        case C::beamSpeed: return {0.05, 1};
        case C::sharpness: return {-10, 10};
        default: return {0, 1};
    }
}

// The switch has no default case, so a control added without its own text reaches the empty string
// at the end.
std::string_view helpText(RetroControl control) {
    switch (control) {
        case C::flicker: return "Brightness flicker at this display’s refresh rate. Off with Reduce Motion.";
        case C::persistence: return "Fading after-images behind moving details. Off with Reduce Motion.";
        case C::keyClackVolume:
            return "The Harrowgate Keyboard Archive’s DEC LK201 key sounds. Needs Input Monitoring; zero stops listening. Typed "
                   "text is never read, saved or shared.";
        case C::brightness: return "Lightens or darkens this retro filter only.";
        case C::contrast: return "Contrast in this retro filter only.";
        case C::saturation: return "Colour richness in this retro filter only.";
        case C::curvature: return "Bows the picture toward the edges of the glass.";
        case C::reflections: return "A faint reflected room on the glass. It bends with Screen curvature.";
        case C::glow: return "Light around bright details.";
        case C::scanlines: return "Horizontal scanlines. Higher is deeper.";
        case C::mask: return "Vertical red, green and blue phosphor stripes.";
        case C::vignette: return "Darkens the edges of the glass.";
        case C::vignetteFlicker: return "Fast flicker in the edge shading. Needs some vignette.";
        case C::beam: return "A slow, broad band of light moving across the picture.";
        case C::beamSpeed: return "How fast the beam moves.";
        case C::chromaBleed: return "Softens colour while keeping detail sharp.";
        case C::chromaDelay: return "Shifts colour against brightness, like tape timing errors.";
        case C::tracking: return "Small sideways jitter in the lines.";
        case C::vhsScan: return "A moving disturbance near the bottom of the picture.";
        case C::noise: return "Animated grain and speckles, like a worn tape.";
        case C::detunedNoise: return "Moving TV static.";
        case C::ghostOffset: return "Moves the ghost copy left or right.";
        case C::ghostIntensity: return "Strength of the ghost image.";
        case C::sharpness: return "Left blurs the picture, right sharpens it.";
    }
    return "";
}

// Lists the only controls that can differ in dark appearance, with their dark starting values. A
// control not listed here shares one value between light and dark, even when set with the dark
// flag.
const std::map<RetroControl, double>& RetroSettings::darkDefaults() {
    static const std::map<RetroControl, double> table = {
        {C::scanlines, 0.65}, {C::curvature, 0.1}, {C::vignette, 0.8}, {C::glow, 0.25}, {C::sharpness, 0}};
    return table;
}

// The flags and tint above the presetValues check are set in both modes, so a loaded file that
// lacks originalColours or tint keeps the filter's own. With presetValues false the value maps
// stay empty and every control reads its default.
RetroSettings::RetroSettings(RetroFilter f, bool presetValues) : filter(f) {
    automaticReflections = f == RetroFilter::monochromeTV || f == RetroFilter::vhs;
    showFrame = !(f == RetroFilter::custom || f == RetroFilter::arcadeLandscape);
    originalColours = !(f == RetroFilter::greenTerminal || f == RetroFilter::amberTerminal || f == RetroFilter::monochromeTV);
    if (f == RetroFilter::greenTerminal) tint = wheelPosition(0.3711111111111111, 0.75);
    if (f == RetroFilter::amberTerminal) tint = wheelPosition(0.09829059829059832, 0.78);
    if (!presetValues) return;

    // Uses the two-argument setValue() on purpose: the three-argument one would switch
    // automaticReflections off as soon as a preset sets reflections.
    auto set = [this](std::initializer_list<std::pair<RetroControl, double>> list) {
        for (auto [control, v] : list) setValue(v, control);
    };
    auto setDark = [this](std::initializer_list<std::pair<RetroControl, double>> list) {
        for (auto [control, v] : list) setValue(v, control, true);
    };
    switch (f) {
        case RetroFilter::off: set({{C::glow, 0.06}}); break;
        case RetroFilter::custom: break;
        case RetroFilter::greenTerminal:
        case RetroFilter::amberTerminal:
            set({{C::persistence, 0.05}, {C::contrast, 0.27}, {C::curvature, 0.15}, {C::reflections, 0.02}, {C::glow, 0.35},
                 {C::scanlines, 0.25}, {C::mask, 0.04842255806010929}, {C::vignette, 0.6}, {C::vignetteFlicker, 0.5},
                 {C::beam, 0.14786116803278687}, {C::tracking, 0.06141137295081967}, {C::noise, 0.02890198087431694},
                 {C::ghostOffset, 0.04331727415416815}, {C::ghostIntensity, 0.05312926912568306}, {C::sharpness, 9}});
            // Dark values are kept apart from the light ones just set. Without this, dark
            // scanlines would read 0.65 from darkDefaults() instead of 0.25.
            setDark({{C::sharpness, 9}, {C::curvature, 0.15}, {C::scanlines, 0.25}});
            scanlineMultiplier = 4;
            arcadeAutoGrid = false;
            break;
        case RetroFilter::colourCRT:
            set({{C::reflections, 0.02}, {C::glow, 0.10973787568306011}, {C::scanlines, 0.35}, {C::mask, 0.04842255806010929},
                 {C::vignette, 0.4139053961748634}, {C::beam, 0.14786116803278687}, {C::tracking, 0.06141137295081967},
                 {C::noise, 0.02890198087431694}, {C::ghostOffset, 0.04331727415416815},
                 {C::ghostIntensity, 0.05312926912568306}, {C::sharpness, 9}});
            // Curvature, vignette and glow are not given here, so in dark appearance they come
            // from darkDefaults() and not from the light preset above.
            setDark({{C::sharpness, 9}, {C::scanlines, 0.35}});
            scanlineMultiplier = 2;
            arcadeAutoGrid = false;
            break;
        case RetroFilter::monochromeTV:
        case RetroFilter::vhs:
            set({{C::persistence, 0.02379773054755043}, {C::contrast, 0.11}, {C::saturation, 0.2836106597584157},
                 {C::curvature, 0.15}, {C::reflections, 0.4}, {C::glow, 0.5}, {C::scanlines, 0.27645443083573484},
                 {C::mask, 0.19123739193083575}, {C::vignette, 1}, {C::vignetteFlicker, 0.2561239193083574},
                 {C::beam, 0.09172370317002881}, {C::beamSpeed, 0.3014240363832853}, {C::chromaBleed, 0.35},
                 {C::chromaDelay, 0.20940891532282782}, {C::tracking, 0.11146884005763688},
                 {C::vhsScan, 0.26610383104203084}, {C::noise, 0.028998559077809797}, {C::sharpness, -2.381507143295113}});
            scanlineMultiplier = 4;
            grilleMultiplier = 3;
            arcadeAutoGrid = false;
            arcadeAutoGrille = false;
            automaticReflections = true;
            apertureStyle = false;
            showFrame = true;
            // The two filters share all preset numbers; this flag is where their presets part.
            originalColours = f == RetroFilter::vhs;
            tint = {};
            break;
        case RetroFilter::arcadePortrait:
        case RetroFilter::arcadeLandscape:
            set({{C::contrast, 0}, {C::curvature, 0.15}, {C::reflections, 0.3}, {C::glow, 0.5}, {C::scanlines, 0.8},
                 {C::mask, 0.3}, {C::sharpness, 0}, {C::brightness, 0}, {C::saturation, 0}});
            // The zeros in the list above matter where the arcade default is not 0: contrast 0 is
            // stored over 0.1 and sharpness 0 over 3. Vignette is not listed and stays at its
            // default of 0.2.
            showFrame = true;
            arcadeOrientationReflections = true;
            arcadeAutoGrid = false;
            arcadeAutoGrille = false;
            scanlineMultiplier = 2;
            grilleMultiplier = 3;
            break;
    }
}

// Depends on the filter, so the same sparse map reads differently after the filter changes. Values
// equal to the default are not saved, so editing a number here also changes existing saved
// settings that lack that entry.
double RetroSettings::defaultValue(RetroControl control) const {
    if (isArcadeFilter(filter)) {
        switch (control) {
            case C::contrast: return 0.1;
            case C::curvature: return 0.1;
            case C::reflections: return 0.2;
            case C::scanlines: return 0.25;
            case C::mask: return 0.2;
            case C::vignette: return 0.2;
            case C::beamSpeed: return 0.05;
            case C::sharpness: return 3;
            default: return 0;
        }
    }
    if (filter == RetroFilter::custom) return control == C::beamSpeed ? 0.18 : 0;
    switch (control) {
        case C::keyClackVolume: return isTerminalFilter(filter) ? 0.5 : 0;
        case C::curvature: return filter == RetroFilter::monochromeTV ? 0.28 : filter == RetroFilter::vhs ? 0.12 : 0.1;
        case C::glow: return filter == RetroFilter::greenTerminal ? 0.22 : filter == RetroFilter::amberTerminal ? 0.16 : 0.12;
        case C::scanlines: return filter == RetroFilter::colourCRT ? 0.24 : 0.18;
        case C::mask: return filter == RetroFilter::colourCRT ? 0.16 : 0;
        case C::vignette: return filter == RetroFilter::monochromeTV ? 0.3 : 0.18;
        case C::beamSpeed: return 0.18;
        case C::chromaBleed: return filter == RetroFilter::vhs ? 0.35 : 0;
        case C::chromaDelay: return filter == RetroFilter::vhs ? 0.12 : 0;
        case C::ghostOffset: return 0.15;
        default: return 0;
    }
}

double RetroSettings::value(RetroControl control) const {
    // A stored volume is hidden, not erased, outside the terminal filters.
    if (control == C::keyClackVolume && !isTerminalFilter(filter)) return 0;
    auto it = values.find(std::string(toString(control)));
    return it != values.end() ? it->second : defaultValue(control);
}

// A NaN or infinite input counts as the default and so removes any earlier entry. Glow 1.4 is
// stored as 1.
void RetroSettings::setValue(double v, RetroControl control) {
    double stored = defaultValue(control);
    if (std::isfinite(v)) {
        auto r = range(control);
        stored = std::clamp(v, r.lower, r.upper);
    }
    std::string key(toString(control));
    // Exact comparison is enough, since both sides come from the same literal when the default is
    // meant. For vhs, setting vignette to 0.18 erases the entry.
    if (stored == defaultValue(control)) values.erase(key);
    else values[key] = stored;
}

void RetroSettings::setValue(double v, RetroControl control, bool darkAppearance) {
    // Setting reflections this way counts as a manual choice and ends both automatic modes, in
    // either appearance; otherwise effective() would overwrite the number.
    if (control == C::reflections) {
        automaticReflections = false;
        arcadeOrientationReflections = false;
    }
    // The dark entry is compared with the dark default, not with defaultValue(). The light value
    // stays untouched, and a non-finite number returns the control to its dark default.
    auto dark = darkDefaults().find(control);
    if (darkAppearance && isTerminalFilter(filter) && dark != darkDefaults().end()) {
        double stored = dark->second;
        if (std::isfinite(v)) {
            auto r = range(control);
            stored = std::clamp(v, r.lower, r.upper);
        }
        std::string key(toString(control));
        if (stored == dark->second) darkValues.erase(key);
        else darkValues[key] = stored;
        return;
    }
    setValue(v, control);
}

void RetroSettings::freezeMotion() {
    for (RetroControl control : {C::flicker, C::persistence, C::vignetteFlicker, C::beam, C::tracking, C::vhsScan, C::noise,
                                 C::detunedNoise}) {
        std::string key(toString(control));
        // A missing entry would read back as the default, so a nonzero default needs an explicit
        // 0, while for a zero default erasing is enough.
        if (defaultValue(control) != 0) values[key] = 0;
        else values.erase(key);
    }
}

// Works on a copy, so the user's stored light and dark values are not changed by drawing.
RetroSettings RetroSettings::effective(bool darkAppearance, SunsetReflections& reflections) const {
    RetroSettings copy = *this;
    if (darkAppearance && isTerminalFilter(filter)) {
        for (const auto& [control, darkDefault] : darkDefaults()) {
            const std::string key(toString(control));
            auto stored = darkValues.find(key);
            // Without a stored dark value the dark default wins, never the light value. For
            // greenTerminal, dark glow becomes 0.25 even if the light glow was set to 0.9.
            double v = stored != darkValues.end() ? stored->second : darkDefault;
            if (std::isfinite(v)) {
                auto r = range(control);
                v = std::clamp(v, r.lower, r.upper);
            } else {
                v = defaultValue(control);
            }
            // The erase is needed because the copy still carries the light entry. For colourCRT,
            // dark curvature 0.1 equals the ordinary default, so a light curvature of 0.3 must be
            // removed for 0.1 to show.
            if (v == defaultValue(control)) copy.values.erase(key);
            else copy.values[key] = v;
        }
    }
    // The two-argument setValue() leaves automaticReflections set in the copy.
    if (automaticReflections && (filter == RetroFilter::monochromeTV || filter == RetroFilter::vhs))
        copy.setValue(reflections.automaticAmount(), C::reflections);
    return copy;
}

// Reads through value(), which ignores darkValues. Vignette is the one control tested here that
// can differ in dark appearance, so the answer for dark must come from the copy effective()
// returns. vignetteFlicker counts only with a vignette above 0.
bool RetroSettings::isAnimated() const {
    if (filter == RetroFilter::off) return false;
    return value(C::flicker) > 0 || value(C::beam) > 0 || (value(C::vignette) > 0 && value(C::vignetteFlicker) > 0) ||
           value(C::tracking) > 0 || value(C::vhsScan) > 0 || value(C::noise) > 0 || value(C::detunedNoise) > 0;
}

plist::Dictionary RetroSettings::propertyList() const {
    plist::Dictionary valueDict, darkDict;
    for (const auto& [k, v] : values) valueDict[k] = v;
    for (const auto& [k, v] : darkValues) darkDict[k] = v;
    plist::Dictionary d;
    // Must move together with the newest version accepted by fromPropertyList(), or the program
    // would refuse its own files.
    d["version"] = 7;
    d["filter"] = std::string(toString(filter));
    d["arcadeAutoGrid"] = arcadeAutoGrid;
    d["arcadeAutoGrille"] = arcadeAutoGrille;
    d["automaticReflections"] = automaticReflections;
    d["arcadeOrientationReflections"] = arcadeOrientationReflections;
    d["scanlineScale"] = scanlineMultiplier;
    d["grilleScale"] = grilleMultiplier;
    d["showFrame"] = showFrame;
    // "default" is not a filter name, so it loads back as no frame style.
    d["frameStyle"] = frameStyle ? std::string(toString(*frameStyle)) : std::string("default");
    d["customFrameID"] = customFrameID.value_or(std::string());
    d["arcadeFrameArtwork"] = arcadeFrameArtwork ? std::string(toString(*arcadeFrameArtwork)) : std::string();
    d["apertureStyle"] = apertureStyle;
    d["values"] = std::move(valueDict);
    d["darkValues"] = std::move(darkDict);
    d["originalColours"] = originalColours;
    d["tint"] = plist::Array{tint.x, tint.y};
    return d;
}

RetroSettings RetroSettings::fromPropertyList(const plist::Dictionary* dictionary) {
    if (!dictionary) return RetroSettings();
    const plist::Dictionary& d = *dictionary;
    const std::string* filterName = string(d, "filter");
    std::optional<RetroFilter> filter;
    // The name "vector" is still accepted and loads as custom.
    if (filterName) filter = *filterName == "vector" ? std::optional(RetroFilter::custom) : retroFilterFromString(*filterName);
    std::optional<std::int64_t> version = wholeNumber(plist::find(d, "version"));
    // An unknown filter or a newer format gives plain defaults, not a partial load. A missing
    // version is accepted and treated as the oldest, so every upgrade below runs.
    if (!filter || (version && *version > 7)) return RetroSettings();

    // The preset must stay out: values at their default are not in the file, so a colourCRT saved
    // with scanlines at 0.24 would otherwise come back with the preset's 0.35.
    RetroSettings s(*filter, false);
    s.arcadeAutoGrid = boolean(d, "arcadeAutoGrid").value_or(true);
    s.arcadeAutoGrille = boolean(d, "arcadeAutoGrille").value_or(true);
    s.scanlineMultiplier = multiplier(wholeNumber(plist::find(d, "scanlineScale")));
    auto grille = wholeNumber(plist::find(d, "grilleScale"));
    // Without a grilleScale the grille follows the scanlines: scanlineScale 4 alone gives 4 for
    // both. A whole number that is present but not 3 or 4 gives 2.
    s.grilleMultiplier = grille ? multiplier(grille) : s.scanlineMultiplier;
    s.automaticReflections =
        boolean(d, "automaticReflections").value_or(*filter == RetroFilter::monochromeTV || *filter == RetroFilter::vhs);
    s.arcadeOrientationReflections = boolean(d, "arcadeOrientationReflections").value_or(false);
    s.apertureStyle = boolean(d, "apertureStyle").value_or(false);
    s.showFrame = boolean(d, "showFrame").value_or(true);
    if (const std::string* style = string(d, "frameStyle")) s.frameStyle = retroFilterFromString(*style);
    if (const std::string* artwork = string(d, "arcadeFrameArtwork")) s.arcadeFrameArtwork = arcadeFrameArtworkFromString(*artwork);
    // Text that does not parse as a UUID is ignored; otherwise the text is kept as it was written.
    if (const std::string* id = string(d, "customFrameID"); id && platform::Uuid::parse(*id)) s.customFrameID = *id;

    std::map<std::string, double> stored = numberDictionary(d, "values");
    // Walks the known controls, so unknown keys in the file are dropped. The two-argument
    // setValue() keeps the reflection flags loaded above.
    for (int i = 0; i < kRetroControlCount; ++i) {
        auto control = static_cast<RetroControl>(i);
        auto it = stored.find(std::string(toString(control)));
        if (it != stored.end()) s.setValue(it->second, control);
    }
    // Dark values are read only from version 5 on; older files use darkDefaults().
    if (isTerminalFilter(*filter) && version && *version >= 5) {
        std::map<std::string, double> dark = numberDictionary(d, "darkValues");
        for (const auto& [control, unused] : darkDefaults()) {
            auto it = dark.find(std::string(toString(control)));
            if (it == dark.end()) continue;
            double v = it->second;
            // Versions 5 and 6 halve a stored dark glow, so 0.6 becomes 0.3. With no stored glow
            // the loop has already moved on, and the dark default is not halved.
            if (control == C::glow && *version < 7) v *= 0.5;
            s.setValue(v, control, true);
        }
    }
    if (!version || *version < 2) {
        // For an arcade filter this stores an explicit 0 over the default mask of 0.2.
        if (*filter != RetroFilter::colourCRT) s.setValue(0, C::mask);
        if (*filter != RetroFilter::vhs)
            for (RetroControl control : {C::chromaBleed, C::chromaDelay, C::tracking, C::vhsScan, C::noise}) s.setValue(0, control);
    }
    if (!version || *version < 3) {
        // Only a Boolean true keeps the motion; a missing or mistyped entry freezes it.
        if (boolean(d, "motion") != std::optional(true)) s.freezeMotion();
        if (boolean(d, "ghosting") == std::optional(true)) {
            auto it = stored.find("ghostIntensity");
            // Looks in the raw file entries because value() would report the default of 0 for a
            // missing one and hide the need for 0.25.
            s.setValue(it != stored.end() ? it->second : 0.25, C::ghostIntensity);
        } else {
            s.setValue(0, C::ghostIntensity);
        }
    }
    // Has to follow the loading of the values. It halves a default as well: a version 6 vhs file
    // without glow goes from 0.12 to a stored 0.06.
    if (!version || *version < 7) s.setValue(s.value(C::glow) * 0.5, C::glow);

    s.originalColours = boolean(d, "originalColours").value_or(s.originalColours);
    if (const plist::Value* t = plist::find(d, "tint")) {
        const plist::Array* a = t->asArray();
        if (a && a->size() == 2 && (*a)[0].asNumber() && (*a)[1].asNumber()) {
            double x = finite(*(*a)[0].asNumber()), y = finite(*(*a)[1].asNumber());
            // Scales a point outside the unit circle back to its edge and leaves others alone: (3,
            // 4) has length 5 and becomes (0.6, 0.8), while (0.3, 0.4) is divided by 1.
            double divisor = std::max(std::sqrt(x * x + y * y), 1.0);
            s.tint = {x / divisor, y / divisor};
        }
    }
    return s;
}

}  // namespace vistrel
