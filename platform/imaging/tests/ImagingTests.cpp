#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/gpu/Device.h"
#include "platform/gpu/Lanes.h"
#include "platform/imaging/ColourControls.h"
#include "platform/imaging/ColourKernel.h"
#include "platform/imaging/Context.h"
#include "platform/testing/TestSystem.h"

namespace platform::imaging {
namespace {

// out = first sample x the vector's first component (alpha kept).
void scaleKernel(const ColourKernelCall& call) {
    using namespace platform::gpu;
    const PixelSpan& in = call.samples[0];
    float k = call.vectors[0][0];
    for (int i = 0; i < call.count; i += kLaneCount) {
        storeLanes(call.out.r + i, loadLanes(in.r + i) * k);
        storeLanes(call.out.g + i, loadLanes(in.g + i) * k);
        storeLanes(call.out.b + i, loadLanes(in.b + i) * k);
        storeLanes(call.out.a + i, loadLanes(in.a + i));
    }
}

class ImagingTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerColourKernel({"scale",
                              [](const std::vector<KernelParameter>& p) {
                                  return p.size() == 2 && p[0].type == ParameterType::sample && p[1].type == ParameterType::float1;
                              },
                              &scaleKernel, nullptr});
        device = gpu::Device::create({"test", 3});
        queue = device->makeCommandQueue();
    }
    std::shared_ptr<gpu::PixelBuffer> gradient(int w, int h, gpu::ColourSpace space) {
        auto pb = gpu::PixelBuffer::make(w, h);
        pb->setAttachment(gpu::PixelBufferAttachment::colourSpace, space);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = pb->baseAddress() + y * pb->bytesPerRow() + 4 * x;
                p[0] = static_cast<std::uint8_t>((x * 7 + y) & 0xff);
                p[1] = static_cast<std::uint8_t>((x * 3 + y * 5) & 0xff);
                p[2] = static_cast<std::uint8_t>((x + y * 11) & 0xff);
                p[3] = 255;
            }
        return pb;
    }
    std::shared_ptr<gpu::Texture> renderToTexture(const Image& image, int w, int h, gpu::ColourSpace space) {
        auto texture = device->makeTexture({gpu::PixelFormat::bgra8Unorm, w, h, gpu::TextureUsage::shaderWrite});
        Context context(device);
        auto buffer = queue->makeCommandBuffer();
        EXPECT_TRUE(context.render(image, texture, *buffer, Rect{0, 0, double(w), double(h)}, space).ok());
        buffer->commit();
        buffer->waitUntilCompleted();
        return texture;
    }
    std::shared_ptr<gpu::Device> device;
    std::shared_ptr<gpu::CommandQueue> queue;
};

TEST_F(ImagingTest, EncodedSourcesRoundTripExactly) {
    for (auto space : {gpu::ColourSpace::sRGB(), gpu::ColourSpace::displayP3()}) {
        auto pb = gradient(300, 40, space);  // 300 > one lane group and not a multiple of it
        auto texture = renderToTexture(Image::fromPixelBuffer(pb), 300, 40, space);
        int worst = 0;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 300 * 4; ++x)
                worst = std::max(worst, std::abs(int(texture->row(y)[x]) - int(pb->baseAddress()[y * pb->bytesPerRow() + x])));
        EXPECT_EQ(worst, 0) << space.name();
    }
}

TEST_F(ImagingTest, KernelsClipToTheirExtentAndRejectBadArguments) {
    auto source = Image::fromPixelBuffer(gradient(64, 8, gpu::ColourSpace::sRGB()));
    auto kernel = ColourKernel::make("kernel vec4 scale(__sample s, float k) { return s * k; }");
    ASSERT_TRUE(kernel.ok());
    auto half = kernel->apply(Rect{10, 0, 20, 8}, {source, 0.5});
    ASSERT_TRUE(half);
    Context context(device);
    auto reference = context.renderLinear(source, Rect{0, 0, 64, 8});
    auto pixels = context.renderLinear(*half, Rect{0, 0, 64, 8});
    for (int x = 0; x < 64; ++x) {
        float expected = x >= 10 && x < 30 ? reference[4 * x] * 0.5f : 0.0f;
        EXPECT_FLOAT_EQ(pixels[4 * x], expected) << x;
    }
    EXPECT_FALSE(kernel->apply(Rect{0, 0, 64, 8}, {0.5, source}));
    EXPECT_FALSE(kernel->apply(Rect{0, 0, 64, 8}, {source}));
    EXPECT_FALSE(ColourKernel::make("kernel vec4 nothing(__sample s) { return s; }").ok());
    EXPECT_FALSE(ColourKernel::make("kernel vec4 scale(__sample s, vec3 k) { return s; }").ok());
    setColourKernelCompilationFails(true);
    EXPECT_FALSE(ColourKernel::make("kernel vec4 scale(__sample s, float k) { return s * k; }").ok());
    setColourKernelCompilationFails(false);
}

TEST_F(ImagingTest, ColourControlsSaturationMixesWithLuminance) {
    std::vector<float> px = {0.8f, 0.2f, 0.1f, 1.0f, 0.4f, 0.1f, 0.05f, 0.5f};  // the same colour, half covered
    auto image = Image::fromLinearPixels(2, 1, px);
    auto controls = ColourControls::make();
    EXPECT_FALSE(controls->outputImage());
    controls->setInputImage(image);
    controls->setSaturation(0);
    Context context(device);
    auto grey = context.renderLinear(*controls->outputImage(), Rect{0, 0, 2, 1});
    float y0 = 0.2126f * 0.8f + 0.7152f * 0.2f + 0.0722f * 0.1f;
    EXPECT_NEAR(grey[0], y0, 1e-6);
    EXPECT_NEAR(grey[2], y0, 1e-6);
    EXPECT_NEAR(grey[4], y0 * 0.5f, 1e-6);  // premultiplied stays premultiplied
    EXPECT_EQ(grey[7], 0.5f);
}

