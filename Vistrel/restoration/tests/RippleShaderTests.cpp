// The ripple's per-pixel maths and its frame renderer, with renders of a
// fixture picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <QImage>

#include "Vistrel/restoration/RestorationRippleGPU.h"
#include "Vistrel/restoration/RippleKernels.h"
#include "Vistrel/restoration/RippleShader.h"
#include "Vistrel/restoration/tests/FakeScreenCapture.h"
#include "platform/gpu/Device.h"
#include "platform/gpu/Lanes.h"
#include "platform/gpu/RenderPipeline.h"
#include "platform/gpu/WorkerPool.h"
#include "platform/testing/Artifacts.h"

namespace vistrel {
namespace {

// A fixture picture held twice: as packed RGBA and in the sampler's layout made from it. plain()
// and texture() hand out pointers into these vectors, so a Picture must outlive its views, and
// pairs must be filled again whenever rgba changes.
struct Picture {
    std::vector<std::uint8_t> rgba;
    std::vector<std::uint8_t> pairs;  // the sampler's layout, as a view's second texture holds it
    int width, height;
    Picture(int w, int h) : width(w), height(h) {
        auto bgra = FakeScreenCapture::fixturePicture(w, h);
        rgba.resize(std::size_t(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // The source advances by its own bytesPerRow, which skips any padding, while the
                // destination is packed at four bytes a pixel.
                const std::uint8_t* in = bgra->baseAddress() + y * bgra->bytesPerRow() + 4 * x;
                std::uint8_t* out = &rgba[(std::size_t(y) * w + x) * 4];
                // Red and blue change places here: the capture is BGRA and the shader's textures
                // are RGBA.
                out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = in[3];
            }
        // The fill reads rgba through plain(), so it has to come after the copy above. The range
        // from 0 to rowsPerPlane(h) lays out everything in one call.
        pairs.resize(RipplePairs::size(h, pairsBytesPerRow()));
        RipplePairs::fill(plain(), pairs.data(), pairsBytesPerRow(), 0, RipplePairs::rowsPerPlane(h));
    }
    // Every texel unlike its neighbours, edges included.
    static Picture noise(int w, int h) {
        // The constructor has already laid out the fixture picture. Those pairs go stale as soon
        // as the bytes are overwritten, hence the second fill below.
        Picture picture(w, h);
        // A fixed seed gives the same noise on each run. It must not be zero, because shifts and
        // exclusive-ors of zero stay zero.
        std::uint32_t state = 2463534242u;
        for (auto& byte : picture.rgba) {
            state ^= state << 13, state ^= state >> 17, state ^= state << 5;
            byte = std::uint8_t(state >> 24);
        }
        RipplePairs::fill(picture.plain(), picture.pairs.data(), picture.pairsBytesPerRow(), 0, RipplePairs::rowsPerPlane(h));
        return picture;
    }
    // An entry takes two bytes. This is the unpadded row size; a test below adds padding to it.
    std::size_t pairsBytesPerRow() const { return 2 * std::size_t(RipplePairs::entriesPerRow(width)); }
    // Leaves pairs unset, so sampling reads the picture itself; texture() adds the layout.
    RippleTexture plain() const { return {rgba.data(), width, height, std::size_t(width) * 4}; }
    RippleTexture texture() const { return {rgba.data(), width, height, std::size_t(width) * 4, pairs.data(), pairsBytesPerRow()}; }
};

// One frame rendered at the picture's own size through its sampler layout. The output is BGRA, so
// every comparison with the RGBA picture has to cross red and blue.
struct Render {
    std::vector<std::uint8_t> bgra;
    int width, height;
    Render(const Picture& picture, const RippleParameters& p, const RippleViewport& vp = {})
        : bgra(picture.rgba.size()), width(picture.width), height(picture.height) {
        platform::gpu::WorkerPool pool(2);
        renderRippleFrame(p, vp, picture.texture(), {bgra.data(), width, height, std::size_t(width) * 4}, pool);
    }
    QImage image() const {
        // A QImage built over a buffer doesn't own it. The copy lets the image outlive this
        // Render, which the last test needs since it calls image() on a temporary. Format_ARGB32
        // lies in memory as B, G, R, A on a little-endian processor.
        return QImage(bgra.data(), width, height, width * 4, QImage::Format_ARGB32).copy();
    }
    // The largest difference of any channel from the picture itself.
    int maxDifference(const Picture& picture) const {
        // Expects a picture of the same size. Offsets i and i + 2 are crossed because of the two
        // byte orders, and alpha is left out.
        int worst = 0;
        for (std::size_t i = 0; i < bgra.size(); i += 4) {
            worst = std::max(worst, std::abs(int(bgra[i]) - int(picture.rgba[i + 2])));
            worst = std::max(worst, std::abs(int(bgra[i + 1]) - int(picture.rgba[i + 1])));
            worst = std::max(worst, std::abs(int(bgra[i + 2]) - int(picture.rgba[i])));
        }
        return worst;
    }
};

TEST(RippleShader, TheVertexStageCoversTheViewWithOneTriangle) {
    // The corners are (-1, -1), (3, -1) and (-1, 3), which enclose the whole square from -1 to 1.
    // Halfway from a to b, x is 1 and u is 1, the view's right edge; halfway from a to c, y is 1
    // and v is 0, its top. What lies beyond is clipped.
    const RippleVertexOut a = rippleVertex(0), b = rippleVertex(1), c = rippleVertex(2);
    EXPECT_EQ(a.x, -1);
    EXPECT_EQ(a.y, -1);
    EXPECT_EQ(b.x, 3);
    EXPECT_EQ(c.y, 3);
    EXPECT_EQ(a.u, 0);
    EXPECT_EQ(a.v, 1) << "v = 0 at the top";
    EXPECT_EQ(b.u, 2);
    EXPECT_EQ(c.v, -1);
}

TEST(RippleShader, TheFrameRendererIsTheFragmentStageAtEveryPixelCentre) {
    const Picture picture(96, 54);
    const float aspect = 96.0f / 54;
    // The parameters are the world's aspect, the time, 1 for the final wave or 0 for the waiting
    // ripple, and a last value that is 0 when there is no spiral. A viewport gives the view's
    // origin and size as fractions of the world, so {0.5, 0, 0.5, 1} is its right half and goes
    // with a doubled aspect.
    const std::vector<std::pair<RippleParameters, RippleViewport>> cases = {
        {{aspect, 1.2f, 1, 0}, {}},
        {{aspect, 3.1f, 1, 0}, {0.25f, 0.1f, 0.5f, 0.6f}},
        {{aspect, 4.6f, 0, aspect}, {}},
        {{2 * aspect, 0.9f, 0, aspect}, {0.5f, 0, 0.5f, 1}},
        {{aspect, 23.7f, 0, aspect}, {}},  // a spiral that has turned for long
        {{aspect, 0.4f, 1, 0}, {0, 0, 1, 0}},  // a zero-height viewport
    };
    for (const auto& [p, vp] : cases) {
        const Render fast(picture, p, vp);
        int worst = 0;
        for (int y = 0; y < picture.height; ++y)
            for (int x = 0; x < picture.width; ++x) {
                // The single-pixel function is the reference. It is asked at pixel centres: in a
                // picture 96 wide, pixel 0 sits at 0.5 / 96.
                const RippleColour c = rippleFragment((x + 0.5f) / picture.width, (y + 0.5f) / picture.height, p, vp,
                                                      picture.texture());
                const std::uint8_t* got = &fast.bgra[(std::size_t(y) * picture.width + x) * 4];
                // The fragment's colour is red, green, blue from 0 to 1, so it is scaled to bytes
                // and compared with offsets 2, 1 and 0 of the frame. One step of rounding is
                // allowed.
                worst = std::max({worst, std::abs(got[2] - int(std::lround(c[0] * 255))),
                                  std::abs(got[1] - int(std::lround(c[1] * 255))),
                                  std::abs(got[0] - int(std::lround(c[2] * 255)))});
                ASSERT_EQ(got[3], 255);
            }
        EXPECT_LE(worst, 1) << "time " << p.y;
    }
}

// The vector levels this processor runs shade the same bytes as each other,
// and within one 8-bit step of the base level (whose plain float maths may
// round a texel weight apart): with and without the sampler's layout, still,
// final and waiting frames, spans that end inside a vector step and start
// away from the view's edge.
TEST(RippleShader, EveryLevelShadesTheSameBytes) {
    // 97 is one more than a multiple of both 8 and 16, so full rows leave a single pixel over
    // after whole vector steps. Noise makes a wrongly chosen texel show up in the bytes.
    const Picture picture = Picture::noise(97, 55);
    const float aspect = 97.0f / 55;
    const std::vector<std::pair<RippleParameters, RippleViewport>> frames = {
        {{aspect, 4, 1, 0}, {}},
        {{aspect, 1.5f, 1, 0}, {}},
        {{aspect, 4.6f, 0, aspect}, {}},
        {{2, 1.2f, 1, 0}, {0.7f, 0.45f, 0.06f, 0.08f}},
    };
    // The base level must stay at index 0, since the loop below measures the others against it.
    // The vector levels join only when the processor reports them; running their instructions
    // elsewhere would crash. AVX-512 implies AVX2 here, so index 1 is AVX2 whenever there is one.
    std::vector<std::pair<const char*, const ripple::RippleKernels& (*)()>> levels = {{"base", &ripple::rippleKernelsBase}};
    if (platform::gpu::cpuLaneLevel() >= platform::gpu::LaneLevel::avx2) levels.push_back({"avx2", &ripple::rippleKernelsAvx2});
    if (platform::gpu::cpuLaneLevel() >= platform::gpu::LaneLevel::avx512)
        levels.push_back({"avx512", &ripple::rippleKernelsAvx512});
    // Compares channel by channel, not as whole numbers. 0x0100 and 0x00ff differ by 1 as
    // integers, but their low bytes are 0 and 255, so the result is 255.
    auto apart = [](std::uint32_t a, std::uint32_t b) {
        int worst = 0;
        for (int shift = 0; shift < 32; shift += 8) worst = std::max(worst, std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)));
        return worst;
    };
    for (const RippleTexture& texture : {picture.plain(), picture.texture()})
        for (const auto& [p, vp] : frames) {
            const ripple::RippleFrame frame = ripple::RippleFrame::make(p, vp, texture);
            for (const auto& [x0, count] : {std::pair{0, 97}, std::pair{5, 27}, std::pair{90, 1}})
                for (int y = 0; y < picture.height; ++y) {
                    // Pixel k of a span has its centre at cx0 + k * dcx. The span that starts at
                    // 90 with one pixel therefore shades 90.5 / 97, without having begun at the
                    // view's edge.
                    const float cx0 = (x0 + 0.5f) / picture.width, dcx = 1.0f / picture.width, cy = (y + 0.5f) / picture.height;
                    std::vector<std::vector<std::uint32_t>> shaded;
                    for (const auto& [name, kernels] : levels) {
                        shaded.emplace_back(static_cast<std::size_t>(count));
                        kernels().shadeSpan(frame, cx0, dcx, cy, std::uint32_t(count), shaded.back().data());
                    }
                    const std::string where = std::string(texture.pairs ? "laid out" : "plain") + " time " + std::to_string(p.y) +
                                              " row " + std::to_string(y) + " from " + std::to_string(x0);
                    for (std::size_t l = 1; l < levels.size(); ++l) {
                        // Levels above index 1 must match it exactly, while the one-step tolerance
                        // below applies only against base. Two vector levels that each stray one
                        // step from base in opposite directions would fail here.
                        if (l > 1) {
                            ASSERT_EQ(shaded[l], shaded[1]) << levels[l].first << " against " << levels[1].first << ", " << where;
                        }
                        for (std::size_t k = 0; k < shaded[l].size(); ++k)
                            ASSERT_LE(apart(shaded[l][k], shaded[0][k]), 1) << levels[l].first << " against base, " << where;
                    }
                }
        }
}

// The sampler's layout (what the frame renderer and the view's second
// texture use) samples exactly as the picture itself, edges included.
struct LayoutCase {
    // Becomes the suffix of the test's name, so googletest needs it unique and made of letters and
    // digits.
    const char* name;
    int width, height;
    RippleParameters p;
    RippleViewport vp;
};

class RippleSamplerLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RippleSamplerLayout, SamplesAsThePictureItself) {
    const LayoutCase& c = GetParam();
    const Picture picture = Picture::noise(c.width, c.height);
    const Render viaLayout(picture, c.p, c.vp);
    std::vector<std::uint8_t> direct(picture.rgba.size());
    // The reference: the whole picture as one region, sampled without the layout and without a
    // pool. Both renders that use a layout must equal it byte for byte, alpha included.
    renderRippleRegion(c.p, c.vp, picture.plain(), {direct.data(), c.width, c.height, std::size_t(c.width) * 4}, 0, 0,
                       c.width, c.height);
    EXPECT_EQ(viaLayout.bgra, direct);

