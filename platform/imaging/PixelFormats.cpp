/*
 * Converts rows of pixels between stored formats (BGRA8 and RGBA16F) and planar premultiplied
 * linear floats. The transfer curve is defined for unpremultiplied colour, so encoded pixels are
 * divided by alpha, put through the curve and multiplied by alpha again. Eight-bit rows are handed
 * whole to the kernels from rowKernels(); half-float rows pass through a small stack buffer in
 * runs, with the kernels changing number format and layout and the curve applied here. The scalar
 * half conversions work on the bit patterns alone.
 */
#include "platform/imaging/PixelFormats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "platform/imaging/RowKernels.h"

namespace platform::imaging {
namespace {

// The sRGB decoding curve: 0.5 becomes about 0.214. Negative input takes the linear branch and
// input above 1 follows the power curve, so extended values are not clipped.
float decodeScalar(float c) { return c < 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }

// Built once on first use; initialisation of a function-local static is thread-safe, so concurrent
// workers may call this. An entry is right only for an opaque pixel's byte, as no alpha is divided
// out.
const std::array<float, 256>& decodeTable() {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) t[i] = decodeScalar(static_cast<float>(i) / 255.0f);
        return t;
    }();
    return table;
}

}  // namespace

// Linear is tested first and wins if a space answers yes to both questions; whatever matches
// neither is read as sRGB.
SourceEncoding sourceEncoding(const gpu::ColourSpace& space) {
    if (space.isLinear()) return SourceEncoding::linear;
    if (space.isDisplayP3()) return SourceEncoding::displayP3;
    return SourceEncoding::sRGB;
}

