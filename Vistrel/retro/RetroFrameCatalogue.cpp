#include "Vistrel/retro/RetroFrameCatalogue.h"

#include <array>
#include <cstring>

#include "Vistrel/retro/RetroFrames.h"
#include "Vistrel/retro/RetroKernels.h"
#include "platform/gpu/Device.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/imaging/Context.h"
#include "platform/imaging/Filters.h"
#include "platform/imaging/ImageFile.h"
#include "platform/imaging/QtImages.h"

namespace vistrel {
namespace {

namespace imaging = platform::imaging;

// The one context of catalogue work: no intermediate caching, extended linear sRGB.
const imaging::Context& frameRenderContext() {
    static const imaging::Context context(platform::gpu::Device::create({"retro frames", 2}));
    return context;
}

std::optional<QImage> readPicture(const std::string& name) {
    const auto folder = retroFramesFolder();
    if (!folder) return std::nullopt;
    auto buffer = imaging::readImageFile(*folder + "/" + name + ".png");
    if (!buffer) return std::nullopt;
    return imaging::pictureFromPixelBuffer(**buffer);
}

std::optional<std::string> frameName(RetroFilter filter) {
    switch (filter) {
        case RetroFilter::off: return std::nullopt;
        case RetroFilter::custom: return "custom";
        case RetroFilter::greenTerminal:
        case RetroFilter::amberTerminal: return std::string(toString(filter)) + "-night-v1";
        case RetroFilter::colourCRT: return "colourCRT";
        case RetroFilter::monochromeTV: return "monochromeTV-v4";
        case RetroFilter::vhs: return "vhs-v4";
        case RetroFilter::arcadePortrait: return "arcadePortrait";
        case RetroFilter::arcadeLandscape: return "arcade-classic-landscape-v1";
    }
    return std::nullopt;
}

}  // namespace

QImage adjustExposure(const QImage& image, double ev) {
    const imaging::Image input = imaging::imageFromQImage(image);
    if (input.isEmpty()) return image;
    const QImage out = imaging::renderQImage(frameRenderContext(), imaging::exposureAdjusted(input, ev), input.extent());
    return out.isNull() ? image : out;
}

QImage applyCabinetLight(const QImage& image) {
    const imaging::Image input = imaging::imageFromQImage(image);
    const auto& kernel = arcadeCabinetLightKernel();
    if (input.isEmpty() || !kernel) return image;
    const imaging::Rect e = input.extent();
    const double sigma = std::max(std::min(e.width, e.height) * 0.045, 2.0);
    const imaging::Image softAlpha = imaging::gaussianBlurred(input.clampedToExtent(), sigma, e);
    auto lit = kernel->apply(e, {input, softAlpha, imaging::Vector(e.width, e.height)});
    if (!lit) return image;
    const QImage out = imaging::renderQImage(frameRenderContext(), *lit, e);
    return out.isNull() ? image : out;
}

std::optional<QImage> retroFrameImage(RetroFilter filter) {
    static std::map<RetroFilter, QImage> cache;
    if (auto it = cache.find(filter); it != cache.end()) return it->second;
    const auto name = frameName(filter);
    if (!name) return std::nullopt;
    auto picture = readPicture(*name);
    if (!picture) return std::nullopt;
    if (filter == RetroFilter::arcadePortrait) picture = applyCabinetLight(*picture);
    cache[filter] = *picture;
    return picture;
}

std::optional<QImage> arcadeArtworkImage(ArcadeFrameArtwork artwork, bool landscape) {
    static std::map<std::string, QImage> cache;
    const std::string name = std::string(toString(artwork)) + (landscape ? "-landscape-v1" : "-v1");
    if (auto it = cache.find(name); it != cache.end()) return it->second;
    auto picture = readPicture(name);
    if (!picture) return std::nullopt;
    if (artwork == ArcadeFrameArtwork::platformer && !landscape) picture = adjustExposure(*picture, -1.75);
    cache[name] = *picture;
    return picture;
}

QRectF frameSliceRect(RetroFilter style) {
    if (style == RetroFilter::monochromeTV) return {0.0215311004784689, 0.03719447396386823, 0.8863636363636364, 0.9117959617428267};
    if (style == RetroFilter::vhs) return {0.023923444976076555, 0.04357066950053135, 0.867822966507177, 0.9011689691817216};
    return {0.1, 0.1, 0.8, 0.8};
}

double arcadeSideFraction(bool portrait, std::optional<ArcadeFrameArtwork> artwork) {
    if (!portrait) return 0.15;
    if (!artwork) return 0.264;
    switch (*artwork) {
        case ArcadeFrameArtwork::space: return 0.25;
        case ArcadeFrameArtwork::fantasy: return 0.264;
        case ArcadeFrameArtwork::racing: return 0.25;
        case ArcadeFrameArtwork::platformer: return 0.21;
        case ArcadeFrameArtwork::military: return 0.24;
        case ArcadeFrameArtwork::aerial: return 0.235;
    }
    return 0.264;
}

const std::array<NeighbourCut, 4>& arcadeNeighbourCuts() {
    static const std::array<NeighbourCut, 4> cuts = {{{0, 0.155}, {0.845, 0.155}, {0.155, 0.03}, {0.815, 0.03}}};
    return cuts;
}

std::map<std::string, QImage>& litFrameImages() {
    static std::map<std::string, QImage> images;
    return images;
}

std::optional<QImage>& neighboursImage() {
    static std::optional<QImage> image;
    return image;
}

bool loadNeighboursImage() {
    if (neighboursImage()) return true;
    neighboursImage() = readPicture("arcade-neighbours-v1");
    return neighboursImage().has_value();
}

}  // namespace vistrel
