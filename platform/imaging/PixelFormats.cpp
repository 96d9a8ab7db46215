#include "platform/imaging/PixelFormats.h"

#include <array>
#include <cmath>
#include <cstring>

#include "platform/imaging/RowKernels.h"

namespace platform::imaging {
namespace {


float decodeScalar(float c) { return c < 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }

const std::array<float, 256>& decodeTable() {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) t[i] = decodeScalar(static_cast<float>(i) / 255.0f);
        return t;
    }();
    return table;
}

}  // namespace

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
            exp = 127 - 15 + 1;
            while (!(mant & 0x400)) {
                mant <<= 1;
                --exp;
            }
            bits = sign | (exp << 23) | ((mant & 0x3ff) << 13);
        }
    } else if (exp == 31) {
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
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
    if (((bits >> 23) & 0xff) == 0xff) return static_cast<std::uint16_t>(sign | 0x7c00u | (mant ? 0x200u : 0));
    if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
    if (exp <= 0) {
        if (exp < -10) return static_cast<std::uint16_t>(sign);
        mant |= 0x800000u;
        std::uint32_t shift = static_cast<std::uint32_t>(14 - exp);
        std::uint32_t half = mant >> shift;
        if ((mant >> (shift - 1)) & 1u) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    std::uint32_t half = sign | (static_cast<std::uint32_t>(exp) << 10) | (mant >> 13);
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
            r = table[p[2]];
            g = table[p[1]];
            b = table[p[0]];
        } else if (a8 == 0) {
            r = g = b = 0;
        } else {
            r = decodeScalar(p[2] / 255.0f / a) * a;
            g = decodeScalar(p[1] / 255.0f / a) * a;
            b = decodeScalar(p[0] / 255.0f / a) * a;
        }
        if (encoding == SourceEncoding::displayP3) {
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

void decodeBGRA8Row(const std::uint8_t* px, int n, SourceEncoding encoding, PixelSpan out) {
    rowKernels().decodeBGRA8(px, n, encoding, out, decodeTable().data(), &decodeBGRA8Scalar);
}

void decodeRGBA16FRow(const std::uint8_t* px, int n, SourceEncoding encoding, PixelSpan out) {
    for (int i = 0; i < n; ++i) {
        std::uint16_t h[4];
        std::memcpy(h, px + 8 * i, 8);
        float r = halfToFloat(h[0]), g = halfToFloat(h[1]), b = halfToFloat(h[2]), a = halfToFloat(h[3]);
        if (encoding != SourceEncoding::linear && a > 0) {
            r = decodeScalar(r / a) * a;
            g = decodeScalar(g / a) * a;
            b = decodeScalar(b / a) * a;
        }
        out.r[i] = r;
        out.g[i] = g;
        out.b[i] = b;
        out.a[i] = a;
    }
}

void encodeBGRA8Row(PixelSpan in, int n, SourceEncoding encoding, std::uint8_t* px) { rowKernels().encodeBGRA8(in, n, encoding, px); }

void encodeRGBA16FRow(PixelSpan in, int n, SourceEncoding encoding, std::uint8_t* px) {
    for (int i = 0; i < n; ++i) {
        float r = in.r[i], g = in.g[i], b = in.b[i], a = in.a[i];
        if (encoding != SourceEncoding::linear && a > 0) {
            auto enc = [](float c) { return c < 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f; };
            r = enc(std::max(r / a, 0.0f)) * a;
            g = enc(std::max(g / a, 0.0f)) * a;
            b = enc(std::max(b / a, 0.0f)) * a;
        }
        std::uint16_t h[4] = {floatToHalf(r), floatToHalf(g), floatToHalf(b), floatToHalf(a)};
        std::memcpy(px + 8 * i, h, 8);
    }
}

}  // namespace platform::imaging
