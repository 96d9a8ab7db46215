/*
 * Reads, edits, evaluates and writes the colour settings of a display. A wheel's effective
 * position is built from three parts that add up in the offset plane: its stored base position,
 * its own detail offset and its share of the group shift. The setters work backwards from a wanted
 * position to the part they change, so they rely on the same sums as effectiveWheelPositions.
 * Reading from a property list replaces unusable parts with neutral values and applies the limits,
 * while writing stores the fields as they are and adds the effective wheel positions.
 */
#include "Vistrel/colour/ColourModel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "Vistrel/colour/CurvePoints.h"
#include "platform/core/Uuid.h"

namespace vistrel {
namespace plist = platform::plist;

namespace {

ColourCoordinate finitePoint(double x, double y) { return {finite(x), finite(y)}; }
double length(double x, double y) { return std::sqrt(x * x + y * y); }

// The numbers of an array; none when the value is not an array of numbers.
std::optional<std::vector<double>> numbers(const plist::Value* value) {
    const plist::Array* array = value ? value->asArray() : nullptr;
    if (!array) return std::nullopt;
    std::vector<double> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
        // Booleans are refused before asNumber is asked, so a stored true makes the whole array
        // unusable instead of passing as a number.
        if (element.is(plist::Value::Type::Boolean)) return std::nullopt;
        auto n = element.asNumber();
        if (!n) return std::nullopt;
        out.push_back(*n);
    }
    return out;
}

// The number arrays of an array; none when any element is not an array of numbers.
std::optional<std::vector<std::vector<double>>> numberArrays(const plist::Value* value) {
    const plist::Array* array = value ? value->asArray() : nullptr;
    if (!array) return std::nullopt;
    std::vector<std::vector<double>> out;
    for (const auto& element : *array) {
        auto n = numbers(&element);
        if (!n) return std::nullopt;
        out.push_back(std::move(*n));
    }
    return out;
}

std::optional<double> number(const plist::Value* value) {
    if (!value || value->is(plist::Value::Type::Boolean)) return std::nullopt;
    return value->asNumber();
}

// Short arrays read as if padded with zeros, so a point stored with only its x gets y = 0.
double element(const std::vector<double>& a, std::size_t i) { return i < a.size() ? finite(a[i]) : 0.0; }

float slider(const plist::Dictionary& d, const char* key) {
    double v = finite(number(plist::find(d, key)).value_or(0));
    return static_cast<float>(std::clamp(v, -1.0, 1.0));
}

plist::Array pointList(double x, double y) { return plist::Array{x, y}; }

// Returns the components unchanged. Out-of-range values are refused, not clamped, so a damaged
// colour is dropped rather than altered.
std::optional<std::vector<double>> unitColour(const plist::Value* value) {
    auto n = numbers(value);
    if (!n || n->size() != 3) return std::nullopt;
    for (double c : *n)
        if (!std::isfinite(c) || c < 0 || c > 1) return std::nullopt;
    return n;
}

// Scales for the saturation indices 0 to 8; saturationScale interpolates between neighbours.
constexpr std::array<float, 9> kSaturationSteps = {1.0f, 1.08f, 1.16f, 1.25f, 1.36f, 1.5f, 1.66f, 1.84f, 2.05f};

}  // namespace

std::optional<WheelTone> wheelToneFromRaw(int raw) {
    // The cast would accept any integer, so the range is checked first; the enumerators run from 0
    // without gaps.
    if (raw < 0 || raw >= kWheelCount) return std::nullopt;
    return static_cast<WheelTone>(raw);
}

std::optional<SelectiveBand> selectiveBandFromRaw(int raw) {
    if (raw < 0 || raw >= kBandCount) return std::nullopt;
    return static_cast<SelectiveBand>(raw);
}

SelectiveAdjustment SelectiveAdjustment::fromPropertyList(const plist::Array& values) {
    auto at = [&](std::size_t i) -> double {
        // A short list is valid: the parts it lacks become 0, as do elements that are not numbers.
        if (i >= values.size()) return 0;
        return finite(number(&values[i]).value_or(0));
    };
    return {std::clamp(at(0), -4.0, 4.0), std::clamp(at(1), -1.0, 1.0), std::clamp(at(2), -1.0, 1.0)};
}

plist::Array SelectiveAdjustment::propertyList() const { return plist::Array{hue, saturation, brightness}; }