// A strong reduction evaluates only the input columns its pixels read: the
// same values as a pixel at a time, and as a mild reduction's whole rows;
// also over an input that is itself moved by a part of a pixel (whose own
// columns, one small segment after another, take the per-thread cache's
// places meanwhile).
TEST_F(ImagingTest, AStrongReductionGivesWhatEachOfItsPixelsGivesAlone) {
    auto controls = ColourControls::make();
    controls->setInputImage(Image::fromPixelBuffer(gradient(400, 40, gpu::ColourSpace::sRGB())));
    controls->setSaturation(0.3);
    const Image graded = *controls->outputImage();
    Context context(device);
    // Strong reductions, and mild ones whose whole rows are still read.
    for (const Image& input : {graded, graded.transformed(1, 1, 0.5, 0.25)})
    for (const auto& [sx, sy, tx, ty] : {std::array<double, 4>{10.0 / 400, 10.0 / 40, 0, 0}, {0.031, 0.3, 0.37, -0.2},
                                          {7.0 / 400, 1, 0.5, 0}, {0.5, 0.5, 0.25, 0}, {0.3, 0.7, 0, 0.1}}) {
        const Image small = input.transformed(sx, sy, tx, ty);
        const std::vector<float> whole = context.renderLinear(small, Rect{0, 0, 10, 10});
        ASSERT_EQ(whole.size(), 400u);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 10; ++x) {
                // Rows come top first: the top row of the bounds is its highest.
                const std::vector<float> alone = context.renderLinear(small, Rect{double(x), double(9 - y), 1, 1});
                ASSERT_EQ(alone.size(), 4u);
                for (int k = 0; k < 4; ++k)
                    ASSERT_EQ(whole[std::size_t(y * 10 + x) * 4 + std::size_t(k)], alone[std::size_t(k)])
                        << "scale " << sx << " pixel " << x << "," << y << " channel " << k;
            }
    }
}

TEST_F(ImagingTest, HalfFloatTexturesKeepLinearValues) {
    auto texture = device->makeTexture({gpu::PixelFormat::rgba16Float, 20, 2, 7});
    std::vector<float> px;
    for (int i = 0; i < 40; ++i) px.insert(px.end(), {i / 40.0f, 2.5f, 0.001f, 1.0f});
    Context context(device);
    auto buffer = queue->makeCommandBuffer();
    ASSERT_TRUE(context.render(Image::fromLinearPixels(20, 2, px), texture, *buffer, Rect{0, 0, 20, 2},
                               gpu::ColourSpace::extendedLinearSRGB())
                    .ok());
    buffer->commit();
    buffer->waitUntilCompleted();
    auto back = context.renderLinear(Image::fromTexture(texture, gpu::ColourSpace::extendedLinearSRGB()), Rect{0, 0, 20, 2});
    for (std::size_t i = 0; i < px.size(); ++i) EXPECT_NEAR(back[i], px[i], std::fabs(px[i]) * 1e-3 + 1e-6) << i;
}

}  // namespace
}  // namespace platform::imaging

#include "platform/imaging/RowKernels.h"

namespace platform::imaging {
namespace {

TEST(RowKernelLevels, EveryVariantEncodesAlike) {
    std::vector<float> r(64), g(64), b(64), a(64);
    for (int i = 0; i < 64; ++i) {
        r[i] = i / 63.0f;
        g[i] = 0.5f * i / 63.0f;
        b[i] = 1.2f - i / 63.0f;
        a[i] = i % 5 == 0 ? 0.5f : 1.0f;
    }
    PixelSpan span{r.data(), g.data(), b.data(), a.data()};
    std::vector<std::uint8_t> reference(4 * 64), out(4 * 64);
    rowKernelsBase().encodeBGRA8(span, 61, SourceEncoding::displayP3, reference.data());
    std::vector<const RowKernels*> levels{&rowKernelsBase()};
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx2) levels.push_back(&rowKernelsAvx2());
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx512) levels.push_back(&rowKernelsAvx512());
    for (const auto* level : levels) {
        std::fill(out.begin(), out.end(), 0);
        level->encodeBGRA8(span, 61, SourceEncoding::displayP3, out.data());
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_LE(std::abs(int(out[i]) - int(reference[i])), 1) << i;
    }
}

// Texels over a colour: every level rounds each product before its sum, as
// one texel at a time does, over whole groups of lanes and a short tail alike.
TEST(RowKernelLevels, EveryVariantLaysTexelsOverAColourAlike) {
    const float colour[4] = {0.1f, 0.7f, 0.3f, 1.0f};
    std::vector<float> texels(4 * 23);
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = i % 4 == 3 ? float(i % 7) / 6.1f : 0.37f * float(i % 11) / 3.0f;
    std::vector<float> expected = texels;
    for (std::size_t i = 0; i + 3 < expected.size(); i += 4) {
        volatile float keep = 1 - expected[i + 3];  // rounded, as the levels round it
        for (int k = 0; k < 4; ++k) {
            volatile float product = colour[k] * keep;
            expected[i + k] += product;
        }
    }
    std::vector<const RowKernels*> levels{&rowKernelsBase()};
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx2) levels.push_back(&rowKernelsAvx2());
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx512) levels.push_back(&rowKernelsAvx512());
    for (std::size_t level = 0; level < levels.size(); ++level)
        for (int n : {23, 4, 3, 1}) {
            std::vector<float> out = texels;
            levels[level]->overColour(out.data() + 4, n - 1, colour);
            for (std::size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(out[i], i >= 4 && i < 4 * std::size_t(n) ? expected[i] : texels[i]) << "level " << level << ", n " << n << ", " << i;
        }
}

