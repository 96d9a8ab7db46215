// The retro kernels as C++ row functions, registered by the names their
// sources declare. Per pixel they compute what the sources compute, in
// single precision like the shading language.
#include "Vistrel/retro/RetroKernels.h"

#include "Vistrel/retro/RetroRowKernels.h"
#include "platform/gpu/Lanes.h"
#include "platform/imaging/FramePaths.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <mutex>
#include <vector>

namespace vistrel {
namespace {

namespace imaging = platform::imaging;
using imaging::KernelParameter;
using imaging::ParameterType;
using imaging::PixelSpan;
using V3 = std::array<float, 3>;

// The small helpers below are inlined: the row loops call them per pixel.
// The sRGB curve's power parts over 0...1 as tables, interpolated linearly:
// decoding over the code value, encoding over the fourth root of the linear
// value (where the curve is smooth), both within 3e-7 of the powers.
// Values above 1 take the powers themselves.
constexpr int kCurveSteps = 4096;
// One entry more than there are steps, so that the last interval also has a right-hand neighbour
// to interpolate towards.
struct CurveTables {
    float decode[kCurveSteps + 1];
    float encode[kCurveSteps + 1];
};
const CurveTables& curveTables() {
    // Filled on the first call. The entries follow the power formula right down to 0, where it
    // leaves the sRGB curve (decode[0] is about 0.0008, encode[0] is -0.055); encode1 and decode1
    // branch to the linear part before they would read that far down.
    static const CurveTables tables = [] {
        CurveTables t;
        for (int i = 0; i <= kCurveSteps; ++i) {
            const double v = double(i) / kCurveSteps;
            t.decode[i] = static_cast<float>(std::pow((v + 0.055) / 1.055, 2.4));
            // The index is the fourth root of the linear value, so the value itself is v^4: the
            // entry for v = 0.5 encodes 0.0625 and holds about 0.277.
            t.encode[i] = static_cast<float>(1.055 * std::pow(v * v * v * v, 1 / 2.4) - 0.055);
        }
        return t;
    }();
    return tables;
}
[[gnu::always_inline]] inline float interpolated(const float* table, float x) {
    const float at = x * kCurveSteps;
    // Needs x in 0...1. At x = 1 the position is 4096, the index is held at 4095 and the fraction
    // becomes 1, which gives the last entry exactly.
    const int i = std::min(static_cast<int>(at), kCurveSteps - 1);
    return table[i] + (table[i + 1] - table[i]) * (at - static_cast<float>(i));
}
[[gnu::always_inline]] inline float encode1(float c) {
    // Negative light becomes 0. A value that is not a number passes through max unchanged, because
    // its comparison is false, and is caught two lines down before it could become a table index.
    c = std::max(c, 0.0f);
    if (c < 0.0031308f) return 12.92f * c;
    if (!(c <= 1)) return 1.055f * std::pow(c, 1 / 2.4f) - 0.055f;  // above 1, or not a number
    // Two square roots make the fourth root by which the table is indexed.
    return interpolated(curveTables().encode, std::sqrt(std::sqrt(c)));
}
[[gnu::always_inline]] inline float decode1(float c) {
    c = std::max(c, 0.0f);
    // The linear part of the curve below the threshold; from there on the table, so that 0.5
    // decodes to about 0.214.
    if (c < 0.04045f) return c / 12.92f;
    if (!(c <= 1)) return std::pow((c + 0.055f) / 1.055f, 2.4f);  // above 1, or not a number
    return interpolated(curveTables().decode, c);
}
[[gnu::always_inline]] inline V3 encode(V3 c) { return {encode1(c[0]), encode1(c[1]), encode1(c[2])}; }
[[gnu::always_inline]] inline V3 decode(V3 c) { return {decode1(c[0]), decode1(c[1]), decode1(c[2])}; }
[[gnu::always_inline]] inline float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }
[[gnu::always_inline]] inline V3 clamp01(V3 c) { return {clamp01(c[0]), clamp01(c[1]), clamp01(c[2])}; }
// The weights of each luma sum to 1, so a grey keeps its value; this one follows Rec. 709, the
// next Rec. 601.
[[gnu::always_inline]] inline float luma709(V3 c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }
[[gnu::always_inline]] inline float luma601(V3 c) { return 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2]; }
[[gnu::always_inline]] inline float mix(float a, float b, float t) { return a + (b - a) * t; }
[[gnu::always_inline]] inline V3 mix(V3 a, V3 b, float t) { return {mix(a[0], b[0], t), mix(a[1], b[1], t), mix(a[2], b[2], t)}; }
[[gnu::always_inline]] inline float smoothstep(float e0, float e1, float x) {
    // The edges must differ, or this divides by zero. Halfway between them the result is 0.5, with
    // a flat slope at both ends.
    const float t = clamp01((x - e0) / (e1 - e0));
    return t * t * (3 - 2 * t);
}
// In 0...1 for negative input too: -0.25 gives 0.75.
[[gnu::always_inline]] inline float fract(float x) { return x - std::floor(x); }
// The shading language's mod: the result has the sign of the divisor.
double glslMod(double x, double y) { return x - y * std::floor(x / y); }
// retroHash's steps from the cell's coordinates reduced into [0, 4093); every
// value stays below 4093^2, so unsigned steps (cheaper remainders) are exact.
[[gnu::always_inline]] inline unsigned retroHashSteps(unsigned cx, unsigned cy) {
    // Both coordinates must already be below 4093. Cell (0, 0) runs through 0, 17, 1853 and 3718,
    // which the callers turn into 3718 / 4092, about 0.909.
    unsigned h = (cx * 251 + cy * 199) % 4093;
    h = (h * h + 17) % 4093;
    h = (h * 109 + cx * 59 + cy * 271) % 4093;
    return (h * h + 43) % 4093;
}
// retroHash of the kernels' float arguments. Within +-2^30 the steps run in
// 32-bit integers (every one stays below 4093^2 < 2^31, so they are exact);
// further out, and for values that are not numbers, retroHash itself.
[[gnu::always_inline]] inline float hash(float x, float y) {
    // Positions inside one cell share one value, because only the floors enter the steps.
    const float fx = std::floor(x), fy = std::floor(y);
    // Written as a negated test so that values that are not numbers fail it too; past it, the
    // conversions to int below are within range.
    if (!(std::fabs(fx) < 1073741824.0f && std::fabs(fy) < 1073741824.0f)) return static_cast<float>(retroHash(x, y));
    auto mod = [](int v) {
        // The remainder takes the dividend's sign, so -1 is moved to 4092 before it becomes
        // unsigned.
        v %= 4093;
        return v < 0 ? v + 4093 : v;
    };
    // The steps end in a remainder by 4093, so the index stays within the table's 4093 levels.
    return retro::retroHashLevels()[retroHashSteps(static_cast<unsigned>(mod(static_cast<int>(fx))),
                                               static_cast<unsigned>(mod(static_cast<int>(fy))))];
}
V3 rgbOf(const std::array<float, 4>& p) { return {p[0], p[1], p[2]}; }
using imaging::Texel;
inline __attribute__((always_inline)) V3 sampleRGB(const imaging::Sampler& s, float x, float y) {
    const Texel t = imaging::sampleTexel(s, x, y);
    return {t[0], t[1], t[2]};
}
V3 rgbAt(const PixelSpan& s, int i) { return {s.r[i], s.g[i], s.b[i]}; }
void put(const PixelSpan& out, int i, V3 c, float a) {
    out.r[i] = c[0];
    out.g[i] = c[1];
    out.b[i] = c[2];
    out.a[i] = a;
}

}  // namespace

int heldCellIndex(int i, float size, float grid, float origin, float sourceOrigin) {
    // The steps and their order match the per-pixel path of desktopPixelHoldRow, so that rounding
    // puts cell borders at the same pixel in both. With size 100, grid 25 and both origins 0,
    // pixel 10 gives 10.5 * 25 / 100 = 2.625 and so cell 2; pixels 8 to 11 share it.
    const float d = i + 0.5f;
    const float cell = std::floor((d - origin) * grid / size);
    const float source = sourceOrigin + cell + 0.5f;
    return static_cast<int>(source - 0.5f);
}