std::optional<CustomSelectiveColour> CustomSelectiveColour::fromPropertyList(const plist::Dictionary& d) {
    const plist::Value* idValue = plist::find(d, "id");
    const std::string* id = idValue ? idValue->asString() : nullptr;
    if (!id || !platform::Uuid::parse(*id)) return std::nullopt;
    const plist::Value* numberValue = plist::find(d, "number");
    // The qualifier is needed because the member named number hides the free function in this
    // scope.
    auto n = vistrel::number(numberValue);
    // Whole numbers only, so 2.5 is refused. The range is checked while the value is still a
    // double, which keeps the later cast to int well defined.
    if (!n || !std::isfinite(*n) || *n != std::floor(*n) || !(*n > 0 && *n < 100000)) return std::nullopt;
    auto rgb = unitColour(plist::find(d, "rgb"));
    if (!rgb) return std::nullopt;
    auto source = unitColour(plist::find(d, "sourceRGB"));
    if (!source) return std::nullopt;
    CustomSelectiveColour colour;
    colour.id = *id;
    colour.number = static_cast<int>(*n);
    colour.rgb = *rgb;
    colour.sourceRGB = *source;
    const plist::Value* adjustment = plist::find(d, "adjustment");
    // The adjustment is optional: if it is absent or holds anything but numbers, the colour is
    // kept with a neutral adjustment.
    if (adjustment && numbers(adjustment)) colour.adjustment = SelectiveAdjustment::fromPropertyList(*adjustment->asArray());
    return colour;
}

plist::Dictionary CustomSelectiveColour::propertyList() const {
    plist::Array r(rgb.begin(), rgb.end()), s(sourceRGB.begin(), sourceRGB.end());
    return plist::Dictionary{{"id", id}, {"number", number}, {"rgb", r}, {"sourceRGB", s}, {"adjustment", adjustment.propertyList()}};
}

// Only the curve needs setting here; the member initialisers already make the rest neutral.
DisplayAdjustment::DisplayAdjustment() : curvePoints(defaultCurvePoints()) {}

// The vectors are public and may have been shortened, so an index beyond the end reads as the
// centre instead of failing.
ColourOffset DisplayAdjustment::wheel(int i) const {
    return i >= 0 && i < static_cast<int>(colourWheels.size()) ? colourWheels[i] : ColourOffset{};
}

ColourCoordinate DisplayAdjustment::detail(int i) const {
    return i >= 0 && i < static_cast<int>(colourDetailOffsets.size()) ? colourDetailOffsets[i] : ColourCoordinate{};
}

float DisplayAdjustment::saturationScale() const {
    double i = std::isfinite(saturationIndex) ? saturationIndex : 0.0;
    i = std::clamp(i, -8.0, 8.0);
    // Negative indices fall in a straight line to 0: -4 gives 0.5 and -8 removes saturation
    // entirely.
    if (i < 0) return static_cast<float>(1.0 + i / 8.0);
    float fi = static_cast<float>(i);
    int k = static_cast<int>(std::floor(fi));
    float low = kSaturationSteps[k];
    // At index 8 there is no next step, so high equals low. Index 2.5 lies halfway between 1.16
    // and 1.25 and gives 1.205.
    float high = kSaturationSteps[std::min(k + 1, 8)];
    return low + (high - low) * (fi - static_cast<float>(k));
}

std::vector<float> DisplayAdjustment::effectiveCurvePoints() const {
    if (curvePoints.empty()) return {};
    float b = gammaBrightness, c = gammaContrast;
    // With both sliders at 0 the points are returned untouched, without the clamping and NaN
    // replacement applied below.
    if (b == 0 && c == 0) return curvePoints;
    float first = curvePoints.front(), last = curvePoints.back();
    std::vector<float> out;
    out.reserve(curvePoints.size());
    float f = 0.45f * b;
    for (float v : curvePoints) {
        v = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
        if (c > 0) {
            // Only values strictly between the end points are bent, so both ends stay fixed and
            // the division and the power get valid input. On a curve from 0 to 1, contrast 1
            // squares the value: 0.5 becomes 0.25.
            if (first < last && first < v && v < last) {
                v = first + (last - first) * std::pow((v - first) / (last - first), std::exp2(c));
            }
        } else if (c < 0) {
            // Negative contrast flattens the curve around 0.5. At -1 the slope is 0.25, so 0
            // becomes 0.375 and 1 becomes 0.625.
            v = (0.75f * c + 1.0f) * (v - 0.5f) + 0.5f;
        }
        // Brightness comes after contrast. A positive f lifts values towards 1 and leaves 1 in
        // place; a negative f scales them towards 0. At full brightness 0 becomes 0.45, at the
        // lowest 1 becomes 0.55.
        if (f >= 0) v = f + v * (1.0f - f);
        else v = v * (1.0f + f);
        out.push_back(v);
    }
    return out;
}

