/*
 * Finds the PNG that belongs to a filter or a cabinet artwork, reads it, applies exposure or
 * cabinet light where called for, and keeps the result in caches shared by the whole process. A
 * request looks in its cache first, makes the picture with the cache lock released, then stores
 * it. prepareFramePictures does this slow work for a whole look, and framePicturesReady checks the
 * same keys without making anything, so the two must stay in step.
 */
#include "Vistrel/retro/RetroFrameCatalogue.h"

#include <array>
#include <cstring>
#include <mutex>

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

// The one context of catalogue work: no intermediate caching, extended
// linear sRGB. Its renders take turns, whichever thread asks.
const imaging::Context& frameRenderContext() {
    static const imaging::Context context(platform::gpu::Device::create({"retro frames", 2}));
    return context;
}
QImage render(const imaging::Image& image, const imaging::Rect& extent) {
    // Separate from the cache lock, so look-ups go on while a picture renders.
    static std::mutex turns;
    std::lock_guard lock(turns);
    return imaging::renderQImage(frameRenderContext(), image, extent);
}

// The caches: held only to look up and store; pictures are made outside it,
// so a look-up never waits for a read or a render.
struct Caches {
    std::mutex mutex;
    std::map<RetroFilter, QImage> frames;
    std::map<std::string, QImage> artwork;
    std::map<std::string, QImage> lit;
    std::optional<QImage> neighbours;
};
Caches& caches() {
    static Caches c;
    return c;
}
template <typename Map, typename Key>
std::optional<QImage> lookUp(const Map& map, const Key& key) {
    // Answers a copy taken under the lock, so the caller's picture stays valid when the cache is
    // cleared afterwards.
    std::lock_guard lock(caches().mutex);
    if (auto it = map.find(key); it != map.end()) return it->second;
    return std::nullopt;
}
// Stores a made picture unless another thread stored one first; answers the stored one.
template <typename Map, typename Key>
QImage store(Map& map, const Key& key, QImage picture) {
    std::lock_guard lock(caches().mutex);
    // emplace leaves an existing entry alone: of two threads that made the same picture, the later
    // one drops its own and both answer the first.
    return map.emplace(key, std::move(picture)).first->second;
}

std::string artworkName(ArcadeFrameArtwork artwork, bool landscape) {
    return std::string(toString(artwork)) + (landscape ? "-landscape-v1" : "-v1");
}

std::optional<QImage> readPicture(const std::string& name) {
    // The folder is asked for on each read and failures are not remembered, so a later request
    // tries again.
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
    // Reached only by a value outside the enumerators.
    return std::nullopt;
}

}  // namespace

QImage adjustExposure(const QImage& image, double ev) {
    const imaging::Image input = imaging::imageFromQImage(image);
    if (input.isEmpty()) return image;
    const QImage out = render(imaging::exposureAdjusted(input, ev), input.extent());
    return out.isNull() ? image : out;
}

QImage applyCabinetLight(const QImage& image) {
    const imaging::Image input = imaging::imageFromQImage(image);
    const auto& kernel = arcadeCabinetLightKernel();
    if (input.isEmpty() || !kernel) return image;
    const imaging::Rect e = input.extent();
    // 4.5% of the shorter side, at least 2: a 1000 x 800 picture blurs with sigma 36.
    const double sigma = std::max(std::min(e.width, e.height) * 0.045, 2.0);
    // The edge pixels are extended before blurring. Otherwise the emptiness around the picture
    // would lower the alpha near its borders, and the kernel, which takes missing alpha for the
    // screen opening, would light them.
    const imaging::Image softAlpha = imaging::gaussianBlurred(input.clampedToExtent(), sigma, e);
    auto lit = kernel->apply(e, {input, softAlpha, imaging::Vector(e.width, e.height)});
    if (!lit) return image;
    const QImage out = render(*lit, e);
    return out.isNull() ? image : out;
}

std::optional<QImage> retroFrameImage(RetroFilter filter) {
    if (auto cached = lookUp(caches().frames, filter)) return cached;
    const auto name = frameName(filter);
    if (!name) return std::nullopt;
    auto picture = readPicture(*name);
    if (!picture) return std::nullopt;
    // Lit before it is stored, so the cache holds the finished picture and the light is applied
    // once.
    if (filter == RetroFilter::arcadePortrait) picture = applyCabinetLight(*picture);
    return store(caches().frames, filter, std::move(*picture));
}

std::optional<QImage> arcadeArtworkImage(ArcadeFrameArtwork artwork, bool landscape) {
    const std::string name = artworkName(artwork, landscape);
    if (auto cached = lookUp(caches().artwork, name)) return cached;
    auto picture = readPicture(name);
    if (!picture) return std::nullopt;
    // -1.75 EV multiplies linear light by 2^-1.75, about 0.30; only the portrait picture of this
    // artwork is darkened.
    if (artwork == ArcadeFrameArtwork::platformer && !landscape) picture = adjustExposure(*picture, -1.75);
    return store(caches().artwork, name, std::move(*picture));
}