namespace {

// The store column of each held cell over a row segment, as the per-pixel
// path finds it, and the least and greatest of them; kept per thread for
// the segment's next row (a few segments, the oldest replaced).
struct HeldColumns {
    // Points into an entry of the calling thread's cache; good until that entry is filled anew.
    const int* columns;
    int lowest, highest;
};
HeldColumns heldColumns(int x0, int count, float size, float grid, float origin, float sourceOrigin, int left) {
    struct Cache {
        // The count of -1 keeps an entry that was never filled from matching a segment.
        int x0 = 0, count = -1, left = 0;
        float size = 0, grid = 0, origin = 0, sourceOrigin = 0;
        std::vector<int> columns;
        int lowest = 0, highest = -1;
    };
    thread_local Cache caches[8];
    thread_local unsigned next = 0;
    // The floats are compared exactly: a slightly different size or origin can move a cell border
    // by a pixel.
    for (const Cache& c : caches)
        if (c.x0 == x0 && c.count == count && c.left == left && c.size == size && c.grid == grid && c.origin == origin &&
            c.sourceOrigin == sourceOrigin)
            return {c.columns.data(), c.lowest, c.highest};
    // Entries are replaced in turn, not by last use.
    Cache& c = caches[next++ % 8];
    c.columns.resize(static_cast<std::size_t>(std::max(count, 0)));
    // An empty segment keeps these starting values; the caller's loops then have nothing to read.
    c.lowest = std::numeric_limits<int>::max(), c.highest = std::numeric_limits<int>::min();
    for (int i = 0; i < count; ++i) {
        // Counted from the store's first column, so it indexes a stored row directly and can be
        // negative or past the end.
        const int column = heldCellIndex(x0 + i, size, grid, origin, sourceOrigin) - left;
        c.columns[static_cast<std::size_t>(i)] = column;
        c.lowest = std::min(c.lowest, column), c.highest = std::max(c.highest, column);
    }
    c.x0 = x0, c.count = count, c.left = left, c.size = size, c.grid = grid, c.origin = origin, c.sourceOrigin = sourceOrigin;
    return {c.columns.data(), c.lowest, c.highest};
}

// desktopPixelHold(source, size, grid, origin, sourceOrigin)
void desktopPixelHoldRow(const imaging::GeneralKernelCall& call) {
    const imaging::Sampler& source = call.samplers[0];
    const float* size = call.vectors[0];
    const float* grid = call.vectors[1];
    const float* origin = call.vectors[2];
    const float* sourceOrigin = call.vectors[3];
    const float dy = call.y + 0.5f;
    const float cellY = std::floor((dy - origin[1]) * grid[1] / size[1]);
    const float sourceY = sourceOrigin[1] + cellY + 0.5f;
    // On whole source pixels each sample is a centre, which bilinear
    // sampling gives back as it is: the stored pixel (0 outside the store).
    const bool onPixels = sourceOrigin[0] == std::floor(sourceOrigin[0]) && sourceOrigin[1] == std::floor(sourceOrigin[1]);
    // The row within the store, found once because a destination row lies in a single row of
    // cells.
    const int row = heldCellIndex(call.y, size[1], grid[1], origin[1], sourceOrigin[1]) - source.bottom();
    const bool rowStored = onPixels && row >= 0 && row < source.height();
    if (rowStored) {
        // Each pixel copies its cell's stored pixel; the cells' columns are
        // the same on every row.
        const HeldColumns held = heldColumns(call.x0, call.count, size[0], grid[0], origin[0], sourceOrigin[0], source.left());
        const int* columns = held.columns;
        const float* stored = source.row(row);
        const int width = source.width();
        int i = 0;
        // Where every column lies in the store: four pixels at a time, their
        // floats read whole and turned into the four planes.
        if (held.lowest >= 0 && held.highest < width)
            for (; i + 4 <= call.count; i += 4) {
                __m128 p0 = _mm_loadu_ps(stored + 4 * columns[i]), p1 = _mm_loadu_ps(stored + 4 * columns[i + 1]);
                __m128 p2 = _mm_loadu_ps(stored + 4 * columns[i + 2]), p3 = _mm_loadu_ps(stored + 4 * columns[i + 3]);
                _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
                _mm_storeu_ps(call.out.r + i, p0);
                _mm_storeu_ps(call.out.g + i, p1);
                _mm_storeu_ps(call.out.b + i, p2);
                _mm_storeu_ps(call.out.a + i, p3);
            }
        // Takes the last one to three pixels, or the whole segment when some column lies outside
        // the store; those outside become transparent black.
        for (; i < call.count; ++i) {
            const int column = columns[i];
            if (column >= 0 && column < width) {
                const float* p = stored + 4 * column;
                call.out.r[i] = p[0], call.out.g[i] = p[1], call.out.b[i] = p[2], call.out.a[i] = p[3];
            } else {
                call.out.r[i] = call.out.g[i] = call.out.b[i] = call.out.a[i] = 0;
            }
        }
        return;
    }
    // Reached when the source origin lies between pixels, where each sample is a blend the sampler
    // has to make, or when the row is not in the store, which writes transparent black.
    for (int i = 0; i < call.count; ++i) {
        const float dx = call.x0 + i + 0.5f;
        const float cellX = std::floor((dx - origin[0]) * grid[0] / size[0]);
        const float sourceX = sourceOrigin[0] + cellX + 0.5f;
        if (onPixels) {
            const int column = static_cast<int>(sourceX - 0.5f) - source.left();
            if (rowStored && column >= 0 && column < source.width()) {
                const float* p = source.row(row) + 4 * column;
                put(call.out, i, V3{p[0], p[1], p[2]}, p[3]);
            } else {
                put(call.out, i, V3{0, 0, 0}, 0);
            }
            continue;
        }
        auto p = source.sample(sourceX, sourceY);
        put(call.out, i, rgbOf(p), p[3]);
    }
}

// retroTone(pixel, brightness, contrast, saturation)
void retroToneRow(const imaging::ColourKernelCall& call) {
    const PixelSpan& p = call.samples[0];
    const float brightness = call.vectors[0][0], contrast = call.vectors[1][0], saturation = call.vectors[2][0];
    for (int i = 0; i < call.count; ++i) {
        // Tone is adjusted on encoded values, so that equal steps look roughly equal, and decoded
        // again at the end.
        V3 c = clamp01(encode(rgbAt(p, i)));
        if (saturation != 0) {
            const float y = luma709(c);
            // Saturation -1 gives 0, which leaves grey; 0 gives 1, no change; 1 gives 3, three
            // times the distance from grey. Hence the clamp after mixing.
            const float richness = saturation < 0 ? 1 + saturation : 1 + 2 * saturation;
            c = clamp01(V3{mix(y, c[0], richness), mix(y, c[1], richness), mix(y, c[2], richness)});
        }
        if (contrast > 0) {
            // Positive contrast is a power that holds black and white and deepens what lies
            // between: at contrast 1 the exponent is 2 and 0.5 becomes 0.25.
            const float e = std::exp2(contrast);
            c = {std::pow(c[0], e), std::pow(c[1], e), std::pow(c[2], e)};
        } else if (contrast < 0) {
            // Negative contrast draws the values towards 0.5: at -1 a quarter of the distance is
            // left, so 0 becomes 0.125 and 1 becomes 0.875.
            for (float& v : c) v = 0.5f + (v - 0.5f) * (1 + 0.75f * contrast);
        }
        const float lift = 0.45f * brightness;
        // Lifting raises black and holds white; lowering does the reverse. Brightness 1 moves
        // black to 0.45, brightness -1 moves white to 0.55, so values in 0...1 stay there for
        // brightness between -1 and 1.
        for (float& v : c) v = lift >= 0 ? v * (1 - lift) + lift : v * (1 + lift);
        put(call.out, i, decode(c), p.a[i]);
    }
}

// retroGhost(source, offset, amount)
void retroGhostRow(const imaging::GeneralKernelCall& call) {
    const imaging::Sampler& source = call.samplers[0];
    const float offset = call.vectors[0][0], amount = call.vectors[1][0];
    const float y = call.y + 0.5f;
    for (int i = 0; i < call.count; ++i) {
        const float x = call.x0 + i + 0.5f;
        // The echo reads `offset` pixels to the left, so for a positive offset it shows to the
        // right of what it repeats.
        const V3 main = sampleRGB(source, x, y), echo = sampleRGB(source, x - offset, y);
        // At amount 1 the echo takes 65% of the mix, so the main picture keeps at least 35%. The
        // result is opaque.
        put(call.out, i, mix(main, echo, amount * 0.65f), 1);
    }
}

// retroSignal(source, size, mode, tape, noise, time, motion)
void retroSignalRow(const imaging::GeneralKernelCall& call) {
    const imaging::Sampler& source = call.samplers[0];
    const float sizeX = call.vectors[0][0], sizeY = call.vectors[0][1];
    const float mode = call.vectors[1][0];
    const float* tape = call.vectors[2];
    const float noise = call.vectors[3][0], time = call.vectors[4][0], motion = call.vectors[5][0];
    const float destY = call.y + 0.5f;
    // One line covers sizeY / 540 rows, at least one: at 1080 rows two neighbouring rows share a
    // line, and with it their wobble and row noise.
    const float line = std::floor(destY / std::max(1.0f, sizeY / 540));
    // Steps 24 times a unit of time, so the disturbance jumps rather than glides. The hash reduces
    // its coordinates by the same 4093, so wrapping here does not break its sequence, while the
    // floats stay small enough to be exact.
    const float tick = static_cast<float>(glslMod(std::floor(time * 24), 4093));
    // Strongest at y = 0 and gone at 5.5% of the height; motion 0 switches it off.
    const float head = (1 - smoothstep(0, 0.055f, destY / sizeY)) * tape[3] * motion;
    // The two amplitudes add up to 1, so tape[2] * motion bounds the swing.
    const float wobble = (0.65f * std::sin(0.19f * line + 3 * time) + 0.35f * std::sin(1.17f * line + tick)) * tape[2] * motion;
    // In proportion to the width, so the look holds across sizes: on 1000 pixels a full wobble
    // moves the line by 2 pixels and a full head disturbance by up to 9.
    const float shift = sizeX * (0.002f * wobble + 0.009f * head * std::sin(line + tick));
    // Also in proportion to the width: tape[0] = 1 on 2100 pixels spreads the colour by 10 pixels.
    const float radius = tape[0] * sizeX / 210, delay = tape[1] * sizeX / 500;
    // The noise terms of the whole line.
    const bool noisy = noise > 0 && motion > 0;
    // Centred on zero, so that the noise does not brighten the picture on average.
    const float rowNoise = noisy ? hash(line, tick) - 0.5f : 0;
    // One sign for the line: its specks are all bright or all dark in this tick. The added 17 and
    // 3 keep this draw apart from the row noise.
    const float polarity = noisy ? (hash(line + 17, tick + 3) >= 0.5f ? 1.0f : -1.0f) : 0;
    for (int i = 0; i < call.count; ++i) {
        const float px = call.x0 + i + 0.5f + shift, py = destY;
        V3 c = encode(sampleRGB(source, px, py));
        const float y = luma601(c);
        // The mode is a float, so it is tested halfway between whole numbers: 1 to 3 make
        // one-colour pictures, 4 the tape's colour, and at 0 the pixel passes with nothing but the
        // line shift.
        if (mode > 0.5f && mode < 3.5f) {
            if (mode < 1.5f) {
                // An exponent just below 1 lifts the middle tones a little before the three
                // weights colour the luma.
                const float v = std::pow(y, 0.94f);
                c = {v * 0.25f, v * 1.0f, v * 0.42f};
            } else if (mode < 2.5f) {
                const float v = std::pow(y, 0.96f);
                c = {v * 1.0f, v * 0.68f, v * 0.22f};
            } else {
                c = {y, y, y};
            }
        } else if (mode > 3.5f) {
            // Without bleed the three taps are one; without delay the middle
            // one is the pixel itself: read and encode each place once.
            const V3 b = delay == 0 ? c : encode(sampleRGB(source, px + delay, py));
            const V3 a = radius == 0 ? b : encode(sampleRGB(source, px + delay - radius, py));
            const V3 d = radius == 0 ? b : encode(sampleRGB(source, px + delay + radius, py));
            // Weighted 1-2-1; the weights sum to 4, so an even area keeps its colour.
            const V3 colour{(a[0] + 2 * b[0] + d[0]) / 4, (a[1] + 2 * b[1] + d[1]) / 4, (a[2] + 2 * b[2] + d[2]) / 4};
            const float luma = luma601(colour);
            float n = 0;
            if (noisy) {
                // A new draw for each pixel and tick; 23 * tick jumps to distant hash rows, so the
                // grain does not simply crawl by one row.
                const float grain = hash(std::floor(px), std::floor(py) + 23 * tick) - 0.5f;
                // Specks are three pixels wide and one line high. Roughly 1.5% of the cells pass
                // the threshold when noise is near 0 and 4% when it is 1.
                const float speck = hash(std::floor(px / 3), line + 31 * tick) >= 0.985f - 0.025f * noise ? 1.0f : 0.0f;
                n = noise * (0.28f * grain + 0.08f * rowNoise + 0.32f * speck * polarity);
            }
            // Luma comes from the pixel itself and only the difference from grey comes from the
            // delayed, widened taps, so colour smears while detail stays sharp. Near the head up
            // to 55% goes over to grey with three times the noise.
            for (int k = 0; k < 3; ++k) c[k] = mix((y + n) + colour[k] - luma, y + 3 * n, 0.55f * head);
        }
        put(call.out, i, decode(clamp01(c)), 1);
    }
}

// retroGhostSignal(source, offset, amount, read, size, mode, tape, noise, time, motion)
void retroGhostSignalRow(const imaging::GeneralKernelCall& call) { retro::ghostThenSignalRow(call, &retroGhostRow, &retroSignalRow); }

// retroSurface(pixel, halo, size, raster, pattern, glass, sweep, time, motion, tint, detunedNoise)
void retroSurfaceRow(const imaging::ColourKernelCall& call) {
    const PixelSpan& pixel = call.samples[0];
    const PixelSpan& halo = call.samples[1];
    const float* size = call.vectors[0];
    const float* raster = call.vectors[1];
    const float* pattern = call.vectors[2];
    const float* glass = call.vectors[3];
    const float* sweep = call.vectors[4];
    const float time = call.vectors[5][0], motion = call.vectors[6][0];
    const float* tint = call.vectors[7];
    const float detunedNoise = call.vectors[8][0];
    const float destY = call.y + 0.5f;
    // From -1 to 1 across the height, the same coordinates the vignette below uses.
    const float qy = destY / size[1] * 2 - 1;
    const float physicalY = std::floor(destY * raster[1] / size[1]);
    // Motion 0 holds the tick at 0, so the snow stands still instead of vanishing.
    const float tick = static_cast<float>(glslMod(std::floor(time * 60), 4093)) * motion;
    // The scale of the snow's cells in raster rows; held at 1 or more because it divides.
    const float m = std::max(1.0f, sweep[3]);
    // A position that runs through 0...1 over the height and drifts with time; fract brings the
    // band back in at the other side.
    const float band = fract(destY / size[1] + time * sweep[1]);
    float beam = 1;
    // A soft bright band around position 0.5, up to 18% brighter at sweep[0] = 1. A sixteenth of
    // the height away from its centre the extra light has fallen to 1/e.
    if (sweep[0] > 0 && motion > 0) beam += sweep[0] * 0.18f * std::exp(-((band - 0.5f) * 16) * ((band - 0.5f) * 16));
    const float haloShare = glass[3] * (pattern[3] > 0.5f ? 0.40f : 0.32f);
    for (int i = 0; i < call.count; ++i) {
        const float destX = call.x0 + i + 0.5f;
        const float qx = destX / size[0] * 2 - 1;
        V3 signal = rgbAt(pixel, i);
        if (detunedNoise > 0) {
            const float physicalX = std::floor(destX * raster[0] / size[0]);
            // Snow cells are twice as wide as high, counted in raster pixels, so they keep to the
            // raster whatever the output size.
            const float cellX = std::floor(physicalX / (2 * m)), cellY = std::floor(physicalY / m);
            const float seedX = cellX + 17 * tick, seedY = cellY + 59 * tick;
            // Shared by a whole row of cells, up to 0.05 either way, which gives the snow faint
            // horizontal streaks.
            const float row = (hash(cellY, 3 * tick) - 0.5f) * 0.10f;
            const float h = hash(seedX, seedY);
            // For a one-colour tube the three channels share one draw, so the snow is grey;
            // otherwise each channel draws at its own distant cell.
            V3 random = tint[3] < 0.5f ? V3{h, h, h} : V3{h, hash(seedX + 71, seedY + 193), hash(seedX + 233, seedY + 47)};
            V3 snowy;
            // Spread by 1.65 about the middle and clamped, so that part of the cells end up fully
            // black or white.
            for (int k = 0; k < 3; ++k) snowy[k] = clamp01((random[k] - 0.5f) * 1.65f + 0.5f + row);
            // Bands of five cell rows hold back the snow by up to 15%.
            const float interference = 0.85f + 0.15f * hash(std::floor(physicalY / (5 * m)), tick);
            // The unevenness of the bands fades as detuning grows: at detunedNoise = 1 the amount
            // is 1 and nothing of the picture remains.
            const float amount = std::pow(detunedNoise, 1.15f) * mix(interference, 1, detunedNoise);
            signal = decode(mix(encode(signal), snowy, amount));
        }
        // Zero near the centre and full just inside the corners, where the squared distance is 2;
        // the middle of a side has 1 and is darkened partly.
        const float edge = smoothstep(0.12f, 1.85f, qx * qx + qy * qy);
        const float vignette = 1 - edge * glass[1] * (0.70f + glass[2]);
        V3 c;
        for (int k = 0; k < 3; ++k) {
            const float h = k == 0 ? halo.r[i] : k == 1 ? halo.g[i] : halo.b[i];
            // The halo enters in proportion to the room below 1, so it glows into dark areas and
            // leaves a full channel as it is.
            c[k] = signal[k] + h * haloShare * (1 - clamp01(signal[k]));
            c[k] = clamp01(c[k] * vignette * beam * glass[0]);
        }
        if (tint[3] < 0.5f) {
            // The luma is taken after halo, vignette and beam, so the tint colours the finished
            // light; it is weighed on encoded values.
            const float y = luma601(encode(c));
            c = decode(V3{y * tint[0], y * tint[1], y * tint[2]});
        }
        put(call.out, i, c, 1);
    }
}

// retroGlass(size, curvature), a warp: a position in [-1, 1] across `size`,
// and the source of the point at (qx, qy).
[[gnu::always_inline]] inline float retroGlassUnit(double x, float size) { return static_cast<float>(x) / size * 2 - 1; }
// Each axis is stretched by the square of the other, so the centre lines stay straight and the
// corners move most. With k = 1 the corner (1, 1) goes to 1.16, which is 1.08 of the width: the
// warp reads beyond the picture there, and so its outline appears bowed.
template <class Position>
[[gnu::always_inline]] inline void retroGlassPoint(float w, float h, float k, float qx, float qy, Position& sx, Position& sy) {
    const float cx = qx * (1 + 0.16f * k * qy * qy), cy = qy * (1 + 0.16f * k * qx * qx);
    sx = (cx + 1) * 0.5f * w;
    sy = (cy + 1) * 0.5f * h;
}

// The single-point form; it shares retroGlassPoint and the reduction to float with the row form,
// so that both name the same source position.
void retroGlassMap(const float (*v)[4], int, double x, double y, double& sx, double& sy) {
    const float w = v[0][0], h = v[0][1], k = v[1][0];
    retroGlassPoint(w, h, k, retroGlassUnit(x, w), retroGlassUnit(y, h), sx, sy);
}

void retroGlassRowMap(const float (*v)[4], int, int x0, int y, int n, float* sx, float* sy) {
    const float w = v[0][0], h = v[0][1], k = v[1][0];
    // Once for the row, since y is the same for the whole segment.
    const float qy = retroGlassUnit(y + 0.5, h);
    for (int i = 0; i < n; ++i) retroGlassPoint(w, h, k, retroGlassUnit(x0 + i + 0.5, w), qy, sx[i], sy[i]);
}

// The integral from 0 to x of the beam's profile (1 - t^2)^2 with t = x / w. Beyond w on either
// side the profile is zero, so clamping t keeps the integral constant there. The whole beam holds
// 16/15 of w, about 0.53 for w = 0.5.
[[gnu::always_inline]] inline float beamF(float x, float w) {
    const float t = std::clamp(x / w, -1.0f, 1.0f);
    return w * (t - (2.0f / 3.0f) * t * t * t + 0.2f * t * t * t * t * t);
}
// The integral from 0 to y of beams repeated at distance 1 and centred on the halves: whole
// periods first, then the part of the last one. The difference of two values divided by their
// distance is the mean beam over that stretch.
[[gnu::always_inline]] inline float beamG(float y, float w) { return std::floor(y) * (beamF(0.5f, w) - beamF(-0.5f, w)) + beamF(fract(y) - 0.5f, w) - beamF(-0.5f, w); }
float bandJ(float y, float width, float period, float offset) {
    // How much stripe lies between the offset and y. With width 1, period 3 and offset 0, y = 4.5
    // gives one whole stripe plus one clamped from 1.5, so 2.
    return std::floor((y - offset) / period) * width + std::clamp(static_cast<float>(glslMod(y - offset, period)), 0.0f, width);
}
float coverage(float centre, float footprint, float width, float period, float offset) {
    // The share of a pixel's footprint that the stripe covers, so that stripe edges are smoothed
    // instead of aliasing. For the same stripe a footprint of 1 centred on 1 reaches from 0.5 to
    // 1.5 and is half covered.
    return clamp01((bandJ(centre + footprint / 2, width, period, offset) - bandJ(centre - footprint / 2, width, period, offset)) /
                   footprint);
}

}  // namespace