ColourCoordinate DisplayAdjustment::toneOffset(int i) const {
    ColourCoordinate base = wheelOffset(wheel(i));
    ColourCoordinate d = detail(i);
    return finitePoint(base.x + d.x, base.y + d.y);
}

// Dark, mid and light take the whole shift, white takes none and grey a reduced part, so wheels 3
// and 4 must not be treated alike.
ColourCoordinate DisplayAdjustment::groupShiftShare(int i) const {
    if (i >= 0 && i <= 2) return colourGroupShift;
    if (i != 4) return {};
    double s = length(colourGroupShift.x, colourGroupShift.y);
    if (s == 0 || !std::isfinite(s)) return {};
    // Disc radius is the square root of tanh of the offset length, so a quarter of the tanh puts
    // the grey share at half the disc radius of the full shift. A shift of length 1 gives grey
    // about 0.193.
    double target = std::atanh(std::tanh(s) * 0.25);
    return finitePoint(colourGroupShift.x / s * target, colourGroupShift.y / s * target);
}

// Weighted sum of the tones' own offsets, with grey counting a quarter and white left out. The
// group shift is not part of it, which lets setColourGroupShift solve for a new shift regardless
// of the old one.
ColourCoordinate DisplayAdjustment::combinedToneOffset() const {
    ColourCoordinate t0 = toneOffset(0), t1 = toneOffset(1), t2 = toneOffset(2), t4 = toneOffset(4);
    ColourCoordinate a = finitePoint(t0.x + t1.x, t0.y + t1.y);
    ColourCoordinate b = finitePoint(a.x + t2.x, a.y + t2.y);
    ColourCoordinate g = finitePoint(0.25 * t4.x, 0.25 * t4.y);
    return finitePoint(b.x + g.x, b.y + g.y);
}

std::vector<ColourOffset> DisplayAdjustment::effectiveWheelPositions() const {
    std::vector<ColourOffset> out(kWheelCount);
    for (int i = 0; i < kWheelCount; ++i) {
        ColourCoordinate share = groupShiftShare(i);
        ColourCoordinate d = detail(i);
        double dx = finite(d.x + share.x);
        double dy = d.y + share.y;
        // Without any offset the stored position is returned as it is. A trip through the plane
        // would add rounding errors and pull points on the rim slightly inwards.
        if (dx == 0 && (dy == 0 || !std::isfinite(dy))) {
            out[i] = wheel(i);
            continue;
        }
        dy = finite(dy);
        ColourCoordinate base = wheelOffset(wheel(i));
        out[i] = wheelPosition(ColourCoordinate{finite(dx + base.x), finite(dy + base.y)});
    }
    return out;
}

void DisplayAdjustment::setWheelPosition(int tone, double x, double y) {
    if (tone < 0 || tone > 4) return;
    ColourOffset current = effectiveWheelPositions()[tone];
    // Setting a wheel to where it already appears changes nothing, so rounding noise does not
    // build up in the detail offset.
    if (length(current.x - x, current.y - y) <= 1e-12) return;
    // Both vectors are indexed by tone below and may be shorter than the wheel count.
    if (colourWheels.size() < kWheelCount) colourWheels.resize(kWheelCount);
    if (colourDetailOffsets.size() < kWheelCount) colourDetailOffsets.resize(kWheelCount);
    // White has no group share, so its position can be stored directly; clearing the detail offset
    // makes the effective position exactly this point.
    if (tone == 3) {
        colourWheels[3] = {x, y};
        colourDetailOffsets[3] = {};
        return;
    }
    ColourCoordinate target = wheelOffset(ColourOffset{x, y});
    ColourCoordinate share = groupShiftShare(tone);
    ColourCoordinate base = wheelOffset(colourWheels[tone]);
    // Solves target = base + share + detail for the detail. The base wheel and the group shift
    // stay as they are, so the other wheels do not move.
    ColourCoordinate d{finite(finite(target.x - share.x) - base.x), finite(finite(target.y - share.y) - base.y)};
    // A remainder this small is rounding noise; as an exact zero it lets effectiveWheelPositions
    // take its shortcut when there is no share either.
    if (length(d.x, d.y) < 1e-11) d = {};
    colourDetailOffsets[tone] = d;
}