// Planes to 4 floats a pixel and back at every level: each pixel lands in
// its place over whole groups of lanes and a short tail, and nothing past n
// is written.
TEST(RowKernelLevels, EveryVariantLaysPlanesOutAndBack) {
    constexpr int kMax = 37;
    std::vector<float> planes(4 * kMax);
    for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = float(i) + 0.25f;
    const PixelSpan in{planes.data(), planes.data() + kMax, planes.data() + 2 * kMax, planes.data() + 3 * kMax};
    std::vector<const RowKernels*> levels{&rowKernelsBase()};
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx2) levels.push_back(&rowKernelsAvx2());
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx512) levels.push_back(&rowKernelsAvx512());
    for (std::size_t level = 0; level < levels.size(); ++level)
        for (bool streaming : {false, true})
            for (int n : {kMax - 1, 16, 8, 3, 0}) {
                // 16-byte aligned, as the streaming form asks.
                alignas(16) float rgba[4 * kMax];
                std::fill(rgba, rgba + 4 * kMax, -1.0f);
                (streaming ? levels[level]->interleaveStreaming : levels[level]->interleave)(in, n, rgba);
                for (int i = 0; i < kMax; ++i)
                    for (int k = 0; k < 4; ++k)
                        ASSERT_EQ(rgba[4 * i + k], i < n ? planes[k * kMax + i] : -1.0f) << "level " << level << ", n " << n << ", " << i;
                std::vector<float> back(4 * kMax, -1);
                levels[level]->deinterleave(rgba, n, PixelSpan{back.data(), back.data() + kMax, back.data() + 2 * kMax, back.data() + 3 * kMax});
                for (int k = 0; k < 4; ++k)
                    for (int i = 0; i < kMax; ++i)
                        ASSERT_EQ(back[k * kMax + i], i < n ? planes[k * kMax + i] : -1.0f) << "level " << level << ", n " << n << ", " << i;
            }
}

// Opaque values in [0, 1] are encoded by a table made from each level's own
// curve: byte for byte what the curve gives, next to every step of the
// byte and across the range. A group of lanes holding one translucent
// pixel takes the curve itself, so the same values are encoded both ways.
TEST(RowKernelLevels, OpaqueValuesGetTheirCurvesBytesByTable) {
    std::vector<float> values;
    for (int k = 1; k < 256; ++k) {
        const double straight = (k - 0.5) / 255, linear = straight <= 0.04045 ? straight / 12.92 : std::pow((straight + 0.055) / 1.055, 2.4);
        std::int32_t bits;
        const float step = float(linear);
        std::memcpy(&bits, &step, sizeof bits);
        for (std::int32_t d = -256; d <= 256; ++d) {
            const std::int32_t near = bits + d;
            float v;
            std::memcpy(&v, &near, sizeof v);
            values.push_back(v);
        }
    }
    for (std::int32_t bits = 0; bits <= 0x3F800000; bits += 9973) {
        float v;
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
    }
    values.push_back(1.0f);
    // Every eighth pixel is a spare: opaque grey in the tabled row, translucent in the other.
    const std::size_t n = values.size() + values.size() / 7 + 8;
    std::vector<float> colour(n), opaque(n, 1.0f), mixed(n, 1.0f);
    std::vector<std::size_t> at;
    for (std::size_t i = 0, j = 0; i < n; ++i) {
        if (i % 8 == 0 || j >= values.size()) {
            colour[i] = 0.5f;
            mixed[i] = 0.5f;
            continue;
        }
        at.push_back(i);
        colour[i] = values[j++];
    }
    ASSERT_EQ(at.size(), values.size());
    std::vector<const RowKernels*> levels{&rowKernelsBase()};
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx2) levels.push_back(&rowKernelsAvx2());
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx512) levels.push_back(&rowKernelsAvx512());
    for (const SourceEncoding encoding : {SourceEncoding::sRGB, SourceEncoding::displayP3}) {
        // Grey, so that the display P3 primaries give the same value back.
        PixelSpan tabled{colour.data(), colour.data(), colour.data(), opaque.data()};
        PixelSpan curve{colour.data(), colour.data(), colour.data(), mixed.data()};
        for (std::size_t level = 0; level < levels.size(); ++level) {
            std::vector<std::uint8_t> byTable(4 * n), byCurve(4 * n);
            levels[level]->encodeBGRA8(tabled, int(n), encoding, byTable.data());
            levels[level]->encodeBGRA8(curve, int(n), encoding, byCurve.data());
            int wrong = 0;
            for (std::size_t i : at) {
                bool same = byTable[4 * i + 3] == 255;
                for (int c = 0; c < 3; ++c) same = same && byTable[4 * i + c] == byCurve[4 * i + c];
                const double v = colour[i], straight = std::clamp(v < 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055, 0.0, 1.0);
                same = same && std::abs(byTable[4 * i] - straight * 255) <= 1;
                if (!same && ++wrong <= 3)
                    ADD_FAILURE() << "level " << level << ", value " << v << ": " << int(byTable[4 * i]) << " by table, "
                                  << int(byCurve[4 * i]) << " by the curve";
            }
            EXPECT_EQ(wrong, 0) << "level " << level;
        }
    }
}

std::uint32_t halfTestBits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Every half converts at every level as halfToFloat converts it (payloads of
// values that are not numbers included), over whole groups of lanes and a
// short tail alike.
TEST(RowKernelLevels, EveryVariantConvertsEachHalfAsTheScalar) {
    std::vector<std::uint16_t> halves(65536);
    for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<std::uint16_t>(i);
    std::vector<const RowKernels*> levels{&rowKernelsBase()};
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx2) levels.push_back(&rowKernelsAvx2());
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx512) levels.push_back(&rowKernelsAvx512());
    for (std::size_t level = 0; level < levels.size(); ++level)
        for (const int skip : {0, 3}) {
            std::vector<float> floats(halves.size(), -1.0f);
            levels[level]->halvesToFloats(halves.data() + skip, int(halves.size()) - skip, floats.data());
            for (std::size_t i = 0; i + skip < halves.size(); ++i)
                ASSERT_EQ(halfTestBits(floats[i]), halfTestBits(halfToFloat(halves[i + skip]))) << "level " << level << ", half " << i + skip;
        }
}

