#pragma once
// A desktop as a capture shows it, for the grade benchmarks: a photographic
// desktop picture, a menu bar, windows with text (a document, a list, a
// terminal) and their shadows, and a dock, drawn at twice the point size,
// opaque BGRA tagged sRGB. Built by DesktopScene.cpp, which a benchmark
// compiles in.
#include <cstdint>
#include <memory>

#include "platform/gpu/PixelBuffer.h"

namespace vistrel::bench {

std::shared_ptr<platform::gpu::PixelBuffer> makeDesktopScene(int width, int height);

// Opaque uniformly random colours, from `seed`.
std::shared_ptr<platform::gpu::PixelBuffer> makeNoiseFrame(int width, int height, std::uint32_t seed);

// Overwrites the tile at (x0, y0) of `frame` with `size` x `size` pixels of
// `from` taken at (fromX, fromY): a change made of colours a desktop shows.
void replaceTile(platform::gpu::PixelBuffer& frame, int x0, int y0, int size, const platform::gpu::PixelBuffer& from, int fromX, int fromY);

}  // namespace vistrel::bench