    // Padded rows, laid out in bands on a pool.
    RippleTexture laidOut = picture.plain();
    // Six more bytes are three unused entries at the end of each row. Code that took the rows to
    // be packed would drift further off with each row.
    laidOut.pairsBytesPerRow = picture.pairsBytesPerRow() + 6;
    // The filler byte makes an entry that a band failed to write stand out if the sampler reaches
    // it, where zeros could pass for dark texels.
    std::vector<std::uint8_t> pairs(RipplePairs::size(c.height, laidOut.pairsBytesPerRow), 0xcd);
    platform::gpu::WorkerPool pool(2);
    RipplePairs::fill(picture.plain(), pairs.data(), laidOut.pairsBytesPerRow, pool);
    laidOut.pairs = pairs.data();
    std::vector<std::uint8_t> banded(picture.rgba.size());
    renderRippleFrame(c.p, c.vp, laidOut, {banded.data(), c.width, c.height, std::size_t(c.width) * 4}, pool);
    EXPECT_EQ(banded, direct);
}

// The pictures of one pixel, row or column have no neighbour to blend with in at least one
// direction, so the edge rule decides those samples. In the small views 40 texels span 0.06 of the
// world's width, about 0.0015 each, so even a slight shift in the world crosses several texels.
INSTANTIATE_TEST_SUITE_P(
    Pictures, RippleSamplerLayout,
    ::testing::Values(LayoutCase{"OnePixel", 1, 1, {1, 1.2f, 1, 0}, {}},
                    LayoutCase{"OneRow", 37, 1, {37, 4.6f, 0, 37}, {}},
                    LayoutCase{"OneColumn", 1, 29, {1.0f / 29, 1.3f, 1, 0}, {}},
                    LayoutCase{"FinalWaveAtTheEdges", 96, 54, {96.0f / 54, 2.9f, 1, 0}, {}},
                    LayoutCase{"WaitingWithSpiral", 97, 55, {97.0f / 55, 4.6f, 0, 97.0f / 55}, {}},
                    LayoutCase{"PartOfAWorld", 64, 40, {2 * 64.0f / 40, 3.1f, 0, 64.0f / 40}, {0.5f, 0.1f, 0.5f, 0.8f}},
                    // A small view under the ring: bends of several texels, far past the edges.
                    LayoutCase{"RingOverASmallView", 40, 30, {2, 1.2f, 1, 0}, {0.7f, 0.45f, 0.06f, 0.08f}},
                    LayoutCase{"WaitingRingOverASmallView", 41, 31, {2, 4.2f, 0, 41.0f / 31}, {0.7f, 0.45f, 0.06f, 0.08f}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// The registered "rippleFragment" with the picture and its sampler layout
// bound draws what the frame renderer draws from the picture alone.
TEST(RippleShader, ThePipelineSamplesTheLayoutBoundNextToThePicture) {
    namespace gpu = platform::gpu;
    auto made = RestorationRippleGPU::create(gpu::Device::create({"ripple-layout", 2}));
    ASSERT_TRUE(made);
    const auto& ripple = *made;
    const int w = 61, h = 37;
    auto texture = ripple->texture(*FakeScreenCapture::fixturePicture(w, h));
    ASSERT_TRUE(texture);
    auto layout = ripple->samplingTexture(*texture);
    ASSERT_TRUE(layout);
    const RippleParameters p{w / float(h), 1.3f, 1, 0};
    const RippleViewport vp{0.6f, 0.4f, 0.1f, 0.1f};
    auto target = ripple->device->makeTexture({gpu::PixelFormat::bgra8Unorm, w, h, gpu::TextureUsage::renderTarget});
    // Draws into the shared target and waits for completion, so the caller may read its rows on
    // return. Texture slot 0 takes the picture and slot 1 the layout; bytes slot 0 takes the
    // parameters and slot 1 the viewport.
    const auto draw = [&](const std::shared_ptr<gpu::Texture>& second) {
        auto buffer = ripple->queue->makeCommandBuffer();
        gpu::RenderPassDescriptor pass;
        pass.colourAttachment.texture = target;
        gpu::RenderCommandEncoder* encoder = buffer->makeRenderCommandEncoder(pass);
        // A failed ASSERT returns from the lambda alone, not from the test; the buffer is then not
        // committed and the target keeps what it held.
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(ripple->pipeline);
        encoder->setFragmentTexture(texture, 0);
        encoder->setFragmentTexture(second, 1);
        encoder->setFragmentBytes(&p, sizeof p, 0);
        encoder->setFragmentBytes(&vp, sizeof vp, 1);
        // No vertex data is bound: the three vertices come from their indices, as in the vertex
        // stage test.
        encoder->drawPrimitives(gpu::PrimitiveType::triangle, 0, 3);
        encoder->endEncoding();
        buffer->commit();
        buffer->waitUntilCompleted();
    };
    std::vector<std::uint8_t> direct(std::size_t(w) * h * 4);
    // Built without pairs, so the reference samples the picture directly.
    renderRippleRegion(p, vp, {texture->row(0), w, h, texture->bytesPerRow()}, {direct.data(), w, h, std::size_t(w) * 4}, 0,
                       0, w, h);
    // Goes row by row because the target's rows may be padded while direct is packed. Counting
    // rows serves both checks: 0 means an identical picture, h means that no row agrees.
    const auto differingRows = [&] {
        int rows = 0;
        for (int y = 0; y < h; ++y)
            rows += std::memcmp(target->row(y), direct.data() + std::size_t(y) * w * 4, std::size_t(w) * 4) != 0;
        return rows;
    };
    draw(layout);
    EXPECT_EQ(differingRows(), 0);
    // The layout is what is read: the one of a negative draws the negative.
    auto negative = ripple->texture(*FakeScreenCapture::fixturePicture(w, h));
    // Only the 4 * w picture bytes of a row are inverted. The original stays bound at slot 0, so a
    // pipeline that read it instead of the layout would still match direct, and the count of
    // differing rows would be 0.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 4 * w; ++x) negative->row(y)[x] = std::uint8_t(255 - negative->row(y)[x]);
    draw(ripple->samplingTexture(*negative));
    EXPECT_EQ(differingRows(), h);
    // Guards the comparisons above against a view the wave leaves alone, where a plain copy would
    // do as well. Red is at offset 2 in the output and at 0 in the texture.
    int moved = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            moved += direct[(std::size_t(y) * w + x) * 4 + 2] != texture->row(y)[4 * x];
    EXPECT_GT(moved, 0) << "the wave bends this view";
}

TEST(RippleShader, FinalWaveIsStillAtFourSecondsAndMovesInBetween) {
    const Picture picture(320, 180);
    const float aspect = 320.0f / 180;
    // A difference of exactly 0 means the frame gives back the picture's own bytes, so no trace of
    // the wave or of resampling may remain. The start is allowed one step.
    EXPECT_EQ(Render(picture, {aspect, 4, 1, 0}).maxDifference(picture), 0) << "held for the reveal";
    EXPECT_EQ(Render(picture, {aspect, 6, 1, 0}).maxDifference(picture), 0) << "after the wave";
    EXPECT_LE(Render(picture, {aspect, 0, 1, 0}).maxDifference(picture), 1) << "invisible at the start";
    EXPECT_GT(Render(picture, {aspect, 1.5f, 1, 0}).maxDifference(picture), 20);
}

TEST(RippleShader, WaitingRippleKeepsItsSpiralAfterTheRingHasGone) {
    const Picture picture(320, 180);
    const float aspect = 320.0f / 180;
    const Render late(picture, {aspect, 12, 0, aspect});
    EXPECT_GT(late.maxDifference(picture), 3) << "the spiral turns";
    // The same moment with the spiral's value at 0. Since this frame equals the picture, what
    // moved in the late one can only be the spiral.
    const Render noSpiral(picture, {aspect, 12, 0, 0});
    EXPECT_EQ(noSpiral.maxDifference(picture), 0) << "the ring faded by ten seconds";
    // Far from the centre the spiral's feather is nearly nothing.
    int corner = 0;
    // The top left ten by ten pixels. Channel ch of the BGRA frame belongs to 2 - ch of the RGBA
    // picture: 0 is blue there and 2 here.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            for (int ch = 0; ch < 3; ++ch)
                corner = std::max(corner, std::abs(int(late.bgra[(std::size_t(y) * 320 + x) * 4 + ch]) -
                                                   int(picture.rgba[(std::size_t(y) * 320 + x) * 4 + 2 - ch])));
    EXPECT_LE(corner, 1);
}

TEST(RippleShader, OneRingCrossesAGroupOfViews) {
    // The right one of two views side by side in one world.
    const Picture right(160, 90);
    // 320 / 90 is the aspect of two 160 by 90 views together, and the viewport picks the right
    // half, so the world's centre falls on this view's left edge. With both last values at 0 there
    // is neither final wave nor spiral, which leaves the ring to cause the difference.
    const RippleParameters p{320.0f / 90, 3, 0, 0};
    const Render half(right, p, {0.5f, 0, 0.5f, 1});
    // The ring passes the same world position: the distortion shows on the
    // right view although its own centre is elsewhere.
    EXPECT_GT(half.maxDifference(right), 5);
}

TEST(RippleShader, RendersOfAFixturePicture) {
    const Picture picture(960, 540);
    const float aspect = 960.0f / 540;
    const std::pair<const char*, RippleParameters> frames[] = {
        {"ripple-waiting-2s", {aspect, 2, 0, aspect}},
        {"ripple-waiting-6s", {aspect, 6, 0, aspect}},
        {"ripple-final-1s", {aspect, 1, 1, 0}},
        {"ripple-final-2.5s", {aspect, 2.5f, 1, 0}},
    };
    // These frames are saved for looking at; the test itself only requires that an image came out.
    for (const auto& [name, p] : frames) {
        const QImage image = Render(picture, p).image();
        EXPECT_FALSE(image.isNull());
        platform::testing::saveArtifact(image, "restoration", name);
    }
}

}  // namespace
}  // namespace vistrel