// Floats to halves at every level as floatToHalf gives them: ties (rounded
// up, not to even), the subnormal halves and below, the largest half and
// past it, infinities, values that are not numbers and zeros of both signs,
// and a sweep of bit patterns across the whole range.
TEST(RowKernelLevels, EveryVariantConvertsFloatsToHalvesAsTheScalar) {
    std::vector<float> values{1.0f + 0x1p-11f,   1.0f + 3 * 0x1p-11f, 1.0f + 0x1p-11f + 0x1p-23f, 1.0f + 0x1p-11f - 0x1p-23f,
                              0x1p-24f,          0x1p-25f,            3 * 0x1p-25f,                0x1p-25f - 0x1p-49f,
                              0x1p-26f,          0x1p-14f,            0x1p-14f - 0x1p-25f,         0x1p-14f - 0x1p-38f,
                              1e-40f,            65504.0f,            65519.0f,                    65520.0f,
                              1e10f,             INFINITY,            NAN,                         std::bit_cast<float>(0x7f800001u),
                              std::bit_cast<float>(0x7fc00123u), 0.0f, 2047.5f, 0.1f};
    const std::size_t named = values.size();
    for (std::size_t i = 0; i < named; ++i) values.push_back(-values[i]);
    for (std::uint64_t bits = 0; bits <= 0xffffffffu; bits += 4099) values.push_back(std::bit_cast<float>(std::uint32_t(bits)));
    std::vector<const RowKernels*> levels{&rowKernelsBase()};
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx2) levels.push_back(&rowKernelsAvx2());
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx512) levels.push_back(&rowKernelsAvx512());
    for (std::size_t level = 0; level < levels.size(); ++level)
        for (const int skip : {0, 5}) {
            std::vector<std::uint16_t> halves(values.size(), 0xdead);
            levels[level]->floatsToHalves(values.data() + skip, int(values.size()) - skip, halves.data());
            for (std::size_t i = 0; i + skip < values.size(); ++i)
                ASSERT_EQ(halves[i], floatToHalf(values[i + skip])) << "level " << level << ", float bits " << std::hex << halfTestBits(values[i + skip]);
        }
}

// Bilinear mixes at every level, bit for bit as the plain loop: a doubling,
// a halving, a move, and scales of neither kind (up; down, but by less than
// half; down past half, each group's columns further apart than two groups
// of lanes), columns found as the transform finds them, on two rows and on
// one (a move by whole rows), over whole groups of lanes and part of one
// and rows longer than the stretches that rows of 4 floats a pixel are
// read in, from planes and from such rows, and nothing written past n.
TEST(RowKernelLevels, EveryLevelMixesBilinearlyAsThePlainLoop) {
    using Shape = BilinearColumns::Shape;
    struct Case {
        const char* name;
        double sx, tx;
        Shape shape;
    };
    const Case cases[] = {{"doubled", 2, 0, Shape::halfStep},          {"doubled and moved", 2, 1.5, Shape::halfStep},
                          {"halved", 0.5, 0, Shape::doubleStep},       {"halved and moved back", 0.5, -3.25, Shape::doubleStep},
                          {"moved back", 1, -2.5, Shape::unitStep},    {"scaled by 1.37", 1.37, 0.6, Shape::general},
                          {"scaled by 0.7", 0.7, -0.3, Shape::general},     {"scaled by 0.3", 0.3, 0.2, Shape::general}};
    std::vector<const RowKernels*> levels{&rowKernelsBase()};
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx2) levels.push_back(&rowKernelsAvx2());
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx512) levels.push_back(&rowKernelsAvx512());
    auto across = [](float p, float q, float w) {
        volatile float product = (q - p) * w;  // rounded, as the plain loop's product is
        return p + product;
    };
    auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    constexpr int x0 = 5, kSpare = 32;
    constexpr float kUnwritten = -7.0f;
    for (const Case& c : cases)
        for (int n : {300, 61, 33, 17, 16, 8, 7, 1}) {
            const double first = (x0 + 0.5 - c.tx) / c.sx - 0.5, last = (x0 + n - 0.5 - c.tx) / c.sx - 0.5;
            const int column0 = static_cast<int>(std::floor(first)), columns = static_cast<int>(std::floor(last)) - column0 + 2;
            std::vector<int> column(static_cast<std::size_t>(n));
            std::vector<float> weight(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) {
                const double sourceX = (x0 + i + 0.5 - c.tx) / c.sx - 0.5;
                column[i] = std::clamp(static_cast<int>(std::floor(sourceX)) - column0, 0, columns - 2);
                weight[i] = static_cast<float>(sourceX - (column0 + column[i]));
            }
            const Shape shape = bilinearShape(column.data(), weight.data(), n);
            if (n >= 8) {
                EXPECT_EQ(shape, c.shape) << c.name;
            }
            // Two rows of four planes, each just as long as the columns; a signed zero among them.
            std::vector<std::vector<float>> rows(8, std::vector<float>(static_cast<std::size_t>(columns)));
            for (std::size_t p = 0; p < rows.size(); ++p)
                for (int i = 0; i < columns; ++i) rows[p][i] = std::sin(0.37f * float(i) + float(p)) * (i % 7 == 0 ? 1e-3f : 1.5f);
            rows[1][0] = -0.0f;
            const PixelSpan lower{rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
            const PixelSpan upper{rows[4].data(), rows[5].data(), rows[6].data(), rows[7].data()};
            // The same rows as they lie in memory, 4 floats a pixel, each
            // just as long as its stored columns: all of them, all but the
            // first and last (zeros beyond, as at a picture's sides), or none
            // of the lower row (below the picture).
            struct Stored {
                const char* name;
                int from, to;
                bool lowerAbsent;
            };
            const Stored storedRows[] = {{"stored", 0, columns, false},
                                         {"stored inside the sides", 1, std::max(1, columns - 1), false},
                                         {"stored above the bottom", 0, columns, true}};
            for (const float wy : {0.3f, 0.0f}) {
                const bool onRows = wy == 0;
                auto expect = [&](const std::vector<std::vector<float>>& planes) {
                    std::vector<float> expected(4 * static_cast<std::size_t>(n));
                    for (int k = 0; k < 4; ++k)
                        for (int i = 0; i < n; ++i) {
                            const float* a = planes[k].data();
                            const float* b = planes[onRows ? k : k + 4].data();
                            const int at = column[i];
                            const float top = across(a[at], a[at + 1], weight[i]), bottom = across(b[at], b[at + 1], weight[i]);
                            expected[static_cast<std::size_t>(k * n + i)] = across(top, bottom, wy);
                        }
                    return expected;
                };
                auto check = [&](const std::vector<float>& expected, const char* read, auto mix) {
                    for (std::size_t level = 0; level < levels.size(); ++level) {
                        const std::size_t plane = static_cast<std::size_t>(n + kSpare);
                        std::vector<float> out(4 * plane, kUnwritten);
                        mix(*levels[level], PixelSpan{out.data(), out.data() + plane, out.data() + 2 * plane, out.data() + 3 * plane});
                        for (int k = 0; k < 4; ++k)
                            for (int i = 0; i < n + kSpare; ++i)
                                ASSERT_EQ(bits(out[k * plane + i]), bits(i < n ? expected[static_cast<std::size_t>(k * n + i)] : kUnwritten))
                                    << c.name << ", " << read << ", level " << level << ", n " << n << ", wy " << wy << ", channel " << k
                                    << ", pixel " << i;
                    }
                };
                const BilinearColumns mixes{column.data(), weight.data(), shape};
                check(expect(rows), "planes", [&](const RowKernels& kernels, PixelSpan out) {
                    kernels.bilinear(lower, onRows ? lower : upper, wy, mixes, n, out);
                });
                for (const Stored& stored : storedRows) {
                    std::vector<std::vector<float>> planes = rows;
                    std::vector<float> memory[2];
                    for (int r = 0; r < 2; ++r) {
                        const bool absent = r == 0 && stored.lowerAbsent;
                        for (int k = 0; k < 4; ++k)
                            for (int i = 0; i < columns; ++i)
                                if (absent || i < stored.from || i >= stored.to) planes[4 * r + k][i] = 0;
                        for (int i = stored.from; i < stored.to && !absent; ++i)
                            for (int k = 0; k < 4; ++k) memory[r].push_back(rows[4 * r + k][i]);
                    }
                    auto rowOf = [&](int r) {
                        const int count = static_cast<int>(memory[r].size() / 4);
                        return InterleavedRow{count ? memory[r].data() : nullptr, count ? stored.from : 0, count};
                    };
                    check(expect(planes), stored.name, [&](const RowKernels& kernels, PixelSpan out) {
                        kernels.bilinearInterleaved(rowOf(0), onRows ? rowOf(0) : rowOf(1), wy, mixes, n, out);
                    });
                }
            }
        }
}

}  // namespace
}  // namespace platform::imaging

