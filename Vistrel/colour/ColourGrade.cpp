/*
 * Turns a display adjustment into kernel arguments once, then uses them to grade each image.
 * prepare() does the colour arithmetic and decides which route applies; apply() only follows that
 * choice: the full grade with an optional picked-colour stage, the white balance alone, the clamp
 * alone, or the image unchanged. Kernels are shared by the whole process: the fixed ones are
 * compiled once each, the picked-colour ones are cached by target count under a lock. The order of
 * the prepared vectors must match the parameter order in the kernel sources.
 */
#include "Vistrel/colour/ColourGrade.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace vistrel {
namespace imaging = platform::imaging;
using imaging::Vector;

namespace {

std::mutex& customCacheLock() {
    static std::mutex m;
    return m;
}
// Keyed by target count. The map has no protection of its own, so customCacheLock() must be held
// for every access, reads included.
std::map<int, imaging::ColourKernel>& customCache() {
    static std::map<int, imaging::ColourKernel> cache;
    return cache;
}

// Three components are needed because indices 0 to 2 of both colours are read later without a
// further check.
bool isValidTarget(const CustomSelectiveColour& c) { return c.rgb.size() >= 3 && c.sourceRGB.size() >= 3; }

// A fixed kernel compiled once per process (none when its source does not compile).
const std::optional<imaging::ColourKernel>& fixedKernel(const char* source, std::once_flag& once, std::optional<imaging::ColourKernel>& slot) {
    // Threads arriving during the first compilation wait for it. The slot is written only in here,
    // so it can be read afterwards without a lock. A source that does not compile leaves the slot
    // empty for good, since the flag is then spent and no later call tries again.
    std::call_once(once, [&] {
        registerColourGradeKernels();
        auto compiled = imaging::ColourKernel::make(source);
        if (compiled.ok()) slot = *compiled;
    });
    return slot;
}

// Each of these accessors owns its flag and slot; sharing a flag would let only the first kernel
// compile.
const std::optional<imaging::ColourKernel>& colourGradeKernel() {
    static std::once_flag once;
    static std::optional<imaging::ColourKernel> k;
    return fixedKernel(ColourGrade::colourGradeSource(), once, k);
}
const std::optional<imaging::ColourKernel>& colourBalanceKernel() {
    static std::once_flag once;
    static std::optional<imaging::ColourKernel> k;
    return fixedKernel(ColourGrade::colourBalanceSource(), once, k);
}
const std::optional<imaging::ColourKernel>& nonnegativeKernel() {
    static std::once_flag once;
    static std::optional<imaging::ColourKernel> k;
    return fixedKernel(ColourGrade::nonnegativeSource(), once, k);
}

}  // namespace

const char* ColourGrade::colourGradeSource() {
    // After the two samples come fourteen vectors: five for the tones, eight bands and the global
    // balance. prepare() fills its list in this same order, so a parameter moved here has to move
    // there too.
    return "kernel vec4 colourGrade(__sample pixel, __sample original, vec3 dark, vec3 mid, vec3 light, vec3 balance, vec3 grey,\n"
           "    vec3 redBand, vec3 orangeBand, vec3 yellowBand, vec3 greenBand, vec3 cyanBand, vec3 blueBand,\n"
           "    vec3 purpleBand, vec3 magentaBand, vec3 globalBalance)\n"
           "{ /* bands on the captured hue, tonal and grey tints, whites, global balance */ }\n";
}

const char* ColourGrade::colourBalanceSource() {
    return "kernel vec4 colourBalance(__sample pixel, vec3 globalBalance) { /* encode, scale, decode */ }\n";
}

const char* ColourGrade::nonnegativeSource() {
    return "kernel vec4 nonnegative(__sample pixel) { /* unpremultiply, max(c, 0), premultiply */ }\n";
}

std::string CustomColourGrade::source(int n) {
    std::string s = "kernel vec4 customColours(__sample pixel, __sample original";
    // The parameter list grows with the count, which is why each count needs its own kernel. For n
    // = 2 it adds source0, edit0, source1, edit1, the same pairs that
    // selectiveColourKernelArguments() produces.
    for (int k = 0; k < n; ++k) s += ", vec3 source" + std::to_string(k) + ", vec4 edit" + std::to_string(k);
    s += ")\n{ /* OKLab distance to each source, weighted shifts averaged once the weights exceed 1 */ }\n";
    return s;
}

std::optional<imaging::ColourKernel> CustomColourGrade::kernel(int n) {
    if (n < 1 || n > kMaximumTargets) return std::nullopt;
    registerColourGradeKernels();
    // Held through the compilation too, so two threads asking for the same count cannot both
    // compile it; a request for another count waits meanwhile.
    std::lock_guard<std::mutex> lock(customCacheLock());
    auto it = customCache().find(n);
    if (it != customCache().end()) return it->second;
    auto compiled = imaging::ColourKernel::make(source(n));
    // A failed compilation is not cached, so the next call with this count tries again.
    if (!compiled.ok()) return std::nullopt;
    customCache().emplace(n, *compiled);
    return *compiled;
}

int CustomColourGrade::cachedKernelCount() {
    std::lock_guard<std::mutex> lock(customCacheLock());
    return static_cast<int>(customCache().size());
}

