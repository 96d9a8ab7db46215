/*
 * Derives five folder colours from the right-hand strip of a picture. extractFolderPalette samples
 * opaque pixels on a coarse grid, groups them into RGB cells, scores one real pixel per cell and
 * picks those whose hues lie apart. Each pick then goes through folderTone, which brings them all
 * close to one target lightness taken from the strip's median. No state is kept between calls. The
 * async form does all its work before it returns and defers only the completion.
 */
#include "Vistrel/wallpaper/WallpaperFolderColour.h"

#include <algorithm>
#include <cmath>

#include "Vistrel/foundation/MainRunLoopTimers.h"
#include "Vistrel/wallpaper/WallpaperFiles.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/imaging/ImageFile.h"

namespace vistrel {

using WallpaperFolderColour::Palette;
using WallpaperFolderColour::Sample;

namespace {

double decode(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double encode(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }

// The cubes undo the cube roots of srgbToOKLab. The result is linear light and may lie outside
// 0...1, which oklabToSRGB uses as its test for a colour that sRGB cannot hold.
Colour3 linearFromLab(const Colour3& lab) {
    const double l_ = lab[0] + 0.3963377774 * lab[1] + 0.2158037573 * lab[2];
    const double m_ = lab[0] - 0.1055613458 * lab[1] - 0.0638541728 * lab[2];
    const double s_ = lab[0] - 0.0894841775 * lab[1] - 1.2914855480 * lab[2];
    const double l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
    return {+4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
            -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
            -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s};
}

double chroma(const Colour3& lab) { return std::hypot(lab[1], lab[2]); }

struct Candidate {
    Sample sample;
    double weight = 0;
};

// Whether x may join `chosen` at `threshold` degrees.
bool passes(const Sample& x, const std::vector<Sample>& chosen, double threshold) {
    for (const Sample& c : chosen) {
        // Equal colours are refused even at threshold 0, so duplicates enter a palette only
        // through the padding steps.
        if (c.code == x.code) return false;
        // At or below 0.018 chroma a colour counts as grey, because its hue angle means little.
        // Two greys are 0 degrees apart and can join only at threshold 0; a grey and a coloured
        // sample count as 90 apart, which passes every threshold.
        const bool cc = chroma(c.lab) > 0.018, xc = chroma(x.lab) > 0.018;
        double apart = 0;
        if (cc && xc) {
            // Angles on either side of the wrap look far apart: 170 and -170 degrees differ by
            // 340, and 360 - 340 gives the real distance of 20.
            double d = std::fabs(std::atan2(c.lab[2], c.lab[1]) - std::atan2(x.lab[2], x.lab[1])) * 180.0 / M_PI;
            apart = std::min(d, 360.0 - d);
        } else if (cc != xc) {
            apart = 90;
        }
        if (apart < threshold) return false;
    }
    return true;
}

constexpr double kThresholds[] = {45, 35, 25, 15, 0};

}  // namespace

Colour3 srgbToOKLab(const Colour3& rgb) {
    const double r = decode(rgb[0]), g = decode(rgb[1]), b = decode(rgb[2]);
    const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
            1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
            0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

Colour3 oklabToSRGB(const Colour3& lab) {
    Colour3 current = lab;
    Colour3 linear = linearFromLab(current);
    auto outside = [](const Colour3& c) {
        return std::any_of(c.begin(), c.end(), [](double v) { return v < -0.000001 || v > 1.000001; });
    };
    // Shrinking a and b by the same factor keeps the hue and the lightness. After 30 rounds about
    // 4 percent of the chroma is left (0.9^30), and the clamp below takes what still lies outside.
    for (int i = 0; i < 30 && outside(linear); ++i) {
        current[1] *= 0.9;
        current[2] *= 0.9;
        linear = linearFromLab(current);
    }
    return {encode(std::clamp(linear[0], 0.0, 1.0)), encode(std::clamp(linear[1], 0.0, 1.0)),
            encode(std::clamp(linear[2], 0.0, 1.0))};
}

Colour3 folderTone(const Colour3& rgb, double t) {
    const Colour3 lab = srgbToOKLab(rgb);
    const double c = chroma(lab);
    // The factor only shrinks: chroma 0.17 gives 0.5, chroma 0.05 stays at 1. A pure grey skips
    // the division by zero.
    const double k = c > 0 ? std::min(0.085 / c, 1.0) : 1.0;
    const double l = std::min(std::max(lab[0], t - 0.025), t + 0.025);
    return oklabToSRGB({l, k * lab[1], k * lab[2]});
}

std::map<int, std::vector<Sample>> groupSamplesByCell(const std::vector<Sample>& samples) {
    std::map<int, std::vector<Sample>> cells;
    for (const Sample& s : samples) {
        const int r = (s.code >> 16) & 0xFF, g = (s.code >> 8) & 0xFF, b = s.code & 0xFF;
        // The key packs the three high nibbles, so 0xF08040 lands in cell 0xF84.
        cells[(r >> 4) << 8 | (g >> 4) << 4 | (b >> 4)].push_back(s);
    }
    return cells;
}

std::optional<Palette> extractFolderPalette(const std::string& url) {
    auto path = wallpaperFilePath(url);
    if (!path) return std::nullopt;
    auto decoded = platform::imaging::readImageFile(*path);
    if (!decoded) return std::nullopt;
    const platform::gpu::PixelBuffer& image = **decoded;
    const int w = image.width(), h = image.height();
    if (w < 1 || h < 1) return std::nullopt;
    // A width of 1000 gives x0 = 800 and a strip of 200 columns; a width of 1 gives x0 = 0, so the
    // strip still has a column.
    const int x0 = int(std::floor(0.8 * w));
    const int o = w - x0, m = h;
    if (o < 1 || m < 1) return std::nullopt;

    // Premultiplied BGRA: only fully opaque pixels are used, whose bytes are the colour itself.
    const int rows = std::min(m, 192), columns = std::min(o, 192);
    std::vector<Sample> samples;
    samples.reserve(std::size_t(rows) * std::size_t(columns));
    for (int i = 0; i < rows; ++i) {
        const int y = int((std::int64_t(2 * i + 1) * m) / (2 * rows));
        const std::uint8_t* row = image.baseAddress() + std::size_t(y) * image.bytesPerRow();
        for (int j = 0; j < columns; ++j) {
            const int x = x0 + int((std::int64_t(2 * j + 1) * o) / (2 * columns));
            const std::uint8_t* p = row + 4 * std::size_t(x);
            if (p[3] != 255) continue;
            Sample s;
            s.rgb = {p[2] / 255.0, p[1] / 255.0, p[0] / 255.0};
            s.lab = srgbToOKLab(s.rgb);
            s.code = p[2] * 65536 + p[1] * 256 + p[0];
            samples.push_back(s);
        }
    }
    const std::size_t n = samples.size();
    if (n == 0) return std::nullopt;

    std::vector<double> lightness;
    for (const Sample& s : samples) lightness.push_back(s.lab[0]);
    // Only the element at n / 2 has to be in its sorted place; for an even count that is the upper
    // of the two middle values.
    std::nth_element(lightness.begin(), lightness.begin() + std::ptrdiff_t(n / 2), lightness.end());
    const double t0 = (lightness[n / 2] - 0.3) / 0.4;
    // A median of 0.5 gives t0 = 0.5 and a target of 0.82. Medians up to 0.3 give 0.8, and from
    // 0.7 upwards the target stays at 0.84.
    const double target = t0 >= 0 ? 0.8 + 0.04 * std::min(t0, 1.0) : 0.8;

    std::vector<Candidate> candidates;
    // A full grid of 36,864 samples asks for 36 per cell; below 3000 samples the floor is 3, so
    // one or two stray pixels cannot supply a colour.
    const std::size_t minimum = n < 3000 ? 3 : n / 1000;
    for (const auto& [cell, group] : groupSamplesByCell(samples)) {
        const std::size_t k = group.size();
        if (k < minimum) continue;
        Colour3 mean{0, 0, 0};
        for (const Sample& s : group)
            for (int c = 0; c < 3; ++c) mean[c] += s.rgb[c];
        for (double& v : mean) v /= double(k);
        // The mean may be a colour that occurs nowhere in the picture, so the sample nearest to it
        // stands for the cell. Equal distances go to the lower code, not to whichever came first.
        const Sample* best = nullptr;
        double bestDistance = 0;
        for (const Sample& s : group) {
            double d = 0;
            for (int c = 0; c < 3; ++c) d += (s.rgb[c] - mean[c]) * (s.rgb[c] - mean[c]);
            if (!best || d < bestDistance || (d == bestDistance && s.code < best->code)) {
                best = &s;
                bestDistance = d;
            }
        }
        const double l = best->lab[0];
        if (!(l > 0.18 && l < 0.96)) continue;
        const double e = (l - 0.72) / 0.28;
        // Lightness scores best at 0.72. The power 0.3 flattens the share, so a cell with 1
        // percent of the samples still gets about 0.25. Chroma lifts the last factor from 0.45 for
        // grey to 1 at 0.055.
        const double weight = (0.35 + 0.65 * std::exp(-e * e)) * std::pow(double(k) / double(n), 0.3) *
                              (0.45 + 0.55 * std::min(chroma(best->lab) / 0.055, 1.0));
        candidates.push_back({*best, weight});
    }
    // Cells do not share codes, so the tie-break leaves no two candidates equal and the order is
    // fully determined.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.weight != b.weight ? a.weight > b.weight : a.sample.code < b.sample.code;
    });