void DisplayAdjustment::setColourGroupShift(double x, double y) {
    ColourCoordinate p = wheelOffset(ColourOffset{x, y});
    ColourCoordinate combined = combinedToneOffset();
    // 3.25 is the sum of the tone weights 1 + 1 + 1 + 0.25. The new shift has to supply what the
    // tones' own offsets lack for their weighted mean to land on p.
    ColourCoordinate target = finitePoint(finite(3.25 * p.x) - combined.x, finite(3.25 * p.y) - combined.y);
    double D = length(target.x, target.y);
    // The tones already average to the wanted point, so no shift is needed; a NaN length ends here
    // too.
    if (!(D > 1e-11)) {
        colourGroupShift = {};
        return;
    }
    // Bisection for the shift length s at which three full shares and a quarter of the grey share
    // add up to D. The sum rises with s and reaches at least D at D / 3, so the root is bracketed.
    // For D = 3 it lies near 0.984, and 56 halvings narrow the bracket to about the precision of a
    // double.
    double low = 0, high = D / 3;
    for (int step = 0; step < 56; ++step) {
        double mid = (low + high) / 2;
        if (3 * mid + 0.25 * std::atanh(std::tanh(mid) * 0.25) < D) low = mid;
        else high = mid;
    }
    double s = (low + high) / 2;
    colourGroupShift = finitePoint(target.x * s / D, target.y * s / D);
}

bool DisplayAdjustment::hasColourShifts() const {
    for (const auto& colour : customColours)
        if (!colour.adjustment.isZero()) return true;
    // Effective positions are tested, so a group shift counts even when every stored wheel is
    // centred.
    for (const auto& p : effectiveWheelPositions())
        if (p.x != 0 || p.y != 0) return true;
    for (const auto& band : selectiveColours)
        if (!band.isZero()) return true;
    return false;
}

bool DisplayAdjustment::needsCapture() const {
    if (hasColourShifts() || saturationIndex != 0) return true;
    // With a retro filter on, temperature and tint decide and the curve is ignored; with it off,
    // the curve decides and those two are ignored.
    if (retro.filter != RetroFilter::off) return temperature != 0 || tint != 0;
    // Normalising first lets a nine-point identity curve, i/8, compare equal to the twelve-point
    // default.
    return normalizedCurvePoints(curvePoints) != defaultCurvePoints();
}

// Wheels are written twice: colourWheels holds the effective positions and colourBaseWheels the
// stored ones, from which fromPropertyList rebuilds the state.
plist::Dictionary DisplayAdjustment::propertyList() const {
    plist::Array custom, bands, effective, base, details, curve;
    for (const auto& c : customColours) custom.emplace_back(c.propertyList());
    for (const auto& b : selectiveColours) bands.emplace_back(b.propertyList());
    for (const auto& p : effectiveWheelPositions()) effective.emplace_back(pointList(p.x, p.y));
    for (const auto& p : colourWheels) base.emplace_back(pointList(p.x, p.y));
    for (const auto& p : colourDetailOffsets) details.emplace_back(pointList(p.x, p.y));
    for (float v : curvePoints) curve.emplace_back(static_cast<double>(v));
    return plist::Dictionary{
        {"customColours", custom},
        {"selectiveColours", bands},
        {"colourWheels", effective},
        {"colourBaseWheels", base},
        {"colourGroupShift", pointList(colourGroupShift.x, colourGroupShift.y)},
        {"colourDetailOffsets", details},
        {"saturationIndex", saturationIndex},
        {"curvePoints", curve},
        {"temperature", static_cast<double>(temperature)},
        {"tint", static_cast<double>(tint)},
        {"gammaBrightness", static_cast<double>(gammaBrightness)},
        {"gammaContrast", static_cast<double>(gammaContrast)},
        {"retro", retro.propertyList()},
    };
}