std::vector<Vector> selectiveColourKernelArguments(const std::vector<CustomSelectiveColour>& targets) {
    std::vector<Vector> out;
    for (const auto& t : targets) {
        // Skipping a target drops both of its vectors. The kernel's count must therefore be the
        // number of valid targets, which prepare() ensures by filtering with the same test first.
        if (!isValidTarget(t)) continue;
        out.emplace_back(t.sourceRGB[0], t.sourceRGB[1], t.sourceRGB[2]);
        double h = rgbHue(t.rgb[0], t.rgb[1], t.rgb[2]);
        out.emplace_back(t.adjustment.hue, t.adjustment.saturation, t.adjustment.brightness, h);
    }
    return out;
}

ColourGrade::Prepared ColourGrade::prepare(const DisplayAdjustment& adjustment) {
    Prepared p;
    std::vector<CustomSelectiveColour> targets;
    // The limit applies to the position in the list, not to the number kept: entries from index 16
    // on are not looked at, even when earlier ones are dropped. This keeps the count within what
    // kernel() accepts.
    for (std::size_t i = 0; i < adjustment.customColours.size() && i < CustomColourGrade::kMaximumTargets; ++i) {
        const auto& c = adjustment.customColours[i];
        if (!c.adjustment.isZero() && isValidTarget(c)) targets.push_back(c);
    }
    if (!targets.empty()) {
        p.custom.kernel = CustomColourGrade::kernel(static_cast<int>(targets.size()));
        p.custom.arguments = selectiveColourKernelArguments(targets);
    }

    bool balance = adjustment.temperature != 0 || adjustment.tint != 0;
    auto positions = adjustment.effectiveWheelPositions();
    // This list also acts as a switch: while it is empty, apply() does not reach the picked-colour
    // stage, whatever was prepared for it above.
    if (balance || adjustment.hasColourShifts()) {
        for (const auto& pos : positions) p.arguments.push_back(wheelChromaVector(pos.x, pos.y));
        for (int i = 0; i < kBandCount; ++i) {
            // A list with fewer bands is filled up with default ones, so the vector count, and
            // with it the place of each later argument, stays the same.
            SelectiveAdjustment band = i < static_cast<int>(adjustment.selectiveColours.size()) ? adjustment.selectiveColours[i]
                                                                                               : SelectiveAdjustment{};
            p.arguments.emplace_back(band.hue, band.saturation, band.brightness);
        }
        // Must stay last, because the balance-only route in apply() picks it with back().
        p.arguments.push_back(whiteBalanceGains(adjustment.temperature, adjustment.tint));
    }

    // all_of() is true for an empty list, so absent bands or picked colours count as neutral. With
    // only a temperature set, all three tests hold and the cheaper balance kernel is enough.
    bool wheelsNeutral = std::all_of(positions.begin(), positions.end(), [](const ColourOffset& o) { return o.x == 0 && o.y == 0; });
    bool bandsZero = std::all_of(adjustment.selectiveColours.begin(), adjustment.selectiveColours.end(),
                                 [](const SelectiveAdjustment& s) { return s.isZero(); });
    bool customsZero = std::all_of(adjustment.customColours.begin(), adjustment.customColours.end(),
                                   [](const CustomSelectiveColour& c) { return c.adjustment.isZero(); });
    p.balanceOnly = balance && wheelsNeutral && bandsZero && customsZero;
    p.needsClamp = adjustment.saturationIndex != 0;
    return p;
}

imaging::Image ColourGrade::apply(const imaging::Image& image, const imaging::Image& original, const Prepared& prepared) {
    if (image.isEmpty()) return image;
    imaging::Rect extent = image.extent();
    if (!prepared.arguments.empty() && !prepared.balanceOnly) {
        imaging::Image result = image;
        // The count is checked against the kernel's fourteen vectors before the call. If it
        // differs, or the kernel is absent or yields no image, result is still the input and the
        // next stage carries on from there.
        if (prepared.arguments.size() == 14 && colourGradeKernel()) {
            std::vector<imaging::KernelArgument> args{image, original};
            for (const auto& v : prepared.arguments) args.emplace_back(v);
            if (auto graded = colourGradeKernel()->apply(extent, args)) result = *graded;
        }
        if (prepared.custom.kernel) {
            // Works on the output of the grade, while original is the same image that the first
            // stage received, so its reference colours are not shifted by the grade.
            std::vector<imaging::KernelArgument> args{result, original};
            for (const auto& v : prepared.custom.arguments) args.emplace_back(v);
            if (auto picked = prepared.custom.kernel->apply(result.extent(), args)) result = *picked;
        }
        return result;
    }
    if (!prepared.arguments.empty()) {
        if (colourBalanceKernel())
            if (auto balanced = colourBalanceKernel()->apply(extent, {image, prepared.arguments.back()})) return *balanced;
        return image;
    }
    // Reached only when there are no grade arguments, so the clamp kernel runs by itself and never
    // after one of the routes above.
    if (prepared.needsClamp) {
        if (nonnegativeKernel())
            if (auto clamped = nonnegativeKernel()->apply(extent, {image})) return *clamped;
        return image;
    }
    return image;
}

}  // namespace vistrel