    Palette palette;
    // Reached when the cells are all too small, too dark or too light. The first sample exists
    // because n is above 0 here.
    if (candidates.empty()) {
        palette.colours.assign(5, folderTone(samples.front().rgb, target));
        return palette;
    }
    std::vector<Sample> chosen;
    // Each round starts afresh, so the three leading colours all meet the same threshold. If even
    // threshold 0 yields fewer than three, every candidate is already in and copies of the first
    // fill the gap.
    for (double threshold : kThresholds) {
        chosen.clear();
        for (const Candidate& c : candidates) {
            if (passes(c.sample, chosen, threshold)) chosen.push_back(c.sample);
            if (chosen.size() == 3) break;
        }
        if (chosen.size() == 3) break;
    }
    while (chosen.size() < 3) chosen.push_back(chosen.front());
    // Unlike the rounds above, this one keeps what is chosen and adds to it, from the strictest
    // threshold to the laxest.
    for (double threshold : kThresholds) {
        for (const Candidate& c : candidates) {
            if (chosen.size() == 5) break;
            if (passes(c.sample, chosen, threshold)) chosen.push_back(c.sample);
        }
        if (chosen.size() == 5) break;
    }
    while (chosen.size() < 5) chosen.push_back(chosen.front());
    for (const Sample& s : chosen) palette.colours.push_back(folderTone(s.rgb, target));
    return palette;
}

void extractFolderPaletteAsync(const std::string& url, std::function<void(std::optional<Palette>)> completion) {
    auto palette = extractFolderPalette(url);
    // A failed extraction is delivered too, as none, so a caller waiting for its completion still
    // hears back.
    scheduleMainRunLoopTimer([completion = std::move(completion), palette] { completion(palette); }, platform::Seconds::zero());
}

}  // namespace vistrel