float halfToFloat(std::uint16_t h) {
    std::uint32_t sign = (h & 0x8000u) << 16, exp = (h >> 10) & 0x1f, mant = h & 0x3ff, bits;
    if (exp == 0) {
        if (mant == 0) bits = sign;
        else {
            // A subnormal half has no implicit leading 1, so the mantissa is shifted until one
            // appears in bit 10, lowering the exponent each time. For h = 1 that takes ten shifts,
            // from 113 to 103, giving 2^-24.
            exp = 127 - 15 + 1;
            while (!(mant & 0x400)) {
                mant <<= 1;
                --exp;
            }
            bits = sign | (exp << 23) | ((mant & 0x3ff) << 13);
        }
    } else if (exp == 31) {
        // Infinity has a zero mantissa; a NaN keeps its payload bits.
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        // Moves the exponent from bias 15 to bias 127: 0x3C00 has exponent 15, which becomes 127,
        // so the result is 1.0.
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

std::uint16_t floatToHalf(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    std::uint32_t sign = (bits >> 16) & 0x8000u;
    std::int32_t exp = static_cast<std::int32_t>((bits >> 23) & 0xff) - 127 + 15;
    std::uint32_t mant = bits & 0x7fffffu;
    // A NaN must keep a nonzero mantissa, or it would turn into infinity.
    if (((bits >> 23) & 0xff) == 0xff) return static_cast<std::uint16_t>(sign | 0x7c00u | (mant ? 0x200u : 0));
    // Magnitudes of 65536 and above become infinity.
    if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
    if (exp <= 0) {
        // Below 2^-25 even rounding up cannot reach the smallest half, 2^-24, so only the sign
        // remains.
        if (exp < -10) return static_cast<std::uint16_t>(sign);
        // Subnormal result: the implicit 1 is made explicit and shifted down with the rest. At
        // exactly 2^-25 the shift is 24, leaving 0 with the round bit set, which yields 1.
        // Rounding up to 0x400 correctly gives the smallest normal half.
        mant |= 0x800000u;
        std::uint32_t shift = static_cast<std::uint32_t>(14 - exp);
        std::uint32_t half = mant >> shift;
        if ((mant >> (shift - 1)) & 1u) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    std::uint32_t half = sign | (static_cast<std::uint32_t>(exp) << 10) | (mant >> 13);
    // A carry out of the mantissa runs into the exponent, as it should: 65520 gives 0x7BFF, then
    // 0x7C00, infinity.
    if (mant & 0x1000u) ++half;  // round half up
    return static_cast<std::uint16_t>(half);
}

namespace {
void decodeBGRA8Scalar(const std::uint8_t* px, int n, SourceEncoding encoding, PixelSpan out) {
    const auto& table = decodeTable();
    for (int i = 0; i < n; ++i) {
        const std::uint8_t* p = px + 4 * i;
        int a8 = p[3];
        float r, g, b, a = static_cast<float>(a8) / 255.0f;
        if (encoding == SourceEncoding::linear) {
            r = p[2] / 255.0f;
            g = p[1] / 255.0f;
            b = p[0] / 255.0f;
        } else if (a8 == 255) {
            // With alpha 1 the division drops out, so the table replaces a pow per channel.
            r = table[p[2]];
            g = table[p[1]];
            b = table[p[0]];
        } else if (a8 == 0) {
            r = g = b = 0;
        } else {
            // Byte 64 under alpha 128 is 0.5 unpremultiplied, decodes to about 0.214 and is stored
            // as about 0.107.
            r = decodeScalar(p[2] / 255.0f / a) * a;
            g = decodeScalar(p[1] / 255.0f / a) * a;
            b = decodeScalar(p[0] / 255.0f / a) * a;
        }
        if (encoding == SourceEncoding::displayP3) {
            // The matrix needs linear values, so it follows the curve; being linear, it may act on
            // premultiplied colour. The temporaries let each row read the original r, g and b.
            float rr = kP3ToSRGB[0][0] * r + kP3ToSRGB[0][1] * g + kP3ToSRGB[0][2] * b;
            float gg = kP3ToSRGB[1][0] * r + kP3ToSRGB[1][1] * g + kP3ToSRGB[1][2] * b;
            float bb = kP3ToSRGB[2][0] * r + kP3ToSRGB[2][1] * g + kP3ToSRGB[2][2] * b;
            r = rr;
            g = gg;
            b = bb;
        }
        out.r[i] = r;
        out.g[i] = g;
        out.b[i] = b;
        out.a[i] = a;
    }
}
}  // namespace

// The table and the scalar routine both derive from decodeScalar, so a change to the curve there
// reaches both arguments.
void decodeBGRA8Row(const std::uint8_t* px, int n, SourceEncoding encoding, PixelSpan out) {
    rowKernels().decodeBGRA8(px, n, encoding, out, decodeTable().data(), &decodeBGRA8Scalar);
}

// Half-float rows go through the stack a run of texels at a time: the
// halves as 4 floats a texel, then spread into the planes (or gathered
// from them first).
constexpr int kHalfRun = 128;

void decodeRGBA16FRow(const std::uint8_t* px, int n, SourceEncoding encoding, PixelSpan out) {
    const RowKernels& kernels = rowKernels();
    alignas(64) float rgba[4 * kHalfRun];
    // A row of 300 texels is handled as runs of 128, 128 and 44, so the stack buffer is enough for
    // any width without allocating.
    for (int i0 = 0; i0 < n; i0 += kHalfRun) {
        const int m = std::min(kHalfRun, n - i0);
        // A texel is four halves, 8 bytes, hence the byte offset and the count of 4 * m.
        kernels.halvesToFloats(reinterpret_cast<const std::uint16_t*>(px + 8 * static_cast<std::size_t>(i0)), 4 * m, rgba);
        const PixelSpan at{out.r + i0, out.g + i0, out.b + i0, out.a + i0};
        kernels.deinterleave(rgba, m, at);
        if (encoding == SourceEncoding::linear) continue;
        for (int i = 0; i < m; ++i) {
            const float a = at.a[i];
            // Also true for a NaN alpha. Such pixels keep their colour as read, avoiding a
            // division by zero.
            if (!(a > 0)) continue;
            at.r[i] = decodeScalar(at.r[i] / a) * a;
            at.g[i] = decodeScalar(at.g[i] / a) * a;
            at.b[i] = decodeScalar(at.b[i] / a) * a;
        }
    }
}

void encodeBGRA8Row(PixelSpan in, int n, SourceEncoding encoding, std::uint8_t* px) { rowKernels().encodeBGRA8(in, n, encoding, px); }

void encodeRGBA16FRow(PixelSpan in, int n, SourceEncoding encoding, std::uint8_t* px) {
    const RowKernels& kernels = rowKernels();
    alignas(64) float rgba[4 * kHalfRun];
    for (int i0 = 0; i0 < n; i0 += kHalfRun) {
        const int m = std::min(kHalfRun, n - i0);
        if (encoding == SourceEncoding::linear) {
            kernels.interleave(PixelSpan{in.r + i0, in.g + i0, in.b + i0, in.a + i0}, m, rgba);
        } else {
            // Inverse of decodeScalar: about 0.214 goes back to 0.5.
            auto enc = [](float c) { return c < 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f; };
            for (int i = 0; i < m; ++i) {
                float r = in.r[i0 + i], g = in.g[i0 + i], b = in.b[i0 + i], a = in.a[i0 + i];
                if (a > 0) {
                    // Negative channels are raised to 0 before encoding, while values above 1 are
                    // kept. Pixels without positive alpha, and rows in linear encoding, are
                    // written with their colour unchanged.
                    r = enc(std::max(r / a, 0.0f)) * a;
                    g = enc(std::max(g / a, 0.0f)) * a;
                    b = enc(std::max(b / a, 0.0f)) * a;
                }
                rgba[4 * i] = r, rgba[4 * i + 1] = g, rgba[4 * i + 2] = b, rgba[4 * i + 3] = a;
            }
        }
        kernels.floatsToHalves(rgba, 4 * m, reinterpret_cast<std::uint16_t*>(px + 8 * static_cast<std::size_t>(i0)));
    }
}

}  // namespace platform::imaging