#include "platform/imaging/FilterRows.h"
#include "platform/imaging/FramePaths.h"

using namespace std::chrono_literals;

namespace platform::imaging {
namespace {

// The filter rows of every level this processor runs.
std::vector<const FilterRows*> filterRowLevels() {
    std::vector<const FilterRows*> levels{&filterRowsBase()};
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx2) levels.push_back(&filterRowsAvx2());
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx512) levels.push_back(&filterRowsAvx512());
    return levels;
}

// Values of every size, tiny ones among them.
std::vector<float> tapSource(std::size_t size) {
    std::vector<float> src(size);
    for (std::size_t i = 0; i < size; ++i) src[i] = std::sin(0.37f * float(i)) * (i % 7 == 0 ? 1e-3f : 1.5f);
    return src;
}

// Every level sums each output's taps in order from zero, as the plain loop
// here does, bit for bit: across a row (stride 4) and down rows (at a stride
// or row by row), with counts that end inside a lane block and a lane.
TEST(FilterRowLevels, EveryLevelSumsTapsAsThePlainLoop) {
    const std::vector<float> src = tapSource(4096 + 36 * 200);
    const std::vector<const FilterRows*> levels = filterRowLevels();
    for (const int taps : {1, 9, 33})
        for (const std::ptrdiff_t stride : {std::ptrdiff_t(4), std::ptrdiff_t(200)})
            for (const int count : {3, 64, 130, 131, 197}) {
                std::vector<float> w(taps);
                for (int k = 0; k < taps; ++k) w[k] = 1.0f / float(k + 2) + 0.01f * float(k % 3);
                std::vector<float> expected(count);
                for (int j = 0; j < count; ++j) {
                    float sum = 0.f + w[0] * src[j];
                    for (int k = 1; k < taps; ++k) sum += w[k] * src[j + stride * k];
                    expected[j] = sum;
                }
                std::vector<const float*> rows(taps);
                for (int k = 0; k < taps; ++k) rows[k] = src.data() + stride * k;
                for (const FilterRows* level : levels) {
                    std::vector<float> down(count, -7.f);
                    // One output over rows at a stride, then two a row apart.
                    const float* one[] = {w.data()};
                    const int oneFrom[] = {0}, oneTaps[] = {taps};
                    float* oneOut[] = {down.data()};
                    level->weightedRowRun(oneOut, rows.data(), one, oneFrom, oneTaps, 1, count);
                    EXPECT_EQ(down, expected) << taps << " rows, stride " << stride << ", " << count;
                    std::vector<const float*> pairRows{src.data() + 1};
                    pairRows.insert(pairRows.end(), rows.begin(), rows.end());
                    std::vector<float> first(count), firstOfPair(count, -7.f), secondOfPair(count, -7.f);
                    for (int j = 0; j < count; ++j) {
                        float sum = 0.f + w[0] * pairRows[0][j];
                        for (int k = 1; k < taps; ++k) sum += w[k] * pairRows[k][j];
                        first[j] = sum;
                    }
                    const float* pair[] = {w.data(), w.data()};
                    const int pairFrom[] = {0, 1}, pairTaps[] = {taps, taps};
                    float* pairOut[] = {firstOfPair.data(), secondOfPair.data()};
                    level->weightedRowRun(pairOut, pairRows.data(), pair, pairFrom, pairTaps, 2, count);
                    EXPECT_EQ(firstOfPair, first) << taps << " rows in pairs, stride " << stride << ", " << count;
                    EXPECT_EQ(secondOfPair, expected) << taps << " rows in pairs, stride " << stride << ", " << count;
                    // Up to four outputs with weights of their own over rows that
                    // overlap, lie one inside another, meet or lie apart.
                    struct Output {
                        int from, taps;
                    };
                    const std::vector<std::vector<Output>> runs{{{0, taps}, {2, taps}},
                                                                {{0, taps}, {1, std::max(taps - 3, 1)}},
                                                                {{0, taps}, {taps, 2}},
                                                                {{0, taps}, {taps + 2, 1}},
                                                                {{0, taps}, {1, taps}, {3, taps}, {3, taps + 1}}};
                    for (const std::vector<Output>& run : runs) {
                        const int outputs = static_cast<int>(run.size());
                        std::vector<std::vector<float>> ws, want(outputs, std::vector<float>(count)), got(outputs, std::vector<float>(count, -7.f));
                        std::vector<const float*> weights;
                        std::vector<float*> dst;
                        std::vector<int> from, tapsOf;
                        int reach = 0;
                        for (int m = 0; m < outputs; ++m) {
                            std::vector<float> wm(run[m].taps);
                            for (int k = 0; k < run[m].taps; ++k) wm[k] = m == 0 ? w[k] : 0.7f / float(k + 3 + m) - 0.02f * float(k % 2);
                            ws.push_back(std::move(wm));
                            from.push_back(run[m].from);
                            tapsOf.push_back(run[m].taps);
                            reach = std::max(reach, run[m].from + run[m].taps);
                        }
                        std::vector<const float*> all(static_cast<std::size_t>(reach));
                        for (std::size_t k = 0; k < all.size(); ++k) all[k] = src.data() + 3 + stride * static_cast<std::ptrdiff_t>(k);
                        for (int m = 0; m < outputs; ++m) {
                            weights.push_back(ws[m].data());
                            dst.push_back(got[m].data());
                            for (int j = 0; j < count; ++j) {
                                float sum = 0.f;
                                for (int k = 0; k < run[m].taps; ++k) sum += ws[m][k] * all[run[m].from + k][j];
                                want[m][j] = sum;
                            }
                        }
                        level->weightedRowRun(dst.data(), all.data(), weights.data(), from.data(), tapsOf.data(), outputs, count);
                        for (int m = 0; m < outputs; ++m)
                            EXPECT_EQ(got[m], want[m]) << taps << " rows, output " << m << " of " << outputs << " from " << run[m].from << ", stride "
                                                       << stride << ", " << count;
                    }
                }
            }
}