DisplayAdjustment DisplayAdjustment::fromPropertyList(const plist::Dictionary& d) {
    DisplayAdjustment a;
    auto wheels = numberArrays(plist::find(d, "colourBaseWheels"));
    // Only a fallback. Effective positions already contain detail offsets and group shift, so
    // preferring them would count both twice when those are read below.
    if (!wheels) wheels = numberArrays(plist::find(d, "colourWheels"));
    if (wheels) {
        for (int i = 0; i < kWheelCount && i < static_cast<int>(wheels->size()); ++i) {
            double x = element((*wheels)[i], 0), y = element((*wheels)[i], 1);
            // Points inside the disc keep their value because the divisor is at least 1; others
            // are scaled onto the rim, so (3, 4) becomes (0.6, 0.8).
            double divisor = std::max(length(x, y), 1.0);
            a.colourWheels[i] = {x / divisor, y / divisor};
        }
    }
    if (auto curve = numbers(plist::find(d, "curvePoints"))) {
        std::vector<float> points;
        // Values are limited before normalising because a twelve-point curve passes through
        // normalizedCurvePoints unchanged.
        for (double v : *curve) points.push_back(std::isfinite(v) && v >= 0 ? static_cast<float>(std::min(v, 1.0)) : 0.0f);
        a.curvePoints = normalizedCurvePoints(points);
    }
    if (auto bands = numberArrays(plist::find(d, "selectiveColours"))) {
        for (int i = 0; i < kBandCount && i < static_cast<int>(bands->size()); ++i) {
            plist::Array values((*bands)[i].begin(), (*bands)[i].end());
            a.selectiveColours[i] = SelectiveAdjustment::fromPropertyList(values);
        }
    }
    a.saturationIndex = std::clamp(finite(number(plist::find(d, "saturationIndex")).value_or(0)), -8.0, 8.0);
    const plist::Value* retro = plist::find(d, "retro");
    a.retro = RetroSettings::fromPropertyList(retro ? retro->asDictionary() : nullptr);
    if (const plist::Value* custom = plist::find(d, "customColours"); custom && custom->asArray()) {
        const plist::Array& entries = *custom->asArray();
        // One element that is no dictionary discards the whole list, and the loop below relies on
        // this when it dereferences asDictionary().
        bool allDictionaries = std::all_of(entries.begin(), entries.end(), [](const plist::Value& v) { return v.asDictionary(); });
        if (allDictionaries) {
            std::set<std::string> seen;
            for (const auto& entry : entries) {
                auto colour = CustomSelectiveColour::fromPropertyList(*entry.asDictionary());
                // An invalid entry is skipped on its own, and the first of several entries with
                // the same id wins. Validity is tested first, so a broken entry does not reserve
                // its id.
                if (!colour || !seen.insert(colour->id).second) continue;
                a.customColours.push_back(std::move(*colour));
                // Counts accepted colours only; 16 is also the largest number of pairs
                // acceptsCustom lets through, so the two limits must change together.
                if (a.customColours.size() == 16) break;
            }
        }
    }
    a.temperature = slider(d, "temperature");
    a.tint = slider(d, "tint");
    a.gammaBrightness = slider(d, "gammaBrightness");
    a.gammaContrast = slider(d, "gammaContrast");
    // Shift and detail offsets live in the unbounded plane, so they are only made finite and not
    // scaled into the disc.
    if (auto shift = numbers(plist::find(d, "colourGroupShift"))) a.colourGroupShift = {element(*shift, 0), element(*shift, 1)};
    if (auto details = numberArrays(plist::find(d, "colourDetailOffsets"))) {
        for (int i = 0; i < kWheelCount && i < static_cast<int>(details->size()); ++i)
            a.colourDetailOffsets[i] = {element((*details)[i], 0), element((*details)[i], 1)};
    }
    return a;
}

DisplayAdjustment BoostSettings::adjustmentForDisplayKey(std::string_view key) const {
    // The selected display is answered from adjustment even if the map also holds an entry for its
    // key, so that entry may be out of date.
    if (selectedDisplayKey && *selectedDisplayKey == key) return adjustment;
    auto it = adjustmentsByDisplayKey.find(std::string(key));
    return it != adjustmentsByDisplayKey.end() ? it->second : DisplayAdjustment();
}

}  // namespace vistrel
