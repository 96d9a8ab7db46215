// Included by one unit per instruction-set level, with ROW_KERNELS_GETTER set
// to that level's getter; everything else here is internal to the unit.
#include <cstring>

#include "platform/gpu/Lanes.h"
#include "platform/imaging/RowKernels.h"

namespace platform::imaging {
namespace {

using namespace platform::gpu;

constexpr float kSRGBToP3[3][3] = {{0.8224621f, 0.1775380f, 0.0000000f},
                                   {0.0331941f, 0.9668058f, 0.0000000f},
                                   {0.0170827f, 0.0723974f, 0.9105199f}};

PLATFORM_LANE_INLINE FloatLanes encodeLanes(FloatLanes c) {
    return select(c < splat<FloatLanes>(0.0031308f), c * 12.92f, 1.055f * vpowPositive(c, 1.0f / 2.4f) - 0.055f);
}

void encodeBGRA8(PixelSpan in, int n, SourceEncoding encoding, std::uint8_t* px) {
    for (int i0 = 0; i0 < n; i0 += kLaneCount) {
        FloatLanes a = vclamp(loadLanes(in.a + i0), 0.0f, 1.0f);
        FloatLanes inv = select(a > FloatLanes{}, 1.0f / a, FloatLanes{});
        FloatLanes r = loadLanes(in.r + i0) * inv, g = loadLanes(in.g + i0) * inv, b = loadLanes(in.b + i0) * inv;
        if (encoding == SourceEncoding::displayP3) {
            FloatLanes rr = kSRGBToP3[0][0] * r + kSRGBToP3[0][1] * g + kSRGBToP3[0][2] * b;
            FloatLanes gg = kSRGBToP3[1][0] * r + kSRGBToP3[1][1] * g + kSRGBToP3[1][2] * b;
            FloatLanes bb = kSRGBToP3[2][0] * r + kSRGBToP3[2][1] * g + kSRGBToP3[2][2] * b;
            r = rr;
            g = gg;
            b = bb;
        }
        if (encoding != SourceEncoding::linear) {
            r = encodeLanes(vmax(r, FloatLanes{}));
            g = encodeLanes(vmax(g, FloatLanes{}));
            b = encodeLanes(vmax(b, FloatLanes{}));
        }
        // Each value lies in [0.5, 255.5]: truncated, as a cast to a byte
        // truncates, and packed four bytes a pixel in the lanes.
        auto byte = [](FloatLanes v) { return __builtin_convertvector(v, IntLanes); };
        const IntLanes packed = byte(vclamp(b, 0.0f, 1.0f) * a * 255.0f + 0.5f) | byte(vclamp(g, 0.0f, 1.0f) * a * 255.0f + 0.5f) << 8 |
                                byte(vclamp(r, 0.0f, 1.0f) * a * 255.0f + 0.5f) << 16 | byte(a * 255.0f + 0.5f) << 24;
        const int count = n - i0 < kLaneCount ? n - i0 : kLaneCount;
        std::memcpy(px + 4 * i0, &packed, 4 * static_cast<std::size_t>(count));
    }
}

PLATFORM_LANE_INLINE FloatLanes lookUp(const float* table, IntLanes index) {
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    return reinterpret_cast<FloatLanes>(
        _mm512_mask_i32gather_ps(_mm512_setzero_ps(), static_cast<__mmask16>(-1), reinterpret_cast<__m512i>(index), table, 4));
#elif defined(__AVX2__)
    __m256i parts[sizeof(index) / 32];
    __m256 out[sizeof(index) / 32];
    std::memcpy(parts, &index, sizeof index);
    for (std::size_t i = 0; i < sizeof(index) / 32; ++i) out[i] = _mm256_i32gather_ps(table, parts[i], 4);
    FloatLanes r;
    std::memcpy(&r, out, sizeof r);
    return r;
#else
    FloatLanes r;
    for (int k = 0; k < kLaneCount; ++k) r[k] = table[index[k]];
    return r;
#endif
}

void decodeBGRA8(const std::uint8_t* px, int n, SourceEncoding encoding, PixelSpan out, const float* table, ScalarDecodeRow scalar) {
    int i0 = 0;
    if (encoding != SourceEncoding::linear) {
        for (; i0 + kLaneCount <= n; i0 += kLaneCount) {
            IntLanes texels;
            std::memcpy(&texels, px + 4 * i0, sizeof texels);
            if (any(((texels >> 24) & 0xff) != 255)) {
                scalar(px + 4 * i0, kLaneCount, encoding, PixelSpan{out.r + i0, out.g + i0, out.b + i0, out.a + i0});
                continue;
            }
            FloatLanes r = lookUp(table, (texels >> 16) & 0xff), g = lookUp(table, (texels >> 8) & 0xff), b = lookUp(table, texels & 0xff);
            if (encoding == SourceEncoding::displayP3) {
                FloatLanes rr = kP3ToSRGB[0][0] * r + kP3ToSRGB[0][1] * g + kP3ToSRGB[0][2] * b;
                FloatLanes gg = kP3ToSRGB[1][0] * r + kP3ToSRGB[1][1] * g + kP3ToSRGB[1][2] * b;
                FloatLanes bb = kP3ToSRGB[2][0] * r + kP3ToSRGB[2][1] * g + kP3ToSRGB[2][2] * b;
                r = rr;
                g = gg;
                b = bb;
            }
            storeLanes(out.r + i0, r);
            storeLanes(out.g + i0, g);
            storeLanes(out.b + i0, b);
            storeLanes(out.a + i0, splat<FloatLanes>(1.0f));
        }
    }
    if (i0 < n) scalar(px + 4 * i0, n - i0, encoding, PixelSpan{out.r + i0, out.g + i0, out.b + i0, out.a + i0});
}

void colourControls(PixelSpan in, PixelSpan out, int count, float saturation, float brightness, float contrast) {
    bool simple = brightness == 0 && contrast == 1;
    for (int i = 0; i < count; i += kLaneCount) {
        FloatLanes r = loadLanes(in.r + i), g = loadLanes(in.g + i), b = loadLanes(in.b + i), a = loadLanes(in.a + i);
        if (!simple) {
            FloatLanes inv = select(a > FloatLanes{}, 1.0f / a, FloatLanes{});
            r *= inv;
            g *= inv;
            b *= inv;
        }
        // Mixing premultiplied values with their luminance equals mixing the
        // straight colour: both are linear in the colour.
        FloatLanes y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
        r = y + (r - y) * saturation;
        g = y + (g - y) * saturation;
        b = y + (b - y) * saturation;
        if (!simple) {
            r = ((r + brightness) - 0.5f) * contrast + 0.5f;
            g = ((g + brightness) - 0.5f) * contrast + 0.5f;
            b = ((b + brightness) - 0.5f) * contrast + 0.5f;
            r *= a;
            g *= a;
            b *= a;
        }
        storeLanes(out.r + i, r);
        storeLanes(out.g + i, g);
        storeLanes(out.b + i, b);
        storeLanes(out.a + i, a);
    }
}

}  // namespace

const RowKernels& ROW_KERNELS_GETTER() {
    static const RowKernels kernels{&encodeBGRA8, &decodeBGRA8, &colourControls};
    return kernels;
}

}  // namespace platform::imaging