// The stripe coverage of the physical columns of a raster row segment:
// one entry a destination pixel for horizontal lines (the same on every row,
// so kept per thread for the next row of the same segment), one for the
// whole segment for vertical lines. The odd stripe of two in [0], else the
// red, green and blue stripes of three. Nothing when `wanted` is false.
const V3* retro::rasterStripeCoverage(int x0, int y, int count, bool vertical, bool twoStripes, float Px, float Sx, float footprint,
                                      float w, bool wanted) {
    struct Cache {
        int x0 = 0, count = -1;
        float Px = 0, Sx = 0, footprint = 0, w = 0;
        bool twoStripes = false;
        std::vector<V3> cover;
    };
    // A row is evaluated in a few segments; one entry each, the oldest replaced.
    thread_local Cache caches[8];
    thread_local unsigned next = 0;
    // The caller must then not read the stripes; arcadeDisplayRasterRow reads them only where its
    // mask depth is above zero.
    if (!wanted) return nullptr;
    auto at = [&](float physicalX) {
        // A period of two widths starting at the second; the share of the even stripe is 1 minus
        // this one.
        if (twoStripes) return V3{coverage(physicalX, footprint, w, 2 * w, w), 0, 0};
        return V3{coverage(physicalX, footprint, w, 3 * w, 0), coverage(physicalX, footprint, w, 3 * w, w),
                  coverage(physicalX, footprint, w, 3 * w, 2 * w)};
    };
    if (vertical) {
        Cache& cache = caches[0];
        // The entry is borrowed for a single value, so it is marked as matching no segment before
        // its stripes are overwritten.
        cache.count = -1;
        cache.cover.assign(1, at((y + 0.5f) * Px / Sx));
        return cache.cover.data();
    }
    for (Cache& cache : caches)
        if (cache.x0 == x0 && cache.count == count && cache.Px == Px && cache.Sx == Sx && cache.footprint == footprint &&
            cache.w == w && cache.twoStripes == twoStripes)
            return cache.cover.data();
    Cache& cache = caches[next++ % 8];
    cache.cover.resize(static_cast<std::size_t>(std::max(count, 0)));
    // Pixel centres are scaled to physical columns, where the stripe widths are measured.
    for (int i = 0; i < count; ++i) cache.cover[i] = at((x0 + i + 0.5f) * Px / Sx);
    cache.x0 = x0, cache.count = count, cache.Px = Px, cache.Sx = Sx, cache.footprint = footprint, cache.w = w;
    cache.twoStripes = twoStripes;
    return cache.cover.data();
}