// Symmetric weights: every level adds each pair of taps about the centre
// before weighing it, in the plain loop's order, bit for bit.
TEST(FilterRowLevels, EveryLevelFoldsSymmetricTapsAsThePlainLoop) {
    const std::vector<float> src = tapSource(4096 + 34 * 200);
    const std::vector<const FilterRows*> levels = filterRowLevels();
    for (const int taps : {1, 9, 33})
        for (const std::ptrdiff_t stride : {std::ptrdiff_t(4), std::ptrdiff_t(200)})
            for (const int count : {3, 64, 130, 131, 197, 533}) {
                const int r = taps / 2;
                std::vector<float> w(taps);
                for (int k = 0; k <= r; ++k) w[k] = w[taps - 1 - k] = 1.0f / float(k + 2) + 0.01f * float(k % 3);
                // Sums over rows [from, from + taps).
                auto folded = [&](int from) {
                    std::vector<float> out(count);
                    for (int j = 0; j < count; ++j) {
                        auto s = [&](int k) { return src[j + stride * (from + k)]; };
                        float sum = 0.f + w[r] * s(r);
                        for (int k = 0; k < r; ++k) sum += w[k] * (s(k) + s(taps - 1 - k));
                        out[j] = sum;
                    }
                    return out;
                };
                const std::vector<float> expected = folded(0), next = folded(1);
                std::vector<const float*> rows(taps + 3);
                for (int k = 0; k < taps + 3; ++k) rows[k] = src.data() + stride * k;
                for (const FilterRows* level : levels) {
                    std::vector<float> out(count, -7.f), down(count, -7.f), first(count, -7.f), second(count, -7.f);
                    level->symmetricTaps(out.data(), src.data(), stride, w.data(), taps, count);
                    EXPECT_EQ(out, expected) << taps << " taps, stride " << stride << ", " << count;
                    // As an unsharp mask of other values, finished in the plain loop's steps.
                    const float* own = src.data() + 5;
                    std::vector<float> sharpened(count, -7.f), sharpenedExpected(count);
                    for (int j = 0; j < count; ++j) sharpenedExpected[j] = own[j] + 1.8f * (own[j] - expected[j]);
                    level->sharpenedTaps(sharpened.data(), own, 1.8f, src.data(), stride, w.data(), taps, count);
                    EXPECT_EQ(sharpened, sharpenedExpected) << taps << " sharpened taps, stride " << stride << ", " << count;
                    level->symmetricRows(down.data(), rows.data(), w.data(), taps, count);
                    EXPECT_EQ(down, expected) << taps << " rows, stride " << stride << ", " << count;
                    level->symmetricRowPair(first.data(), second.data(), rows.data(), w.data(), taps, count);
                    EXPECT_EQ(first, expected) << taps << " rows in pairs, stride " << stride << ", " << count;
                    EXPECT_EQ(second, next) << taps << " rows in pairs, stride " << stride << ", " << count;
                    std::vector<std::vector<float>> four(4, std::vector<float>(count, -7.f));
                    float* const dst[4] = {four[0].data(), four[1].data(), four[2].data(), four[3].data()};
                    level->symmetricRowQuad(dst, rows.data(), w.data(), taps, count);
                    for (int m = 0; m < 4; ++m) EXPECT_EQ(four[m], folded(m)) << taps << " rows in fours, row " << m << ", stride " << stride << ", " << count;
                }
            }
}

