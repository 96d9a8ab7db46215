#pragma once
// The frame artwork catalogue: which RetroFrames picture belongs to a filter
// or a cabinet artwork, how it is prepared (cabinet lighting, exposure) and
// cut, and the caches that keep prepared pictures for the process. Main
// thread only (the surround view and the user frame library); no locks.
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

// Light-appearance variants by key, and the neighbours picture once loaded.
std::map<std::string, QImage>& litFrameImages();
std::optional<QImage>& neighboursImage();
// Loads the neighbours picture when it is not loaded yet; false when it cannot be read.
bool loadNeighboursImage();

}  // namespace vistrel