namespace {

// The neighbour sums of the raster's inner pixels on flat horizontal lines,
// where every neighbour lies on the pixel's own row at an offset that is the
// same for every pixel: the sums run tap by tap over the whole segment, each
// pixel still adding its taps in order. Pixels [first, last) of the segment
// have their sums at core/spread + 4 * (i - first), red, green, blue and a
// spare lane; the others (near the picture's or the store's edges, or rows
// the store lacks) take the per-pixel path. Scratch per thread.
struct RasterTapSums {
    // An empty range by default, so the caller's range test sends each pixel down the per-pixel
    // path.
    int first = 0, last = 0;
    // Both point into scratch the next call on this thread overwrites.
    const float* core = nullptr;
    const float* spread = nullptr;
};
RasterTapSums rasterTapSums(const imaging::Sampler& picture, int x0, int y, int count, float width, const float (*offsets)[2]);

constexpr const float* kCore = retro::kRasterCore;
constexpr const float* kSpread = retro::kRasterSpread;

// Where the raster's sixteen neighbour samples (k = 1 + t / 2, side t % 2)
// of up to kRasterBlock pixels from column x0 lie: the positions the
// per-pixel path computes, computed across the pixels, and for each the
// store column and row of the texel its bilinear sample starts at with the
// two weights, or row -1 where sampleTexel must take its edge path. The
// positions are computed for whole groups of four past n.
constexpr int kRasterBlock = 64;
struct RasterTapPlaces {
    // The positions stay beside the weights because the edge path samples at them again.
    float nx[16][kRasterBlock], ny[16][kRasterBlock], wx[16][kRasterBlock], wy[16][kRasterBlock];
    int column[16][kRasterBlock], row[16][kRasterBlock];  // row -1: the edge path
};
void rasterTapPlaces(RasterTapPlaces& places, const imaging::Sampler& picture, int x0, int count, float destY, bool vertical,
                     bool curved, const float* size, const float* grid, const float* aperture, const float (*offsets)[2]) {
    // Rounded up to a group of four, so 61 pixels compute 64. The count must not exceed
    // kRasterBlock, itself a multiple of four, so the rounded count still fits.
    const int n = (count + 3) / 4 * 4;
    const int left = picture.left(), bottom = picture.bottom(), width = picture.width(), height = picture.height();
    // Locals, so that the loops below need not reload them after each store.
    const float w = size[0], h = size[1], bend = 0.16f * grid[2], apertureX = aperture[2], apertureWidth = aperture[3];
    const float y = destY / h * 2 - 1;
    for (int t = 0; t < 16; ++t) {
        // The sixteen taps alternate between the two sides: t = 0 and 1 are the nearest pair, k =
        // 1, and t = 14 and 15 the farthest, k = 8.
        const float offset = offsets[1 + t / 2][t % 2];
        float* __restrict nxs = places.nx[t];
        float* __restrict nys = places.ny[t];
        // The neighbour's own row (column) of the curved glass: the
        // destination's bend over the neighbour's.
        if (!vertical && curved) {
            for (int j = 0; j < n; ++j) {
                const float destX = static_cast<float>(x0 + j) + 0.5f;
                const float nx = std::clamp(destX + offset, 0.5f, w - 0.5f);
                const float x = (destX - apertureX) / apertureWidth * 2 - 1;
                // The height on the bent glass at which this pixel lies. Dividing it by the
                // neighbour's own bend below finds where the same line passes the neighbour's
                // column, so the taps follow the curved line. With bend 0.16, y = 0.5 and x = 0,
                // the neighbour at 1 lies at 0.5 / 1.16, about 0.43.
                const float bent = y * (1 + bend * x * x);
                const float nxq = (nx - apertureX) / apertureWidth * 2 - 1;
                nxs[j] = nx;
                nys[j] = (bent / (1 + bend * nxq * nxq) + 1) * 0.5f * h;
            }
        } else if (!vertical) {
            for (int j = 0; j < n; ++j) {
                // Held to pixel centres inside the picture, so taps beyond a side repeat its edge
                // pixel.
                nxs[j] = std::clamp(static_cast<float>(x0 + j) + 0.5f + offset, 0.5f, w - 0.5f);
                nys[j] = destY;
            }
        } else {
            // With vertical lines the neighbours lie above and below, so one row and one bend
            // serve the whole segment.
            const float ny = std::clamp(destY + offset, 0.5f, h - 0.5f);
            const float nyq = ny / h * 2 - 1;
            const float across = 1 + bend * nyq * nyq;
            for (int j = 0; j < n; ++j) {
                const float destX = static_cast<float>(x0 + j) + 0.5f;
                const float x = (destX - apertureX) / apertureWidth * 2 - 1;
                const float bent = x * (1 + bend * y * y);
                // The counterpart of the horizontal case with the axes exchanged; on flat glass
                // the neighbour stays in the pixel's own column.
                nxs[j] = curved ? apertureX + (bent / across + 1) * 0.5f * apertureWidth : destX;
                nys[j] = ny;
            }
        }
        // From 0.5 up, p - 0.5 and its floor and fraction are exact in
        // single precision, so these are sampleTexel's own values. Four
        // pixels at a time (the positions are there for whole groups); the
        // integer conversion of a far or not-a-number position gives a
        // column or row outside the store, so its sample takes the edge path.
        const __m128 half = _mm_set1_ps(0.5f);
        const __m128i lefts = _mm_set1_epi32(left), bottoms = _mm_set1_epi32(bottom), none = _mm_set1_epi32(-1);
        const __m128i lastColumn = _mm_set1_epi32(width - 1), lastRow = _mm_set1_epi32(height - 1);
        for (int j = 0; j < n; j += 4) {
            const __m128 nx = _mm_loadu_ps(nxs + j), ny = _mm_loadu_ps(nys + j);
            const __m128 fx = _mm_sub_ps(nx, half), fy = _mm_sub_ps(ny, half);
            __m128i ix = _mm_cvttps_epi32(fx), iy = _mm_cvttps_epi32(fy);
            // The conversion cuts towards zero. Where that lands above the value, the comparison's
            // mask is -1 and adding it gives the floor: -0.25 converts to 0 and becomes -1.
            ix = _mm_add_epi32(ix, _mm_castps_si128(_mm_cmplt_ps(fx, _mm_cvtepi32_ps(ix))));
            iy = _mm_add_epi32(iy, _mm_castps_si128(_mm_cmplt_ps(fy, _mm_cvtepi32_ps(iy))));
            _mm_storeu_ps(places.wx[t] + j, _mm_sub_ps(fx, _mm_cvtepi32_ps(ix)));
            _mm_storeu_ps(places.wy[t] + j, _mm_sub_ps(fy, _mm_cvtepi32_ps(iy)));
            const __m128i cx = _mm_sub_epi32(ix, lefts), cy = _mm_sub_epi32(iy, bottoms);
            // A bilinear sample also reads the next column and the next row, so the last column
            // and the last row of the store do not count as inside.
            const __m128i inside = _mm_and_si128(
                _mm_and_si128(_mm_castps_si128(_mm_and_ps(_mm_cmpge_ps(nx, half), _mm_cmpge_ps(ny, half))),
                              _mm_and_si128(_mm_cmpgt_epi32(cx, none), _mm_cmpgt_epi32(cy, none))),
                _mm_and_si128(_mm_cmplt_epi32(cx, lastColumn), _mm_cmplt_epi32(cy, lastRow)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(places.column[t] + j), cx);
            // The row carries the verdict: one sign test then picks the path, and the column is
            // meaningful only where the row is not negative.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(places.row[t] + j),
                             _mm_or_si128(_mm_and_si128(inside, cy), _mm_andnot_si128(inside, none)));
        }
    }
}

RasterTapSums rasterTapSums(const imaging::Sampler& picture, int x0, int y, int count, float width, const float (*offsets)[2]) {
    const int row = y - picture.bottom();
    // Without a stored row the empty range leaves the segment to the per-pixel path.
    if (row < 0 || row >= picture.height() || count <= 0) return {};
    // Segment pixels whose every tap is unclamped (inside [0.5, width - 0.5])
    // and has both its columns in the store.
    int first = 0, last = count;
    int floors[9][2];
    float fractions[9][2];
    for (int k = 1; k <= 8; ++k)
        for (int side = 0; side < 2; ++side) {
            const float d = offsets[k][side];
            // Floor rather than truncation, so that the weight stays in 0...1 on both sides: an
            // offset of -2.25 starts at column -3 with weight 0.75.
            const double whole = std::floor(static_cast<double>(d));
            floors[k][side] = static_cast<int>(whole);
            fractions[k][side] = static_cast<float>(d - whole);
            // Column X = x0 + i: X + d >= 0, X + d <= width - 1, X + floor(d) >= left, X + floor(d) + 1 <= left + storeWidth - 1.
            const double lowest = std::max(std::ceil(-static_cast<double>(d)), static_cast<double>(picture.left() - floors[k][side]));
            // For a picture and store of 100 columns from 0 and an offset of 2.25, both bounds
            // give column 96: its tap starts at column 98 and blends with 99, the last one.
            const double highest = std::min(std::floor(static_cast<double>(width) - 1 - d),
                                            static_cast<double>(picture.left() + picture.width() - 2 - floors[k][side]));
            // The bounds are narrowed tap by tap and clamped as doubles, so that a far bound is
            // brought into the segment before it becomes an int.
            first = static_cast<int>(std::clamp(lowest - x0, static_cast<double>(first), static_cast<double>(count)));
            // One is added because `last` is exclusive.
            last = static_cast<int>(std::clamp(highest - x0 + 1, static_cast<double>(first), static_cast<double>(last)));
        }
    if (last <= first) return {};
    const int n = last - first;
    thread_local std::vector<float> scratch;
    // Eight floats a pixel, four for each sum. The scratch only grows, so later rows of the same
    // length allocate nothing.
    if (scratch.size() < 8 * static_cast<std::size_t>(n)) scratch.resize(8 * static_cast<std::size_t>(n));
    float* core = scratch.data();
    float* spread = core + 4 * static_cast<std::size_t>(n);
    const float* centre = picture.row(row) + 4 * static_cast<std::ptrdiff_t>(x0 + first - picture.left());
    const std::ptrdiff_t floats = 4 * static_cast<std::ptrdiff_t>(n);
    // The centre's share is assigned, not added, which also clears what an earlier row left in the
    // scratch.
    for (std::ptrdiff_t j = 0; j < floats; ++j) {
        core[j] = kCore[0] * centre[j];
        spread[j] = kSpread[0] * centre[j];
    }
    for (int k = 1; k <= 8; ++k)
        for (int side = 0; side < 2; ++side) {
            const float* a = centre + 4 * static_cast<std::ptrdiff_t>(floors[k][side]);
            // The next pixel to the right, four floats on. There is no blend between rows, because
            // the taps lie on the row's own centre.
            const float* b = a + 4;
            const float wx = fractions[k][side], wc = kCore[k], ws = kSpread[k];
            for (std::ptrdiff_t j = 0; j < floats; ++j) {
                const float s = a[j] + (b[j] - a[j]) * wx;
                core[j] += wc * s;
                spread[j] += ws * s;
            }
        }
    return {first, last, core, spread};
}

// arcadeDisplayRaster(picture, original, size, physical, pattern, strengths, monochrome, grid, aperture, gapAverage)
void arcadeDisplayRasterRow(const imaging::GeneralKernelCall& call) {
    const imaging::Sampler& picture = call.samplers[0];
    const imaging::Sampler& original = call.samplers[1];
    const float* size = call.vectors[0];
    const float* physical = call.vectors[1];
    const float* pattern = call.vectors[2];
    const float* strengths = call.vectors[3];
    const float monochrome = call.vectors[4][0];
    const float* grid = call.vectors[5];
    const float* aperture = call.vectors[6];
    const bool vertical = aperture[0] > 0.5f;
    const bool apertureStyle = pattern[3] > 0.5f;
    // From here on x runs along the raster lines and y across them; vertical lines exchange the
    // two, so the formulas below serve both directions.
    const float Sx = vertical ? size[1] : size[0], Sy = vertical ? size[0] : size[1];
    const float Px = vertical ? physical[1] : physical[0], Py = vertical ? physical[0] : physical[1];
    const float character = clamp01(strengths[0]);
    // The two ramps follow each other: the first is full at character 0.60, where the second
    // begins.
    const float glowing = smoothstep(0.25f, 0.60f, character), crisp = smoothstep(0.60f, 1, character);
    const float beamAmount = smoothstep(0, 1, character);
    // The share of the wide kernel: 0.45 up to character 0.25, rising to 0.70 at 0.60 and falling
    // to 0.10 at 1.
    const float tailAmount = mix(mix(0.45f, 0.70f, glowing), 0.10f, crisp);
    const float maskPeriod = apertureStyle ? 2.0f : 3.0f;
    const float maskFootprint = Px / Sx;
    // Fades the mask out where it would be too fine to show: the argument is its period in
    // destination pixels, with no mask at 1 and the full mask at the number of stripes.
    const float maskVisibility = smoothstep(1, maskPeriod, maskPeriod * pattern[2] * Sx / Px);
    // The power softens the lower settings: strength 0.5 acts as about 0.33.
    const float maskStrength = std::pow(strengths[1], 1.6f);
    const float destY = call.y + 0.5f;
    // What depends on the line direction's constants only: the neighbour
    // offsets, and the stripe coverage of each physical column (the same
    // on every row of a segment of horizontal lines).
    const float lineSpacing = grid[0] > 0 && grid[3] > 0 ? grid[3] : grid[0] > 0 ? grid[0] : pattern[0] * Sy / Py;
    // The reach of the farthest taps: eight physical columns, but not more than 1.7 line spacings.
    // With a spacing of 4 and equal sizes that is 6.8 pixels, so the taps lie 0.85 apart.
    const float radius = std::min(8 * Sx / Px, 1.7f * lineSpacing);
    float offsets[17][2];
    for (int k = 1; k <= 8; ++k)
        for (int side = 0; side < 2; ++side) offsets[k][side] = (side == 0 ? -1.0f : 1.0f) * radius * k / 8;
    const bool twoStripes = apertureStyle || monochrome > 0.5f;
    const V3* stripes = retro::rasterStripeCoverage(call.x0, call.y, call.count, vertical, twoStripes, Px, Sx, maskFootprint, pattern[2],
                                             maskStrength > 0 && maskVisibility > 0);
    // On curved glass the taps leave the pixel's row, so the whole-row sums apply to flat
    // horizontal lines alone.
    const bool flatRows = !vertical && !(grid[0] > 0 && grid[2] > 0);
    // Together with beamAmount, this skips the whole-row sums where the lines are too fine to
    // show. It decides how the sums are made, not what they are: pixels without them gather their
    // own taps.
    const float rowLineVisibility = grid[0] > 0 ? smoothstep(1, 2, grid[0] * Py / Sy) : smoothstep(1, 2, pattern[0] * Sy / Py);
    const RasterTapSums taps = flatRows && beamAmount > 0 && rowLineVisibility > 0
                                   ? rasterTapSums(picture, call.x0, call.y, call.count, size[0], offsets)
                                   : RasterTapSums{};
    thread_local RasterTapPlaces places;
    // Reset on each call, since the thread's scratch still holds another row's positions.
    int placesFrom = -1;
    for (int i = 0; i < call.count; ++i) {
        const float destX = call.x0 + i + 0.5f;
        const Texel pixel = imaging::sampleTexel(picture, destX, destY);
        const Texel originalPixel = imaging::sampleTexel(original, destX, destY);
        V3 signal{pixel[0], pixel[1], pixel[2]};
        const float Dy = vertical ? destX : destY;
        const float physicalY = Dy * Py / Sy;
        float footprint = Py / Sy;
        float pitch = pattern[0];
        float lineVisibility = smoothstep(1, 2, pitch * Sy / Py);
        // Judged on the original picture rather than the processed one, so the earlier stages do
        // not shift which areas count as highlights.
        const float brightness = luma709(clamp01(encode(V3{originalPixel[0], originalPixel[1], originalPixel[2]})));
        // Bright areas get weaker lines and mask: full strength up to brightness 0.90, 0.65 at
        // 0.95 and 0.30 at 1.
        const float highlightStrength = 1 - 0.70f * clamp01((brightness - 0.90f) / 0.10f);
        float lineDepth = beamAmount * highlightStrength * 0.85f * lineVisibility;
        const float maskDepth = maskStrength * highlightStrength * 0.90f * maskVisibility;
        if (apertureStyle) {
            // Dark areas get up to 1.30 times the depth and bright ones 0.80, capped at 0.95 so
            // that a gap keeps some light.
            const float light = std::sqrt(clamp01(luma709(signal)));
            lineDepth = std::min(0.95f, lineDepth * (1.30f - 0.50f * light));
        }
        float line = 1, lineMean = 1, maskMean = 1;
        V3 grille{1, 1, 1};
        if (lineDepth > 0) {
            // Without a line grid the lines are counted in physical rows.
            float coordinate = physicalY - 0.5f;
            if (grid[0] > 0) {
                const float qx = vertical ? destY / size[1] * 2 - 1 : (destX - aperture[2]) / aperture[3] * 2 - 1;
                const float qy = vertical ? (destX - aperture[2]) / aperture[3] * 2 - 1 : destY / size[1] * 2 - 1;
                // The same 0.16 bend as the glass warp, so that the lines curve with the picture.
                const float stretch = 1 + grid[2] * 0.16f * qx * qx;
                // With a grid the position is in destination pixels, measured on the bent glass
                // and counted from the grid's start; the pitch that follows is in the same unit.
                coordinate = vertical ? aperture[1] + (qy * stretch + 1) * 0.5f * (size[0] - 2 * aperture[1]) - grid[1]
                                      : (qy * stretch + 1) * 0.5f * size[1] - grid[1];
                pitch = grid[0];
                // The bend spreads the position, so a pixel covers that much more of the line
                // pattern; widening the footprint with it keeps the filtering even towards the
                // edges.
                footprint = std::max(1.0f, Sy / Py) * stretch * (vertical ? (size[0] - 2 * aperture[1]) / aperture[3] : 1.0f);
                lineVisibility = smoothstep(1, 2, pitch * Py / Sy);  // P.y / S.y here, as the lattice branch has it
                lineDepth = beamAmount * highlightStrength * 0.85f * lineVisibility;
            }
            const bool curved = grid[0] > 0 && grid[2] > 0;
            // Red, green and blue in the first three lanes.
            const Texel middle{signal[0], signal[1], signal[2], 0};
            // The centre sample is the first term of both sums; the sixteen taps are added to it.
            Texel core = kCore[0] * middle, spread = kSpread[0] * middle;
            const bool summed = i >= taps.first && i < taps.last;
            if (summed) {
                // Copied as bytes, so the scratch need not have the alignment of a Texel.
                std::memcpy(&core, taps.core + 4 * (i - taps.first), sizeof core);
                std::memcpy(&spread, taps.spread + 4 * (i - taps.first), sizeof spread);
            } else {
                // Positions are made 64 pixels at a time, starting at the first pixel that needs
                // them, so a segment summed throughout computes none. A segment of 200 without
                // sums fills blocks at 0, 64, 128 and 192, the last for 8 pixels.
                if (placesFrom < 0 || i >= placesFrom + kRasterBlock) {
                    placesFrom = i;
                    rasterTapPlaces(places, picture, call.x0 + i, std::min(kRasterBlock, call.count - i), destY, vertical, curved,
                                    size, grid, aperture, offsets);
                }
                const int j = i - placesFrom;
                const float* pixels = picture.data();
                const std::ptrdiff_t above = 4 * static_cast<std::ptrdiff_t>(picture.stride());
                for (int t = 0; t < 16; ++t) {
                    Texel s;
                    if (const int row = places.row[t][j]; row >= 0) {
                        // The positions come from the block.
                        s = imaging::sampleTexelAt(pixels + above * row + 4 * static_cast<std::ptrdiff_t>(places.column[t][j]), above,
                                                   places.wx[t][j], places.wy[t][j]);
                    } else {
                        s = imaging::sampleTexel(picture, places.nx[t][j], places.ny[t][j]);
                    }
                    // Both sides of a pair share a weight: t = 0 and 1 take index 1, t = 14 and 15
                    // take index 8.
                    core += kCore[1 + t / 2] * s;
                    spread += kSpread[1 + t / 2] * s;
                }
            }
            // 0 on the middle of a line and 0.5 halfway between two lines.
            const float phase = std::fabs(fract(coordinate / pitch) - 0.5f);
            // From character 0.60 up the wide kernel is confined to the line's middle and gone at
            // phase 0.48; at character 0 it is not confined.
            const float tailEnvelope = mix(1, 1 - smoothstep(0.12f, 0.48f, phase), smoothstep(0, 0.60f, character));
            // Below character 0.25 part of the unfiltered signal remains, so the effect comes in
            // gradually from nothing.
            const float reconstruction = smoothstep(0, 0.25f, character);
            signal = mix(signal, mix(V3{core[0], core[1], core[2]}, V3{spread[0], spread[1], spread[2]}, tailAmount * tailEnvelope),
                         reconstruction);
            const float light = luma709(clamp01(encode(signal)));
            // Brighter lines are wider: from 0.22 of the pitch for black to 0.84 for white. The
            // lower bound that depends on the footprint keeps thin lines from falling between
            // pixels: a footprint of a quarter pitch gives at least 0.375.
            const float width = std::max(0.5f - 0.5f * footprint / pitch, 0.22f + 0.62f * std::pow(light, 0.65f));
            // The lower bound keeps the division in the next step away from zero.
            const float centre = coordinate / pitch, span = std::max(0.0001f, footprint / pitch);
            // The beam's mean over the pixel's footprint rather than its value at the centre,
            // which avoids moiré when the pitch is not a whole number of pixels.
            const float beam = clamp01((beamG(centre + span / 2, width) - beamG(centre - span / 2, width)) / span);
            line = 1 - lineDepth * (1 - beam);
            // The same darkening averaged over a whole period, from which the gain below works out
            // the light the lines take away.
            lineMean = 1 - lineDepth * (1 - (beamF(0.5f, width) - beamF(-0.5f, width)));
        }
        if (maskDepth > 0) {
            // A depth above zero needs both mask strength and mask visibility above zero, the
            // condition under which the stripes were made, so the pointer is set here. Vertical
            // lines have a single entry for the segment.
            const V3& cover = stripes[vertical ? 0 : i];
            if (twoStripes) {
                // Each channel is darkened on one stripe of two, so half the depth is lost on
                // average.
                maskMean = 1 - maskDepth * 0.5f;
                const float odd = cover[0];
                // One-colour tubes darken the odd stripe in all channels; otherwise red and blue
                // dim on the odd stripes and green on the even ones.
                if (monochrome > 0.5f) grille = V3{1 - maskDepth * odd, 1 - maskDepth * odd, 1 - maskDepth * odd};
                else grille = V3{1 - maskDepth * odd, 1 - maskDepth * (1 - odd), 1 - maskDepth * odd};
            } else {
                for (int k = 0; k < 3; ++k) grille[k] = 1 - maskDepth * (1 - cover[k]);
                // Each channel is lit on its own stripe and darkened on the other two, hence two
                // thirds of the depth.
                maskMean = 1 - maskDepth * 2.0f / 3.0f;
            }
        }
        const float peak = std::max({signal[0], signal[1], signal[2]});
        // Makes up for the light that lines and mask take, but not beyond the point where the
        // strongest channel reaches 1, which would shift the hue. A mean of 0.5 asks for 2; with a
        // peak of 0.8 it gets 1.25. The two lower bounds guard the divisions.
        const float gain = std::min(1 / std::max(0.12f, lineMean * maskMean), 1 / std::max(0.0001f, peak));
        // The gain is held at 1 or more, so a signal already above 1 is not dimmed by it; the line
        // itself is applied afterwards.
        const float g = std::max(1.0f, gain) * line;
        put(call.out, i, V3{signal[0] * g * grille[0], signal[1] * g * grille[1], signal[2] * g * grille[2]}, pixel[3]);
    }
}

// retroEdgeSoftness(centre, edge, dimensions, curvature)
void retroEdgeSoftnessRow(const imaging::ColourKernelCall& call) {
    const PixelSpan& centre = call.samples[0];
    const PixelSpan& edge = call.samples[1];
    const float w = call.vectors[0][0], h = call.vectors[0][1], curvature = call.vectors[1][0];
    // Folded at the middle, so both halves share one ramp from 0 at the centre to 1 at the edge.
    const float qy = std::fabs((call.y + 0.5f) / h * 2 - 1);
    for (int i = 0; i < call.count; ++i) {
        const float qx = std::fabs((call.x0 + i + 0.5f) / w * 2 - 1);
        // The larger coordinate makes the zone a rectangle rather than an ellipse: untouched in
        // the inner 35%, and from 95% outwards the edge picture by the full curvature.
        const float weight = smoothstep(0.35f, 0.95f, std::max(qx, qy));
        put(call.out, i, mix(rgbAt(centre, i), rgbAt(edge, i), weight * curvature), 1);
    }
}

// glassReflection(picture, reflection, amount): a screen blend.
void glassReflectionRow(const imaging::ColourKernelCall& call) {
    const PixelSpan& picture = call.samples[0];
    const PixelSpan& reflection = call.samples[1];
    const float amount = call.vectors[0][0];
    for (int i = 0; i < call.count; ++i) {
        // The colours are premultiplied and the blend needs them straight; a fully transparent
        // pixel gets 0 instead of a division by zero.
        const float a = picture.a[i], inverse = a > 0 ? 1 / a : 0;
        const float ra = reflection.a[i], rInverse = ra > 0 ? 1 / ra : 0;
        V3 c = rgbAt(picture, i), r = rgbAt(reflection, i);
        for (int k = 0; k < 3; ++k) {
            const float straight = c[k] * inverse;
            const float room = std::max(r[k] * rInverse, 0.0f);
            // Fills part of the room left below 1: 0.5 under a reflection of 0.5 at amount 1 gives
            // 0.75. A channel at or above 1 receives nothing. The picture's own alpha is put back,
            // so the reflection stays within its shape.
            c[k] = (straight + (1 - clamp01(straight)) * room * amount) * a;
        }
        put(call.out, i, c, a);
    }
}

void filterCrossfadeRow(const imaging::ColourKernelCall& call) {
    const PixelSpan& o = call.samples[0];
    const PixelSpan& f = call.samples[1];
    const float amount = call.vectors[0][0];
    // Amount 0 shows the first picture and 1 the second, mixed in linear light; the result is
    // opaque whatever the inputs' alpha.
    for (int i = 0; i < call.count; ++i) put(call.out, i, mix(rgbAt(o, i), rgbAt(f, i), amount), 1);
}

void retroPreviewToneRow(const imaging::ColourKernelCall& call) {
    const PixelSpan& p = call.samples[0];
    float points[12];
    // The three vectors hold one curve of twelve points in order, spread evenly over the encoded
    // luma 0...1.
    for (int v = 0; v < 3; ++v)
        for (int k = 0; k < 4; ++k) points[4 * v + k] = call.vectors[v][k];
    for (int i = 0; i < call.count; ++i) {
        const float alpha = p.a[i];
        const float inverse = alpha > 0 ? 1 / alpha : 0;
        const V3 c = clamp01(encode(V3{p.r[i] * inverse, p.g[i] * inverse, p.b[i] * inverse}));
        const float y = luma709(c);
        const float x = clamp01(y) * 11;
        // Held at the last of the eleven segments: luma 1 gives x = 11, segment 10 and fraction 1,
        // so the last point itself, without reading past the array. Luma 0.5 gives 5.5, halfway
        // between points 5 and 6.
        const int segment = std::min(static_cast<int>(std::floor(x)), 10);
        const float target = points[segment] + (points[segment + 1] - points[segment]) * (x - segment);
        const float peak = std::max({c[0], c[1], c[2]});
        // How much of the colour around the luma is kept. Darkening shrinks it in proportion.
        // Brightening keeps it whole unless the strongest channel would pass 1: luma 0.5 raised to
        // 0.8 with a peak of 0.9 leaves 0.2 / 0.4 = 0.5, which puts that channel exactly at 1.
        const float scale = target < y ? target / std::max(y, 0.00001f) : std::min(1.0f, (1 - target) / std::max(peak - y, 0.00001f));
        V3 out;
        // Decoded while straight, then premultiplied again, since the curve is not linear.
        for (int k = 0; k < 3; ++k) out[k] = decode1(clamp01(target + (c[k] - y) * scale)) * alpha;
        put(call.out, i, out, alpha);
    }
}

// arcadeCabinetLight(artwork, softAlpha, size)
void arcadeCabinetLightRow(const imaging::ColourKernelCall& call) {
    const PixelSpan& art = call.samples[0];
    const PixelSpan& soft = call.samples[1];
    const float w = call.vectors[0][0], h = call.vectors[0][1];
    const float uvY = (call.y + 0.5f) / h;
    // Full light up to 40% of the height, falling to 0.45 near the top of the y axis.
    const float topShade = 1 - 0.55f * smoothstep(0.40f, 0.98f, uvY);
    for (int i = 0; i < call.count; ++i) {
        const float a = art.a[i], inverse = a > 0 ? 1 / a : 0;
        const float uvX = (call.x0 + i + 0.5f) / w;
        // The distance to the nearest border as a fraction of the picture.
        const float edge = std::min({uvX, 1 - uvX, uvY, 1 - uvY});
        // Where the blurred alpha is low there is a hole in the cabinet, and the blur lets its
        // light reach the surrounding wood. The border term cancels it close to the outline, where
        // missing alpha is not the screen, and lets it through in full from 7% inwards.
        const float opening = std::pow(clamp01(1 - soft.a[i]), 1.2f) * smoothstep(0.005f, 0.07f, edge);
        // The cabinet keeps 0.105 of its own light everywhere, plus more near the opening, most in
        // blue: beside a full opening the factors are 0.295, 0.355 and 0.405.
        const V3 light{(0.105f + opening * 0.19f) * topShade, (0.105f + opening * 0.25f) * topShade, (0.105f + opening * 0.30f) * topShade};
        // Added rather than multiplied, so that black parts of the cabinet catch a little of the
        // light too.
        const V3 spill{opening * 0.0015f * topShade, opening * 0.0030f * topShade, opening * 0.0045f * topShade};
        const V3 c = rgbAt(art, i);
        // The light works on straight colour; multiplying by alpha at the end also keeps the spill
        // out of transparent pixels.
        put(call.out, i, V3{(c[0] * inverse * light[0] + spill[0]) * a, (c[1] * inverse * light[1] + spill[1]) * a,
                            (c[2] * inverse * light[2] + spill[2]) * a},
            a);
    }
}

// The registered rows run at the processor's level.
void arcadeDisplayRasterLevelRow(const imaging::GeneralKernelCall& call) { retro::retroRowKernels().raster(call); }
// These forwarders look up the chosen set when a row is run, so registering them does not depend
// on which set that will be.
void retroSignalLevelRow(const imaging::GeneralKernelCall& call) { retro::retroRowKernels().signal(call); }
void retroGhostLevelRow(const imaging::GeneralKernelCall& call) { retro::retroRowKernels().ghost(call); }
void retroGhostSignalLevelRow(const imaging::GeneralKernelCall& call) { retro::retroRowKernels().ghostSignal(call); }
void retroSurfaceLevelRow(const imaging::ColourKernelCall& call) { retro::retroRowKernels().surface(call); }
void glassReflectionLevelRow(const imaging::ColourKernelCall& call) { retro::retroRowKernels().reflection(call); }
void retroToneLevelRow(const imaging::ColourKernelCall& call) { retro::retroRowKernels().tone(call); }
void retroGlassLevelRowMap(const float (*v)[4], int count, int x0, int y, int n, float* sx, float* sy) {
    retro::retroRowKernels().glassRows(v, count, x0, y, n, sx, sy);
}
void retroEdgeSoftnessLevelRow(const imaging::ColourKernelCall& call) { retro::retroRowKernels().edgeSoftness(call); }

using T = ParameterType;
// Number, order and types must all agree; the names of the parameters are not compared.
bool parametersAre(const std::vector<KernelParameter>& p, std::vector<ParameterType> types) {
    if (p.size() != types.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (p[i].type != types[i]) return false;
    return true;
}
auto accepting(std::vector<ParameterType> types) {
    // The list is copied into the closure, since the registry calls it after this function has
    // returned.
    return [types](const std::vector<KernelParameter>& p) { return parametersAre(p, types); };
}

void registerRetroKernels() {
    // The accessors may first be called from several threads; call_once registers one time and
    // makes the others wait until it is done.
    static std::once_flag once;
    std::call_once(once, [] {
        imaging::registerGeneralKernel(
            {"desktopPixelHold", accepting({T::sample, T::vec2, T::vec2, T::vec2, T::vec2}), &desktopPixelHoldRow});
        imaging::registerColourKernel({"retroTone", accepting({T::sample, T::float1, T::float1, T::float1}), &retroToneLevelRow, nullptr});
        imaging::registerGeneralKernel({"retroGhost", accepting({T::sample, T::float1, T::float1}), &retroGhostLevelRow});
        imaging::registerGeneralKernel({"retroSignal",
                                        accepting({T::sample, T::vec2, T::float1, T::vec4, T::float1, T::float1, T::float1}),
                                        &retroSignalLevelRow});
        // The combined kernel lists the ghost's two arguments, then the read vector, then the
        // signal's arguments in their own order. ghostThenSignalRow cuts the list at these places,
        // so a change to either kernel has to be made here too.
        imaging::registerGeneralKernel({"retroGhostSignal",
                                        accepting({T::sample, T::float1, T::float1, T::vec4, T::vec2, T::float1, T::vec4, T::float1,
                                                   T::float1, T::float1}),
                                        &retroGhostSignalLevelRow});
        imaging::registerColourKernel({"retroPreviewTone", accepting({T::sample, T::vec4, T::vec4, T::vec4}), &retroPreviewToneRow,
                                       nullptr});
        imaging::registerColourKernel({"retroSurface",
                                       accepting({T::sample, T::sample, T::vec2, T::vec2, T::vec4, T::vec4, T::vec4, T::float1,
                                                  T::float1, T::vec4, T::float1}),
                                       &retroSurfaceLevelRow, nullptr});
        // A warp has no sample among its parameters; it is registered with both the point form and
        // the row form of the map.
        imaging::registerWarpKernel({"retroGlass", accepting({T::vec2, T::float1}), &retroGlassMap, &retroGlassLevelRowMap});
        imaging::registerGeneralKernel({"arcadeDisplayRaster",
                                        accepting({T::sample, T::sample, T::vec2, T::vec2, T::vec4, T::vec2, T::float1, T::vec4,
                                                   T::vec4, T::float1}),
                                        &arcadeDisplayRasterLevelRow});
        imaging::registerColourKernel(
            {"retroEdgeSoftness", accepting({T::sample, T::sample, T::vec2, T::float1}), &retroEdgeSoftnessLevelRow, nullptr});
        imaging::registerColourKernel(
            {"glassReflection", accepting({T::sample, T::sample, T::float1}), &glassReflectionLevelRow, nullptr});
        imaging::registerColourKernel(
            {"arcadeCabinetLight", accepting({T::sample, T::sample, T::vec2}), &arcadeCabinetLightRow, nullptr});
        imaging::registerColourKernel(
            {"filterCrossfade", accepting({T::sample, T::sample, T::float1}), &filterCrossfadeRow, nullptr});
    });
}

template <class Kernel>
std::optional<Kernel> compile(const char* source) {
    // Has to come before make(), which connects a source to its row function through the
    // registered name.
    registerRetroKernels();
    auto kernel = Kernel::make(source);
    // A source that does not compile gives none, and callers then go without the kernel, as
    // applyCabinetLight does.
    if (!kernel.ok()) return std::nullopt;
    return std::move(kernel).value();
}

// The sources' declarations; the bodies are the row functions above.
constexpr const char* kPixelHold =
    "kernel vec4 desktopPixelHold(sampler source, vec2 size, vec2 grid, vec2 origin, vec2 sourceOrigin) {\n"
    "    vec2 cell = floor((destCoord() - origin) * grid / size);\n"
    "    return sample(source, samplerTransform(source, sourceOrigin + cell + vec2(0.5)));\n}\n";
// Name, parameter order and types here must agree with the registration in registerRetroKernels,
// which checks the types.
constexpr const char* kTone = "kernel vec4 retroTone(__sample pixel, float brightness, float contrast, float saturation) { }\n";
constexpr const char* kGhost = "kernel vec4 retroGhost(sampler source, float offset, float amount) { }\n";
constexpr const char* kSignal =
    "kernel vec4 retroSignal(sampler source, vec2 size, float mode, vec4 tape, float noise, float time, float motion) { }\n";
// `read` is the vector ghostRead and ghostPlanesForSignal take apart: two margins, then the first
// and last picture column.
constexpr const char* kGhostSignal =
    "kernel vec4 retroGhostSignal(sampler source, float offset, float amount, vec4 read, vec2 size, float mode, vec4 tape,\n"
    "    float noise, float time, float motion) { }\n";
constexpr const char* kPreviewTone = "kernel vec4 retroPreviewTone(__sample pixel, vec4 a, vec4 b, vec4 c) { }\n";
constexpr const char* kSurface =
    "kernel vec4 retroSurface(__sample pixel, __sample halo, vec2 size, vec2 raster, vec4 pattern, vec4 glass, vec4 sweep,\n"
    "    float time, float motion, vec4 tint, float detunedNoise) { }\n";
constexpr const char* kGlass = "kernel vec2 retroGlass(vec2 size, float curvature) { }\n";
constexpr const char* kRaster =
    "kernel vec4 arcadeDisplayRaster(sampler picture, sampler original, vec2 size, vec2 physical, vec4 pattern,\n"
    "    vec2 strengths, float monochrome, vec4 grid, vec4 aperture, float gapAverage) { }\n";
constexpr const char* kEdgeSoftness =
    "kernel vec4 retroEdgeSoftness(__sample centre, __sample edge, vec2 dimensions, float curvature) { }\n";
constexpr const char* kGlassReflection = "kernel vec4 glassReflection(__sample picture, __sample reflection, float amount) { }\n";
constexpr const char* kCabinetLight = "kernel vec4 arcadeCabinetLight(__sample artwork, __sample softAlpha, vec2 size) { }\n";
constexpr const char* kCrossfade =
    "kernel vec4 filterCrossfade(__sample original, __sample filtered, float amount) {\n"
    "    return vec4(mix(original.rgb, filtered.rgb, amount), 1.0);\n}\n";

}  // namespace

namespace retro {

const float* retroHashLevels() {
    static const std::array<float, 4093> levels = [] {
        std::array<float, 4093> l;
        // The levels include both 0 and 1. Each is divided in double and rounded once, so the
        // table gives the same float as retroHash converted to float.
        for (int h = 0; h < 4093; ++h) l[h] = static_cast<float>(static_cast<double>(h) / 4092);
        return l;
    }();
    return levels.data();
}

// Callable forms of the inlined helpers, giving the values the rows here use.
float encodeValue(float c) { return encode1(c); }
float decodeValue(float c) { return decode1(c); }
float hashValue(float x, float y) { return hash(x, y); }

const RetroRowKernels& retroRowKernelsBase() {
    // Filled by position, so the order must follow the members of RetroRowKernels.
    static const RetroRowKernels kernels{&arcadeDisplayRasterRow, &retroSignalRow, &retroGhostRow, &retroGhostSignalRow,
                                         &retroSurfaceRow, &glassReflectionRow, &retroToneRow, &retroEdgeSoftnessRow, &retroGlassRowMap};
    return kernels;
}

GhostRead ghostRead(const imaging::GeneralKernelCall& call) {
    // The vector right after the ghost's own arguments.
    const float* read = call.vectors[kGhostVectors];
    const int left = call.x0 + static_cast<int>(read[0]);
    // The columns the signal will need from the ghosted row: the segment widened by the two
    // margins. With x0 = 100, 50 columns and margins -4 and 6, it starts at 96 and is 60 wide.
    return {left, call.x0 + call.count + static_cast<int>(read[1]) - left};
}

void ghostPlanesForSignal(const imaging::GeneralKernelCall& call, imaging::GeneralKernelFunction ghost, int from, int to,
                          float* const planes[4]) {
    // Fills the planes with the ghosted row over the signal's read, repeating the picture's edge
    // pixels beyond its first and last column. `from` must not be above 0 nor `to` below the
    // read's width, since the surplus on either side is filled with zeros.
    const GhostRead r = ghostRead(call);
    const float* read = call.vectors[kGhostVectors];
    const int firstColumn = static_cast<int>(read[2]), lastColumn = static_cast<int>(read[3]);
    // Plane index j holds column r.left + from + j.
    auto fill = [&](int begin, int end, const float (&value)[4]) {
        for (int k = 0; k < 4; ++k) std::fill(planes[k] + (begin - from), planes[k] + (end - from), value[k]);
    };
    // Zero past the read, filled last: a row may write whole lanes past its segment.
    auto clearPast = [&] {
        fill(from, 0, {0, 0, 0, 0});
        fill(r.width, to, {0, 0, 0, 0});
    };
    // A picture without columns has no edge to repeat, so the read is transparent black.
    if (lastColumn < firstColumn) {
        fill(0, r.width, {0, 0, 0, 0});
        return clearPast();
    }
    // The part of the read inside the picture. A read of columns 96 to 155 over a picture ending
    // at 119 runs the ghost on 96 to 119 and repeats column 119 in the remaining 36.
    const int first = std::clamp(r.left, firstColumn, lastColumn), last = std::clamp(r.left + r.width - 1, firstColumn, lastColumn);
    auto run = [&](int x0, int count, const imaging::PixelSpan& out) {
        // Passes the ghost's own vectors alone, so the ghost row sees the same call as when it
        // runs by itself.
        ghost(imaging::GeneralKernelCall{call.samplers, call.samplerCount, call.vectors, kGhostVectors, x0, call.y, count, out});
    };
    // Fails when the read lies wholly to one side: both ends are then clamped to the same edge
    // column, which is outside the read.
    if (first >= r.left && last < r.left + r.width) {
        // The picture's columns land where they belong, its edge pixels repeated around them.
        const int at = first - r.left - from, end = last - r.left - from + 1;
        run(first, last - first + 1, imaging::PixelSpan{planes[0] + at, planes[1] + at, planes[2] + at, planes[3] + at});
        // After the run, because the repeated pixels are taken from its output; the right-hand
        // fill also covers what the row may have written past its last column.
        fill(0, first - r.left, {planes[0][at], planes[1][at], planes[2][at], planes[3][at]});
        fill(last - r.left + 1, r.width, {planes[0][end - 1], planes[1][end - 1], planes[2][end - 1], planes[3][end - 1]});
        return clearPast();
    }
    // The read lies beside the picture: one edge pixel throughout.
    alignas(64) float edge[4][2 * platform::gpu::kLaneCount];
    run(first, 1, imaging::PixelSpan{edge[0], edge[1], edge[2], edge[3]});
    fill(0, r.width, {edge[0][0], edge[1][0], edge[2][0], edge[3][0]});
    clearPast();
}

void ghostThenSignalRow(const imaging::GeneralKernelCall& call, imaging::GeneralKernelFunction ghost,
                        imaging::GeneralKernelFunction signal) {
    // Runs both effects in one pass: the ghosted pixels of this row go into thread scratch, and
    // the signal then samples them as if they were its source. One row is enough, since the signal
    // shifts along x and samples at the row's own centre.
    const GhostRead r = ghostRead(call);
    thread_local std::vector<float> planeData, rowData;
    // Sixteen spare floats a plane, for rows that write whole lanes past the end.
    const std::size_t plane = static_cast<std::size_t>(std::max(r.width, 0)) + 16;
    if (planeData.size() < 4 * plane) planeData.resize(4 * plane);
    if (rowData.size() < 4 * plane) rowData.resize(4 * plane);
    float* const data = planeData.data();
    float* const planes[4] = {data, data + plane, data + 2 * plane, data + 3 * plane};
    ghostPlanesForSignal(call, ghost, 0, r.width, planes);
    // Rows write separate planes while samplers read four floats a pixel, so the planes are woven
    // together.
    imaging::interleaveSpan(imaging::PixelSpan{planes[0], planes[1], planes[2], planes[3]}, r.width, rowData.data());
    // Keeps the extent of the real source but stores only this row and these columns, so the
    // signal's positions need no translation.
    const imaging::Sampler row = imaging::Sampler::over(call.samplers[0].extent(), r.left, call.y, r.width, 1, rowData.data());
    // Skips the ghost's arguments and the read vector, so that the signal finds its own from index
    // 0.
    signal(imaging::GeneralKernelCall{&row, 1, call.vectors + kSignalVectorsFrom, call.vectorCount - kSignalVectorsFrom, call.x0, call.y,
                                      call.count, call.out});
}

const RetroRowKernels& retroRowKernels() {
    // Chosen on the first call and kept for the process.
    static const RetroRowKernels& chosen = platform::gpu::forCpuLaneLevel(retroRowKernelsBase, retroRowKernelsAvx2, retroRowKernelsAvx512);
    return chosen;
}

}  // namespace retro

double retroHash(double x, double y) {
    const double fx = std::floor(x), fy = std::floor(y);
    // Infinities and values that are not numbers have no cell; the answer is not a number either.
    if (!std::isfinite(fx) || !std::isfinite(fy)) return std::numeric_limits<double>::quiet_NaN();
    // Whole numbers below 4093^2 throughout, so integer steps give exactly
    // what the shading language's float steps give.
    auto start = [](double v) {
        // Below this bound the conversion to a 64-bit integer is within range; larger values go
        // through fmod instead.
        if (std::fabs(v) < 1e18) {
            const long long m = static_cast<long long>(v) % 4093;
            return static_cast<unsigned>(m < 0 ? m + 4093 : m);
        }
        const double m = std::fmod(v, 4093.0);  // exact
        return static_cast<unsigned>(m < 0 ? m + 4093 : m);
    };
    // The remainder runs from 0 to 4092, so the result covers 0...1 with both ends.
    return static_cast<double>(retroHashSteps(start(fx), start(fy))) / 4092;
}

// Each accessor compiles its kernel on the first call and keeps the outcome, so a failure is also
// kept and not tried again. The kernel type has to be the kind under which the name was
// registered.
#define VISTREL_RETRO_KERNEL(accessor, Type, source)                         \
    const std::optional<imaging::Type>& accessor() {                         \
        static const std::optional<imaging::Type> kernel = compile<imaging::Type>(source); \
        return kernel;                                                       \
    }
VISTREL_RETRO_KERNEL(desktopPixelHoldKernel, GeneralKernel, kPixelHold)
VISTREL_RETRO_KERNEL(retroToneKernel, ColourKernel, kTone)
VISTREL_RETRO_KERNEL(retroGhostKernel, GeneralKernel, kGhost)
VISTREL_RETRO_KERNEL(retroSignalKernel, GeneralKernel, kSignal)
VISTREL_RETRO_KERNEL(retroGhostSignalKernel, GeneralKernel, kGhostSignal)
VISTREL_RETRO_KERNEL(retroPreviewToneKernel, ColourKernel, kPreviewTone)
VISTREL_RETRO_KERNEL(retroSurfaceKernel, ColourKernel, kSurface)
VISTREL_RETRO_KERNEL(retroGlassKernel, WarpKernel, kGlass)
VISTREL_RETRO_KERNEL(arcadeDisplayRasterKernel, GeneralKernel, kRaster)
VISTREL_RETRO_KERNEL(retroEdgeSoftnessKernel, ColourKernel, kEdgeSoftness)
VISTREL_RETRO_KERNEL(glassReflectionKernel, ColourKernel, kGlassReflection)
VISTREL_RETRO_KERNEL(arcadeCabinetLightKernel, ColourKernel, kCabinetLight)
VISTREL_RETRO_KERNEL(filterCrossfadeKernel, ColourKernel, kCrossfade)
#undef VISTREL_RETRO_KERNEL

}  // namespace vistrel