// Taps from a place of their own per output pixel (a resampling's row):
// every level sums them in order from zero, 4 floats at a time, bit for bit.
TEST(FilterRowLevels, EveryLevelSumsPixelTapsAsThePlainLoop) {
    std::vector<float> src(4 * 300);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = std::cos(0.29f * float(i)) * (i % 5 == 0 ? 1e-3f : 2.f);
    const std::vector<const FilterRows*> levels = filterRowLevels();
    for (const int taps : {1, 7, 17})
        for (const int count : {1, 4, 6, 61}) {
            std::vector<int> first(count);
            std::vector<float> w(static_cast<std::size_t>(taps) * count);
            for (int i = 0; i < count; ++i) {
                first[i] = (i * 37) % (300 - taps);
                for (int k = 0; k < taps; ++k) w[static_cast<std::size_t>(taps) * i + k] = 1.0f / float(k + i + 2) - 0.02f * float(k % 4);
            }
            std::vector<float> expected(4 * static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i)
                for (int c = 0; c < 4; ++c) {
                    float sum = 0.f;
                    for (int k = 0; k < taps; ++k) sum += w[static_cast<std::size_t>(taps) * i + k] * src[4 * (first[i] + k) + c];
                    expected[4 * i + c] = sum;
                }
            for (const FilterRows* level : levels) {
                std::vector<float> out(expected.size(), -7.f);
                level->pixelTaps(out.data(), src.data(), first.data(), w.data(), taps, count);
                EXPECT_EQ(out, expected) << taps << " taps, " << count << " pixels";
            }
        }
}

// A warp's samples: every level gives sampleTexel's values, bit for bit,
// inside the store and leaves the positions by its edges (and far off) to it.
TEST(FilterRowLevels, EveryLevelSamplesTheInteriorAsSampleTexel) {
    const int w = 37, h = 6, left = -2, bottom = 3;
    std::vector<float> pixels(4 * w * h);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::cos(0.71f * float(i)) + 0.25f * float(i % 3);
    const Sampler store = Sampler::over(Rect{double(left), double(bottom), double(w), double(h)}, left, bottom, w, h, pixels.data());
    std::vector<double> x, y;
    for (int j = -4; j < 4 * h + 8; ++j)
        for (int i = -4; i < 4 * w + 8; ++i) {
            x.push_back(left + 0.25 * i + 0.013 * (j % 5));
            y.push_back(bottom + 0.25 * j - 0.007 * (i % 3));
        }
    // Lines of samples a texel apart or nearly, as a gentle warp places them,
    // level or climbing across the rows: runs of neighbouring texels, broken
    // where a line skips or repeats a texel, crosses a row or leaves the store.
    for (const double step : {1.0, 1.03, 0.98})
        for (const double climb : {0.0, 0.04})
            for (int j = -1; j <= h; ++j)
                for (int i = -3; i < w + 3; ++i) {
                    x.push_back(left + 0.8 + step * i);
                    y.push_back(bottom + j + 0.3 + climb * i);
                }
    for (double far : {1e12, -3e9, std::nan("")}) {
        x.push_back(far);
        y.push_back(bottom + 1.5);
    }
    const int n = static_cast<int>(x.size());
    // In double precision, and at the same positions rounded to floats in single.
    const std::vector<float> xf(x.begin(), x.end()), yf(y.begin(), y.end());
    auto expectSamples = [&](const auto& px, const auto& py, auto sampleInterior) {
        std::vector<float> expected(4 * std::size_t(n));
        for (int i = 0; i < n; ++i) {
            const Texel t = sampleTexel(store, px[i], py[i]);
            std::memcpy(&expected[4 * std::size_t(i)], &t, sizeof t);
        }
        for (const FilterRows* level : filterRowLevels()) {
            std::vector<float> out(expected.size(), -9.f);
            std::vector<int> rest(n);
            const int edges = (level->*sampleInterior)(pixels.data(), w, left, bottom, w, h, px.data(), py.data(), n, out.data(), rest.data());
            EXPECT_GT(edges, 3);
            EXPECT_GT(n - edges, n / 4);  // most of the store is sampled by the level itself
            for (int k = 0; k < edges; ++k) {
                const Texel t = sampleTexel(store, px[rest[k]], py[rest[k]]);
                std::memcpy(&out[4 * std::size_t(rest[k])], &t, sizeof t);
            }
            for (std::size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(expected[i])) << "position " << i / 4;
        }
    };
    expectSamples(x, y, &FilterRows::sampleInterior);
    expectSamples(xf, yf, &FilterRows::sampleInteriorFloat);
}