QRectF frameSliceRect(RetroFilter style) {
    // The rectangle is x, y, width, height, so the right and bottom margins are what remains: here
    // 1 - 0.0215 - 0.8864, about 0.092 on the right against 0.022 on the left.
    if (style == RetroFilter::monochromeTV) return {0.0215311004784689, 0.03719447396386823, 0.8863636363636364, 0.9117959617428267};
    if (style == RetroFilter::vhs) return {0.023923444976076555, 0.04357066950053135, 0.867822966507177, 0.9011689691817216};
    return {0.1, 0.1, 0.8, 0.8};
}

double arcadeSideFraction(bool portrait, std::optional<ArcadeFrameArtwork> artwork) {
    // Landscape pictures share one fraction, whatever the artwork.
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
    // The cuts meet without gaps: the left seam starts at 0.155 where the left neighbour ends, and
    // the right seam ends at 0.845 where the right neighbour starts.
    static const std::array<NeighbourCut, 4> cuts = {{{0, 0.155}, {0.845, 0.155}, {0.155, 0.03}, {0.815, 0.03}}};
    return cuts;
}

QImage litFrameImage(const std::string& key, const QImage& image) {
    // The key alone decides: on a hit `image` is not looked at, so different pictures need
    // different keys.
    if (auto cached = lookUp(caches().lit, key)) return *cached;
    return store(caches().lit, key, adjustExposure(image, 0.4));
}

std::string arcadeLitKey(RetroFilter filter, std::optional<ArcadeFrameArtwork> artwork) {
    // Built from the settings' filter rather than the normalised style, because the filter also
    // decides between the portrait and landscape picture.
    return std::string(toString(filter)) + ":" + (artwork ? std::string(toString(*artwork)) : "classic");
}

std::optional<QImage> neighboursImage() {
    std::lock_guard lock(caches().mutex);
    return caches().neighbours;
}

bool loadNeighboursImage() {
    if (neighboursImage()) return true;
    auto picture = readPicture("arcade-neighbours-v1");
    if (!picture) return false;
    std::lock_guard lock(caches().mutex);
    // Checked again under the lock, since another thread may have stored the picture during the
    // read; the first one stays.
    if (!caches().neighbours) caches().neighbours = std::move(picture);
    return true;
}

namespace {

// The picture the look is cut from, as the surround view chooses it: the
// chosen cabinet artwork, else the style's frame.
bool framePictureReady(const FramePictures& need) {
    if (need.artwork && isArcadeFilter(need.style) &&
        lookUp(caches().artwork, artworkName(*need.artwork, need.filter != RetroFilter::arcadePortrait)))
        return true;
    // A style without a frame name, such as off, counts as ready: no picture will ever be cached
    // for it, and waiting would not end.
    return !frameName(need.style) || lookUp(caches().frames, need.style).has_value();
}

std::optional<QImage> framePicture(const FramePictures& need) {
    std::optional<QImage> image;
    if (need.artwork && isArcadeFilter(need.style)) image = arcadeArtworkImage(*need.artwork, need.filter != RetroFilter::arcadePortrait);
    // The style's own frame stands in when no artwork applies or its file cannot be read.
    return image ? image : retroFrameImage(need.style);
}

}  // namespace

bool framePicturesReady(const FramePictures& need) {
    if (!framePictureReady(need)) return false;
    // The lit keys here must be built exactly as in prepareFramePictures; with a different key the
    // look would never count as ready.
    if (need.lit && isArcadeFilter(need.style) && !lookUp(caches().lit, arcadeLitKey(need.filter, need.artwork))) return false;
    if (need.neighbours && !neighboursImage()) return false;
    if (need.neighbours && need.lit && !lookUp(caches().lit, std::string(kNeighboursLitKey))) return false;
    return true;
}

void prepareFramePictures(const FramePictures& need) {
    const auto image = framePicture(need);
    // The light variant is made from the base picture, so that one is fetched first; without it
    // nothing is lit.
    if (image && need.lit && isArcadeFilter(need.style)) (void)litFrameImage(arcadeLitKey(need.filter, need.artwork), *image);
    // The order of the conditions matters: the neighbours picture is loaded even when no light
    // variant is wanted, and it is dereferenced only after loading answered true.
    if (need.neighbours && loadNeighboursImage() && need.lit) (void)litFrameImage(kNeighboursLitKey, *neighboursImage());
}

void forgetFramePicturesForTesting() {
    std::lock_guard lock(caches().mutex);
    caches().frames.clear();
    caches().artwork.clear();
    caches().lit.clear();
    caches().neighbours.reset();
}

}  // namespace vistrel
