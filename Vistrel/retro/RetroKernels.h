#pragma once
// The retro kernels: compiled once per process from their source text on
// first use and shared by every display and thread. None when compilation
// failed (a defect of the build; callers leave the stage's input in place).
#include <optional>

#include "platform/imaging/ColourKernel.h"
#include "platform/imaging/GeneralKernel.h"

namespace vistrel {

const std::optional<platform::imaging::GeneralKernel>& desktopPixelHoldKernel();
// The source column (or row) of the held cell over destination pixel `i`
// of desktopPixelHold(source, size, grid, origin, sourceOrigin), one axis's
// values, found as the kernel finds it.
int heldCellIndex(int i, float size, float grid, float origin, float sourceOrigin);
const std::optional<platform::imaging::ColourKernel>& retroToneKernel();
const std::optional<platform::imaging::GeneralKernel>& retroGhostKernel();
const std::optional<platform::imaging::GeneralKernel>& retroSignalKernel();
// retroGhostSignal: the signal over the ghost's picture (edges repeated),
// in one pass that hands the ghost's rows to the signal as they are made.
const std::optional<platform::imaging::GeneralKernel>& retroGhostSignalKernel();
const std::optional<platform::imaging::ColourKernel>& retroPreviewToneKernel();
const std::optional<platform::imaging::ColourKernel>& retroSurfaceKernel();
const std::optional<platform::imaging::WarpKernel>& retroGlassKernel();
const std::optional<platform::imaging::GeneralKernel>& arcadeDisplayRasterKernel();
const std::optional<platform::imaging::ColourKernel>& retroEdgeSoftnessKernel();
const std::optional<platform::imaging::ColourKernel>& glassReflectionKernel();
// arcadeCabinetLight(artwork, softAlpha, size): the dark cabinet lit by its screen.
const std::optional<platform::imaging::ColourKernel>& arcadeCabinetLightKernel();
// filterCrossfade(original, filtered, amount): rgb mixed by amount, alpha 1.
const std::optional<platform::imaging::ColourKernel>& filterCrossfadeKernel();

// The kernels' bounded hash of a 2-vector into 0...1 (cells wrap every 4093).
double retroHash(double x, double y);

}  // namespace vistrel
