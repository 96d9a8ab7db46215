#pragma once
// The folder colours of a wallpaper: five light, soft colours taken from the
// right-hand fifth of a crop (where desktop icons sit), distinct in hue, in
// OKLab. Pure functions; any thread.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vistrel {

using Colour3 = std::array<double, 3>;

namespace WallpaperFolderColour {

struct Palette {
    std::vector<Colour3> colours;  // gamma-encoded sRGB 0...1, in order of preference; five
    bool operator==(const Palette&) const = default;
};

struct Sample {
    Colour3 rgb{};  // bytes / 255
    Colour3 lab{};  // OKLab
    int code = 0;   // 0xRRGGBB
};

}  // namespace WallpaperFolderColour

// OKLab conversions: the published transforms; the inverse pulls a and b
// towards grey (x0.9, at most 30 times) until the colour is inside sRGB.
Colour3 srgbToOKLab(const Colour3& rgb);
Colour3 oklabToSRGB(const Colour3& lab);
// The folder form of a colour: lightness clamped to t +- 0.025, chroma capped at 0.085.
Colour3 folderTone(const Colour3& rgb, double lightness);
// Samples by colour cell (the four high bits of each channel), each list in input order.
std::map<int, std::vector<WallpaperFolderColour::Sample>> groupSamplesByCell(
    const std::vector<WallpaperFolderColour::Sample>& samples);

// The palette of an image file (file URL or path); none when nothing usable can be read.
std::optional<WallpaperFolderColour::Palette> extractFolderPalette(const std::string& url);
// Extracts on the calling thread (the caller's queue) and delivers on the main run loop.
void extractFolderPaletteAsync(const std::string& url,
                               std::function<void(std::optional<WallpaperFolderColour::Palette>)> completion);

}  // namespace vistrel