// One output row whose picture needs a whole intermediate computed first: the
// bands of that intermediate, spread over other threads, report the command
// buffer's progress, so the row's long wait is not silence.
TEST(RenderProgress, TheBandsOfAnIntermediateReportTheBuffersProgress) {
    platform::testing::VirtualClock clock;
    auto device = gpu::Device::create({"test", 3, &clock});
    auto source = gpu::PixelBuffer::make(64, 256);
    const Image warped = warpedByRows(Image::fromPixelBuffer(source), Rect{0, 0, 64, 256}, Rect{0, 0, 64, 256},
                                      [&](int x0, int y, int n, double* sx, double* sy) {
                                          clock.step(0.06s);  // each row of the intermediate takes a while
                                          for (int i = 0; i < n; ++i) sx[i] = x0 + i + 0.5, sy[i] = y + 0.5;
                                      });
    const Image picture = materialised(warped);
    auto texture = device->makeTexture({gpu::PixelFormat::bgra8Unorm, 64, 1, gpu::TextureUsage::shaderWrite});
    auto buffer = device->makeCommandQueue()->makeCommandBuffer();
    std::atomic<int> reports{0};
    buffer->addProgressHandler([&](gpu::CommandBuffer&) { reports.fetch_add(1); });
    Context context(device);
    ASSERT_TRUE(context.render(picture, texture, *buffer, Rect{0, 0, 64, 1}, gpu::ColourSpace::sRGB()).ok());
    buffer->commit();
    buffer->waitUntilCompleted();
    // The row's own end and the work's end come at one moment: one report at most.
    EXPECT_GE(reports.load(), 2) << "the intermediate's bands reported";
}

// A half-float texture read into memory (its rows copied as 4 floats a
// pixel) holds what its evaluation gives, over rows longer than the
// conversion's runs; its rows written hold what floatToHalf gives.
TEST_F(ImagingTest, HalfFloatTexturesReadAlikeEitherWay) {
    const int w = 301, h = 3;
    auto texture = device->makeTexture({gpu::PixelFormat::rgba16Float, w, h, 7});
    std::vector<float> px(4 * std::size_t(w) * h);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = i % 4 == 3 ? float(i % 9) / 8 : std::sin(0.01f * float(i)) * float(i % 13) * 1e-2f;
    px[5] = -0.0f, px[6] = 1e-6f, px[9] = 70000.0f;
    Context context(device);
    auto buffer = queue->makeCommandBuffer();
    ASSERT_TRUE(context.render(Image::fromLinearPixels(w, h, px), texture, *buffer, Rect{0, 0, double(w), double(h)},
                               gpu::ColourSpace::extendedLinearSRGB())
                    .ok());
    buffer->commit();
    buffer->waitUntilCompleted();
    for (int y = 0; y < h; ++y)
        for (int i = 0; i < 4 * w; ++i) {
            std::uint16_t stored;
            std::memcpy(&stored, texture->row(y) + 2 * i, sizeof stored);
            ASSERT_EQ(stored, floatToHalf(px[4 * std::size_t(w) * y + i])) << "row " << y << ", value " << i;
        }
    const Image image = Image::fromTexture(texture, gpu::ColourSpace::extendedLinearSRGB());
    const Rect all{0, 0, double(w), double(h)};
    const std::vector<float> evaluated = context.renderLinear(image, all), copied = context.renderLinear(materialised(image), all);
    ASSERT_EQ(copied.size(), evaluated.size());
    for (std::size_t i = 0; i < evaluated.size(); ++i) ASSERT_EQ(halfTestBits(copied[i]), halfTestBits(evaluated[i])) << i;
    // Rows encoded for sRGB come back through the curve.
    std::vector<float> grey(px.size());
    for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = i % 4 == 3 ? (i % 8 == 3 ? 1.0f : 0.5f) : float(i) / float(grey.size());
    buffer = queue->makeCommandBuffer();
    ASSERT_TRUE(context.render(Image::fromLinearPixels(w, h, grey), texture, *buffer, all, gpu::ColourSpace::sRGB()).ok());
    buffer->commit();
    buffer->waitUntilCompleted();
    const std::vector<float> back = context.renderLinear(Image::fromTexture(texture, gpu::ColourSpace::sRGB()), all);
    for (std::size_t i = 0; i < grey.size(); ++i) ASSERT_NEAR(back[i], grey[i], grey[i] * 2e-3 + 1e-6) << i;
}

// A transform of a picture in memory mixes the rows where they lie: the
// values of the same transform of the picture evaluated, out past its sides,
// top and bottom, for a doubling, a halving, a scale of neither kind and a
// move by part of a pixel along whole rows, over the store, a crop of it and
// its edges repeated.
TEST_F(ImagingTest, ATransformOfAPictureInMemoryGivesWhatItsEvaluationGives) {
    const Image picture = Image::fromPixelBuffer(gradient(150, 12, gpu::ColourSpace::sRGB()));
    const Image stored = materialised(picture);
    const Rect crop{3, 2, 100, 7};
    const std::pair<Image, Image> inputs[] = {
        {picture, stored}, {picture.cropped(crop), stored.cropped(crop)}, {picture.clampedToExtent(), stored.clampedToExtent()}};
    Context context(device);
    for (const auto& [evaluated, inMemory] : inputs)
        for (const auto& [sx, sy, tx, ty] : {std::array<double, 4>{2, 2, 0, 0}, {0.5, 0.5, 0.25, 0}, {1.37, 0.7, 0.6, -0.3}, {1, 1, 0.5, 3}}) {
            const Rect around{-3, -3, 150 * sx + 6, 12 * sy + 6};
            const std::vector<float> expected = context.renderLinear(evaluated.transformed(sx, sy, tx, ty), around);
            const std::vector<float> mixed = context.renderLinear(inMemory.transformed(sx, sy, tx, ty), around);
            ASSERT_EQ(mixed.size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i)
                ASSERT_EQ(halfTestBits(mixed[i]), halfTestBits(expected[i])) << "scale " << sx << ", " << sy << ", value " << i;
        }
}

}  // namespace
}  // namespace platform::imaging
