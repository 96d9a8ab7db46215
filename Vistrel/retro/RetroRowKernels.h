#pragma once
// The retro kernels' row functions per instruction-set level, and what the
// levels share. The base level is the portable code of RetroKernels.cpp;
// the lane levels (RetroRowKernels.inl in RetroRowKernelsAvx2/Avx512.cpp)
// compute the same maths a lane's width of pixels at a time (sixteen; eight
// in the AVX2 unit) and sample lane by lane where the base does (positions
// far outside the picture, taps off consecutive columns). Internal to the retro kernels and their tests. Any thread.
#include <array>

#include "platform/imaging/ColourKernel.h"
#include "platform/imaging/GeneralKernel.h"

namespace vistrel::retro {

struct RetroRowKernels {
    platform::imaging::GeneralKernelFunction raster;
    platform::imaging::GeneralKernelFunction signal;
    platform::imaging::GeneralKernelFunction ghost;
    // retroGhostSignal: the signal's row over the ghost's rows, made for it.
    platform::imaging::GeneralKernelFunction ghostSignal;
    platform::imaging::ColourKernelFunction surface;
    platform::imaging::ColourKernelFunction reflection;
    platform::imaging::ColourKernelFunction tone;
    platform::imaging::ColourKernelFunction edgeSoftness;
    platform::imaging::WarpKernelRowFunction glassRows;
};

// The variant for this processor, and each level (a lane level the build
// lacks is the base).
const RetroRowKernels& retroRowKernels();
const RetroRowKernels& retroRowKernelsBase();
const RetroRowKernels& retroRowKernelsAvx2();
const RetroRowKernels& retroRowKernelsAvx512();

// retroGhostSignal's vectors: the ghost's two (offset, amount), then the
// read (how far left, at most 0, and right of a segment the signal reads
// the ghost's picture; that picture's first and last column, whose pixels
// it repeats outward), then the signal's own.
inline constexpr int kGhostVectors = 2, kSignalVectorsFrom = 3;
// The store columns [left, left + width) of the ghost's picture that a
// retroGhostSignal segment's signal reads.
struct GhostRead {
    int left, width;
};
GhostRead ghostRead(const platform::imaging::GeneralKernelCall& call);
// The ghost's picture at row call.y as that read gives it (edge pixels
// repeated outward, zero past the read), by `ghost` over columns [left +
// from, left + to), from <= 0 and to >= width, into four planes of to -
// from + 16 floats; the ghost runs on the picture's columns within the read,
// as over a segment of its own. Any thread; allocates nothing.
void ghostPlanesForSignal(const platform::imaging::GeneralKernelCall& call, platform::imaging::GeneralKernelFunction ghost, int from,
                          int to, float* const planes[4]);
// retroGhostSignal as two kernels one after the other: the read's ghost
// rows interleaved into one store row, which `signal` samples. Any thread;
// no allocation once warm.
void ghostThenSignalRow(const platform::imaging::GeneralKernelCall& call, platform::imaging::GeneralKernelFunction ghost,
                        platform::imaging::GeneralKernelFunction signal);

// The kernels' sRGB encode and decode of one value, and their hash of two.
float encodeValue(float c);
float decodeValue(float c);
float hashValue(float x, float y);
// h / 4092 as retroHash rounds it to float, for h < 4093.
const float* retroHashLevels();

// The raster's neighbour weights: the pixel itself, then each pair k = 1...8.
inline constexpr float kRasterCore[9] = {0.346906331f, 0.237693724f, 0.076459980f, 0.011546800f, 0.000818653f,
                                         0.000027249f, 0.000000426f, 0.000000003f, 0.0f};
inline constexpr float kRasterSpread[9] = {0.133571220f, 0.126352961f, 0.106955472f, 0.081015040f, 0.054912770f,
                                           0.033306279f, 0.018076899f, 0.008779440f, 0.003815529f};

// The stripe coverage of the physical columns of a raster row segment (see
// RetroKernels.cpp); kept per thread, valid until the thread's next call.
const std::array<float, 3>* rasterStripeCoverage(int x0, int y, int count, bool vertical, bool twoStripes, float Px, float Sx,
                                                 float footprint, float w, bool wanted);

}  // namespace vistrel::retro
