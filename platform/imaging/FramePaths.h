#pragma once
// What a frame-rate chain of kernels needs beside images and samplers:
// intermediates computed once, warps mapped a row at a time, and a bilinear
// sample as one vector for kernels' inner loops. Any thread.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>

#include "platform/imaging/Image.h"
#include "platform/imaging/Sampler.h"

namespace platform::imaging {

// `image` evaluated whole into memory the first time any of its rows is
// asked for (rows spread over the threads) and served from there after: for
// an intermediate that one consumer reads whole and another row by row, so
// that it is computed once. An image without a finite extent comes back as
// it is.
Image materialised(const Image& image);

// Image::warped with the map given a row segment at a time: the source
// positions of the centres (x0 + i + 0.5, y + 0.5), i < n.
using WarpRowMap = std::function<void(int x0, int y, int n, double* sourceX, double* sourceY)>;
Image warpedByRows(const Image& image, Rect extent, Rect region, WarpRowMap map);
// The same for a map that finds the positions in single precision, handed as
// they are: the same samples, from half the positions' memory.
using WarpFloatRowMap = std::function<void(int x0, int y, int n, float* sourceX, float* sourceY)>;
Image warpedByFloatRows(const Image& image, Rect extent, Rect region, WarpFloatRowMap map);

// Sampler::sample's four channels as one vector.
typedef float Texel __attribute__((vector_size(16)));

// The texel at `p` blended with its right-hand neighbour by `wx`.
inline __attribute__((always_inline)) Texel texelAlongRow(const float* p, float wx) {
    Texel a, b;
    std::memcpy(&a, p, sizeof a);
    std::memcpy(&b, p + 4, sizeof b);
    return a + (b - a) * wx;
}

// The bilinear blend of the texel at `p0`, its right-hand neighbour and the
// two `above` floats on, by `wx` and `wy`: sampleTexel's interior case, for
// callers that found the position themselves.
inline __attribute__((always_inline)) Texel sampleTexelAt(const float* p0, std::ptrdiff_t above, float wx, float wy) {
    const Texel lower = texelAlongRow(p0, wx);
    const Texel upper = texelAlongRow(p0 + above, wx);
    return lower + (upper - lower) * wy;
}

inline __attribute__((always_inline)) Texel sampleTexel(const Sampler& s, double x, double y) {
    const double fx = x - 0.5, fy = y - 0.5;
    if (std::fabs(fx) < 1e9 && std::fabs(fy) < 1e9) {
        // floor(), exact in this range.
        int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
        ix -= fx < ix;
        iy -= fy < iy;
        const int cx = ix - s.left(), cy = iy - s.bottom();
        const float wx = static_cast<float>(fx - ix), wy = static_cast<float>(fy - iy);
        if (cx >= 0 && cy >= 0 && cx < s.width() - 1 && cy < s.height()) {
            const float* p0 = s.row(cy) + 4 * cx;
            if (cy < s.height() - 1) return sampleTexelAt(p0, 4 * static_cast<std::ptrdiff_t>(s.stride()), wx, wy);
            // On the last stored row (as in a one-row store) the row above has no weight.
            if (wy == 0) return texelAlongRow(p0, wx);
        }
    }
    const auto p = s.sample(x, y);
    return Texel{p[0], p[1], p[2], p[3]};
}

}  // namespace platform::imaging
