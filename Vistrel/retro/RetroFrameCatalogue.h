#pragma once
// The frame artwork catalogue: which RetroFrames picture belongs to a filter
// or a cabinet artwork, how it is prepared (cabinet lighting, exposure) and
// cut, and the caches that keep prepared pictures for the process. Any
// thread: the caches are locked only to look up and store, never while a
// picture is read or lit, and renders through the one context take turns.
#include <array>
#include <map>
#include <optional>
#include <string>

#include <QImage>
#include <QRectF>

#include "Vistrel/colour/RetroSettings.h"

namespace vistrel {

// The prepared frame picture of a filter; none for off, without the folder
// or when the file cannot be read (a failure is not cached).
std::optional<QImage> retroFrameImage(RetroFilter filter);
// The prepared picture of a cabinet artwork (`landscape`: every filter but arcadePortrait).
std::optional<QImage> arcadeArtworkImage(ArcadeFrameArtwork artwork, bool landscape);
// The picture through "CIExposureAdjust" at `ev`; the input when rendering fails.
QImage adjustExposure(const QImage& image, double ev);
// The cabinet darkened to about a tenth, lit by a cool spill from its
// transparent screen opening; the input when the kernel or rendering fails.
QImage applyCabinetLight(const QImage& image);

// The 3 x 3 cut of a bezel picture, in fractions (x from the left, y from the top).
QRectF frameSliceRect(RetroFilter style);
// The fraction of an arcade picture's width each side panel takes.
double arcadeSideFraction(bool portrait, std::optional<ArcadeFrameArtwork> artwork);
// The cuts of the neighbours picture (x start, width), in the order left
// neighbour, right neighbour, left seam, right seam.
struct NeighbourCut {
    double x, width;
};
const std::array<NeighbourCut, 4>& arcadeNeighbourCuts();

// The light-appearance (+0.4 EV) variant stored under `key`, made from
// `image` on first need.
QImage litFrameImage(const std::string& key, const QImage& image);
// The key of an arcade picture's light variant: the filter, ":", the artwork or "classic".
std::string arcadeLitKey(RetroFilter filter, std::optional<ArcadeFrameArtwork> artwork);
inline constexpr const char* kNeighboursLitKey = "ultrawide-neighbours-v1";
// The neighbours picture once loaded; loadNeighboursImage() loads it when it
// is not loaded yet and answers false when it cannot be read.
std::optional<QImage> neighboursImage();
bool loadNeighboursImage();

// The catalogue pictures one look of the surround view shows. Reading and
// lighting them takes seconds on a loaded machine, so the view has them made
// off the main thread (prepareFramePictures) and lays the frame out once
// framePicturesReady answers true.
struct FramePictures {
    RetroFilter filter = RetroFilter::off;     // the settings' filter (the light variant's key)
    RetroFilter style = RetroFilter::off;      // the normalised style
    std::optional<ArcadeFrameArtwork> artwork;  // the chosen cabinet artwork, arcade styles only
    bool lit = false;                          // light appearance on an arcade style: the +0.4 EV variant
    bool neighbours = false;                   // an ultrawide arcade frame: the neighbours picture
    bool operator==(const FramePictures&) const = default;
};
// Whether every picture of `need` is made; cache look-ups only, any thread.
bool framePicturesReady(const FramePictures& need);
// Makes every picture of `need` that is not made yet; any thread, slow.
void prepareFramePictures(const FramePictures& need);
// Forgets every prepared picture, so a test sees the first need again.
void forgetFramePicturesForTesting();

}  // namespace vistrel
