/*
 * Checks the colour grade at three levels: both rendering routes against the double-precision
 * reference, the conditions under which the native pass agrees to encode, and the lane kernels
 * called directly. The route tests share one path: a buffer from fixtureBuffer(),
 * ColourGrade::prepare(), a render through coreImage() or native(), then a byte comparison. The
 * kernel tests that render call exactGrade() without a command queue, most with inputs packed in
 * ExactInputs, and repeat for the instruction-set variants the processor offers. Results may be
 * one byte step off the reference, but reordered texels must match exactly.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>

#include "GradeReference.h"
#include "NativePassFixture.h"
#include "TestUuids.h"
#include "Vistrel/colour/ColourGrade.h"
#include "Vistrel/colour/CurvePoints.h"
#include "Vistrel/colour/GradeKernels.h"
#include "Vistrel/colour/GradeMaths.h"
#include "platform/gpu/Lanes.h"
#include "Vistrel/colour/NativeColourPass.h"
#include "bench/support/GradeFixtures.h"
#include "platform/imaging/ColourControls.h"
#include "platform/imaging/Context.h"

namespace vistrel {
namespace {
namespace gpu = platform::gpu;
namespace imaging = platform::imaging;
using reference::C3;

constexpr int kWidth = 37;  // not a whole number of lanes
constexpr int kHeight = 5;

// Straight encoded colours and opacities covering greys, pale and dark
// colours, every band and the picked colours' neighbourhoods.
std::vector<std::array<int, 4>> fixtureColours() {
    std::vector<std::array<int, 4>> px;
    // The greys crowd together from 230 up because the grey and white weights change there,
    // between encoded brightness 0.88 and 0.98, that is bytes 224 to 250.
    for (int v : {0, 12, 40, 70, 100, 128, 170, 200, 230, 240, 243, 247, 250, 255}) px.push_back({v, v, v, 255});
    px.push_back({240, 240, 241, 255});
    px.push_back({250, 244, 238, 255});
    px.push_back({255, 255, 252, 255});
    for (int h = 0; h < 24; ++h) {
        // The products modulo 5 and 4 step saturation through 0.35 to 0.95 and brightness through
        // 0.3 to 1 in a mixed order, so that neighbouring hues differ in both.
        auto c = hsbToRGB(h / 24.0, 0.35 + 0.6 * ((h * 7) % 5) / 4.0, 0.3 + 0.7 * ((h * 3) % 4) / 3.0);
        px.push_back({int(c[0] * 255 + 0.5), int(c[1] * 255 + 0.5), int(c[2] * 255 + 0.5), 255});
    }
    px.push_back({40, 0, 10, 255});
    // (200, 60, 40) and (90, 200, 90) are exact colours that fullAdjustment() picks, and the entry
    // after each lies just beside it, where the weight of the pick still has to hold.
    px.push_back({200, 60, 40, 255});
    px.push_back({205, 64, 44, 255});
    px.push_back({60, 140, 220, 255});
    px.push_back({90, 200, 90, 255});
    px.push_back({93, 205, 88, 255});
    // Half, low and zero opacity: the last has a colour that premultiplying must wipe out.
    px.push_back({128, 128, 128, 128});
    px.push_back({200, 60, 40, 77});
    px.push_back({10, 200, 30, 0});
    // Fills the remaining 135 of the 185 pixels. The factors are odd, so no channel repeats a
    // value within 256 consecutive pixels.
    while (static_cast<int>(px.size()) < kWidth * kHeight) {
        int i = static_cast<int>(px.size());
        px.push_back({(i * 37) % 256, (i * 91) % 256, (i * 53) % 256, 255});
    }
    return px;
}

// The bytes are the same whatever space is given; just the tag changes, so a Display P3 buffer
// means other colours with equal bytes.
std::shared_ptr<gpu::PixelBuffer> fixtureBuffer(gpu::ColourSpace space = gpu::ColourSpace::sRGB()) {
    auto pb = gpu::PixelBuffer::make(kWidth, kHeight);
    pb->setAttachment(gpu::PixelBufferAttachment::colourSpace, space);
    auto colours = fixtureColours();
    for (int i = 0; i < kWidth * kHeight; ++i) {
        auto [r, g, b, a] = colours[i];
        std::uint8_t* p = pb->baseAddress() + (i / kWidth) * pb->bytesPerRow() + 4 * (i % kWidth);
        // Stored as premultiplied BGRA, the layout the references read back: red 200 at opacity 77
        // becomes 200 * 77 / 255 + 0.5, cut to 60.
        p[0] = static_cast<std::uint8_t>(b * a / 255.0 + 0.5);
        p[1] = static_cast<std::uint8_t>(g * a / 255.0 + 0.5);
        p[2] = static_cast<std::uint8_t>(r * a / 255.0 + 0.5);
        p[3] = static_cast<std::uint8_t>(a);
    }
    return pb;
}

// Switches on the wheels, some bands, picks, saturation and white balance together. The third pick
// matches mid grey, which has no hue of its own, so it also exercises the fallback hue.
DisplayAdjustment fullAdjustment() {
    DisplayAdjustment a;
    a.colourWheels = {{0.3, 0.2}, {-0.2, 0.4}, {0.1, -0.3}, {0.5, 0.2}, {-0.4, -0.1}};
    a.selectiveColours[0] = {1, 0, 0};
    a.selectiveColours[2] = {0, -0.5, 0};
    a.selectiveColours[4] = {0, 0, 0.4};
    a.selectiveColours[5] = {-0.5, 0.3, -0.2};
    a.customColours.push_back({uuid(1), 1, {0.8, 0.25, 0.15}, {200 / 255.0, 60 / 255.0, 40 / 255.0}, {0.5, 0.2, -0.1}});
    a.customColours.push_back({uuid(2), 2, {0.3, 0.8, 0.3}, {90 / 255.0, 200 / 255.0, 90 / 255.0}, {-1, -0.4, 0.3}});
    a.customColours.push_back({uuid(3), 3, {0.2, 0.4, 0.9}, {128 / 255.0, 128 / 255.0, 128 / 255.0}, {2, 0.6, 0}});
    a.saturationIndex = 2;
    a.temperature = 0.3f;
    a.tint = -0.2f;
    return a;
}

DisplayAdjustment withBandsOnly() {
    DisplayAdjustment a;
    a.selectiveColours[1] = {0.5, 0.5, 0.2};
    a.selectiveColours[3] = {-1, -0.3, 0.1};
    a.selectiveColours[6] = {0, 0.8, -0.4};
    return a;
}

int byteOf(double v) { return static_cast<int>(std::clamp(v, 0.0, 1.0) * 255 + 0.5); }

// The Core Image route: saturation step, grade, rendered for the display.
std::array<int, 4> referenceCoreImage(const std::uint8_t* p, const ColourGrade::Prepared& g, double saturation) {
    double a = p[3] / 255.0;
    // Stops the division by opacity below for a clear pixel, whose output is all zero.
    if (a <= 0) return {0, 0, 0, 0};
    C3 lin = reference::decode(C3{p[2] / 255.0 / a, p[1] / 255.0 / a, p[0] / 255.0 / a});
    double y = reference::luma(lin);
    C3 sat{reference::mix(y, lin[0], saturation), reference::mix(y, lin[1], saturation), reference::mix(y, lin[2], saturation)};
    C3 out = sat;
    if (!g.arguments.empty()) {
        // The grade works on encoded values, its result goes back to linear, and the picked step
        // encodes it again, so this route has a round trip the native one lacks. The colour from
        // before the saturation step, lin, is handed to both steps, so the weights do not move
        // with the saturation.
        C3 c = reference::grade(reference::encode(sat), lin, g.arguments);
        out = reference::decode(C3{std::max(c[0], 0.0), std::max(c[1], 0.0), std::max(c[2], 0.0)});
        if (g.custom.kernel) out = reference::decode(reference::picked(reference::encode(out), lin, g.custom.arguments));
    }
    C3 e = reference::encode(out);
    return {static_cast<int>(std::clamp(e[2], 0.0, 1.0) * a * 255 + 0.5),
            static_cast<int>(std::clamp(e[1], 0.0, 1.0) * a * 255 + 0.5), static_cast<int>(std::clamp(e[0], 0.0, 1.0) * a * 255 + 0.5),
            p[3]};
}

// Differs from the Core Image reference in staying encoded from the grade onwards, with no linear
// round trip, and in taking an optional tone curve as its last step. curve may be null, which
// leaves that step out.
std::array<int, 4> referenceNative(const std::uint8_t* p, const ColourGrade::Prepared& g, double saturation, const std::vector<float>* curve) {
    double a = p[3] / 255.0;
    if (a <= 0) return {0, 0, 0, 0};
    C3 o = reference::decode(C3{p[2] / 255.0 / a, p[1] / 255.0 / a, p[0] / 255.0 / a});
    double y = reference::luma(o);
    C3 sat{reference::mix(y, o[0], saturation), reference::mix(y, o[1], saturation), reference::mix(y, o[2], saturation)};
    C3 r;
    if (!g.arguments.empty()) {
        C3 c = reference::grade(reference::encode(sat), o, g.arguments);
        // Just the negative components are removed here, as the band shifts can run below 0;
        // values above 1 are kept for the steps that follow to clamp.
        r = {std::max(c[0], 0.0), std::max(c[1], 0.0), std::max(c[2], 0.0)};
    } else {
        r = reference::encode(sat);
    }
    if (!g.custom.arguments.empty()) r = reference::picked(r, o, g.custom.arguments);
    if (curve) r = reference::curve(r, *curve);
    r = reference::clamp01(r);
    return {static_cast<int>(r[2] * a * 255 + 0.5), static_cast<int>(r[1] * a * 255 + 0.5), static_cast<int>(r[0] * a * 255 + 0.5), p[3]};
}

// Renders one buffer through either route into a fresh texture. Device, queue and pass come from
// the base fixture; both render helpers commit their command buffer and wait for it, so callers
// may read the rows at once.
class GradeTest : public NativePassTest {
public:
    std::shared_ptr<gpu::Texture> drawable(int w = kWidth, int h = kHeight, gpu::PixelFormat format = gpu::PixelFormat::bgra8Unorm) {
        auto t = device->makeTexture({format, w, h, gpu::TextureUsage::shaderWrite | gpu::TextureUsage::renderTarget});
        // 0x55 marks bytes that nothing has written, which the encode checks later look for.
        for (int y = 0; y < h; ++y) std::memset(t->row(y), 0x55, t->bytesPerRow());
        return t;
    }
    std::shared_ptr<gpu::Texture> coreImage(const std::shared_ptr<gpu::PixelBuffer>& pb, const DisplayAdjustment& adjustment) {
        auto prepared = ColourGrade::prepare(adjustment);
        auto source = imaging::Image::fromPixelBuffer(pb);
        auto controls = imaging::ColourControls::make();
        controls->setInputImage(source);
        controls->setSaturation(adjustment.saturationScale());
        // source goes in twice: through the saturation step as the colour to change, and untouched
        // as the captured colour that decides the weights.
        auto graded = ColourGrade::apply(controls->outputImage().value_or(source), source, prepared);
        auto out = drawable(pb->width(), pb->height());
        imaging::Context context(device);
        auto buffer = queue->makeCommandBuffer();
        EXPECT_TRUE(context.render(graded, out, *buffer, imaging::Rect{0, 0, double(pb->width()), double(pb->height())},
                                   gpu::ColourSpace::deviceRGB())
                        .ok());
        buffer->commit();
        buffer->waitUntilCompleted();
        return out;
    }
    std::shared_ptr<gpu::Texture> native(const std::shared_ptr<gpu::PixelBuffer>& pb, const DisplayAdjustment& adjustment) {
        auto grade = ColourGrade::prepare(adjustment);
        // The pass takes the adjustment as well as the prepared vectors, since saturation and the
        // tone curve are not in the vectors.
        auto prepared = pass->prepare(adjustment, grade.arguments, grade.custom.arguments);
        EXPECT_TRUE(prepared);
        auto out = drawable(pb->width(), pb->height());
        auto buffer = queue->makeCommandBuffer();
        EXPECT_TRUE(pass->encode(pb, out, *prepared, gpu::ColourSpace::deviceRGB(), buffer));
        buffer->commit();
        buffer->waitUntilCompleted();
        return out;
    }
    // Largest difference of a single byte over the picture. It walks kWidth by kHeight whatever
    // the size of the buffers, so both must have at least that size.
    static int worstDifference(const gpu::Texture& t, const std::function<std::array<int, 4>(const std::uint8_t*)>& expected,
                               const gpu::PixelBuffer& pb) {
        int worst = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                auto e = expected(pb.baseAddress() + y * pb.bytesPerRow() + 4 * x);
                for (int k = 0; k < 4; ++k) worst = std::max(worst, std::abs(int(t.row(y)[4 * x + k]) - e[k]));
            }
        return worst;
    }
};

TEST_F(GradeTest, CoreImageRouteMatchesTheReference) {
    auto pb = fixtureBuffer();
    // Everything at once, then white balance alone, which prepare() reports as balanceOnly, then
    // bands without wheels, picks or saturation.
    for (auto adjustment : {fullAdjustment(), [] {
             DisplayAdjustment a;
             a.temperature = -0.7f;
             return a;
         }(),
                            withBandsOnly()}) {
        auto prepared = ColourGrade::prepare(adjustment);
        auto out = coreImage(pb, adjustment);
        double s = adjustment.saturationScale();
        // One step of tolerance: the reference works in double precision and rounds once, so a
        // value near a half may fall to either side.
        EXPECT_LE(worstDifference(*out, [&](const std::uint8_t* p) { return referenceCoreImage(p, prepared, s); }, *pb), 1);
    }
}

TEST_F(GradeTest, NativeRouteMatchesTheReference) {
    for (auto space : {gpu::ColourSpace::sRGB(), gpu::ColourSpace::displayP3()}) {
        auto pb = fixtureBuffer(space);
        DisplayAdjustment a = fullAdjustment();
        a.curvePoints = {0, 0.05f, 0.15f, 0.3f, 0.4f, 0.5f, 0.6f, 0.72f, 0.8f, 0.9f, 0.95f, 1};
        a.gammaBrightness = 0.2f;
        auto grade = ColourGrade::prepare(a);
        auto out = native(pb, a);
        // The reference gets the effective points, normalized, and not the raw curvePoints set
        // above, so the pass has to derive the same curve from the adjustment.
        auto curve = normalizedCurvePoints(a.effectiveCurvePoints());
        double s = a.saturationScale();
        bool p3 = space == gpu::ColourSpace::displayP3();
        auto expected = [&](const std::uint8_t* p) {
            if (!p3) return referenceNative(p, grade, s, &curve);
            // Convert the captured colour through P3 first: re-derive it from the reference's o.
            double alpha = p[3] / 255.0;
            if (alpha <= 0) return std::array<int, 4>{0, 0, 0, 0};
            C3 o = reference::decode(C3{p[2] / 255.0 / alpha, p[1] / 255.0 / alpha, p[0] / 255.0 / alpha});
            // Display P3 to sRGB primaries, applied to linear light. Each row sums to 1, so greys
            // stay grey; the negative terms send strong colours outside 0 to 1, and encode() cuts
            // what falls below 0.
            C3 q{1.2250027656555176 * o[0] - 0.22497552633285522 * o[1] - 0.00002723318539210595 * o[2],
                 -0.042092215269804 * o[0] + 1.042070746421814 * o[1] + 0.00002146464066754561 * o[2],
                 -0.019624916836619377 * o[0] - 0.07860995084047318 * o[1] + 1.0982348918914795 * o[2]};
            // From here q plays the part o has in referenceNative(): saturation, weights and picks
            // start from the converted colour, not from the stored one.
            double y = reference::luma(q);
            C3 sat{reference::mix(y, q[0], s), reference::mix(y, q[1], s), reference::mix(y, q[2], s)};
            C3 c = reference::grade(reference::encode(sat), q, grade.arguments);
            C3 r{std::max(c[0], 0.0), std::max(c[1], 0.0), std::max(c[2], 0.0)};
            r = reference::clamp01(reference::curve(reference::picked(r, q, grade.custom.arguments), curve));
            return std::array<int, 4>{int(r[2] * alpha * 255 + 0.5), int(r[1] * alpha * 255 + 0.5), int(r[0] * alpha * 255 + 0.5), p[3]};
        };
        EXPECT_LE(worstDifference(*out, expected, *pb), 1) << space.name();
    }
}

TEST_F(GradeTest, TheTwoRoutesAgree) {
    auto pb = fixtureBuffer();
    // Neither adjustment sets a tone curve, which just the native helper would apply.
    for (auto adjustment : {fullAdjustment(), withBandsOnly()}) {
        auto ci = coreImage(pb, adjustment);
        auto nat = native(pb, adjustment);
        int worst = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < 4 * kWidth; ++x) worst = std::max(worst, std::abs(int(ci->row(y)[x]) - int(nat->row(y)[x])));
        EXPECT_LE(worst, 1);
    }
}

TEST_F(GradeTest, PixelBehaviours) {
    auto pb = gpu::PixelBuffer::make(16, 1);
    pb->setAttachment(gpu::PixelBufferAttachment::colourSpace, gpu::ColourSpace::sRGB());
    auto set = [&](int x, int v, int a = 255) {
        std::uint8_t* p = pb->baseAddress() + 4 * x;
        p[0] = p[1] = p[2] = static_cast<std::uint8_t>(v);
        p[3] = static_cast<std::uint8_t>(a);
    };
    set(0, 128);
    set(1, 255);
    set(2, 235);  // encoded brightness 0.92: grey wheel at full strength
    set(3, 250);  // 0.98: above the grey hand-over
    set(4, 0, 0);
    // Band shifts alone never touch a grey pixel.
    auto bands = native(pb, withBandsOnly());
    // A grey has a spread and a saturation of 0, so the strength that scales the band shifts is 0
    // and the byte passes through.
    for (int x = 0; x < 4; ++x) EXPECT_EQ(bands->row(0)[4 * x], pb->baseAddress()[4 * x]) << x;
    EXPECT_EQ(bands->row(0)[4 * 4 + 3], 0);
    EXPECT_EQ(bands->row(0)[4 * 4], 0);

    DisplayAdjustment whites;
    whites.colourWheels[3] = {0.6, -0.3};
    auto w = native(pb, whites);
    auto chroma = wheelChromaVector(0.6, -0.3);
    // Gains are taken relative to the largest component, which therefore keeps the full 255 while
    // lower ones fall.
    double m = std::max({chroma.x(), chroma.y(), chroma.z()});
    EXPECT_EQ(w->row(0)[4 + 2], byteOf(std::exp2(0.45 * (chroma.x() - m))));  // pure white: w = 1
    EXPECT_EQ(w->row(0)[4 + 0], byteOf(std::exp2(0.45 * (chroma.z() - m))));

    DisplayAdjustment grey;
    grey.colourWheels[4] = {0.5, 0.5};
    auto g = native(pb, grey);
    // 235 is below the point where the grey weight starts to fade (0.945, about byte 241) and 250
    // is past its end (0.97, about byte 247), so the first is tinted and the second is left as it
    // was.
    EXPECT_NE(g->row(0)[4 * 2 + 0], 235);
    EXPECT_EQ(g->row(0)[4 * 3 + 0], 250);
    EXPECT_EQ(g->row(0)[4 * 3 + 2], 250);

    // A grey pixel matched by a picked colour takes the picked colour's hue.
    DisplayAdjustment pick;
    pick.customColours.push_back({uuid(9), 1, {0.2, 0.4, 0.9}, {128 / 255.0, 128 / 255.0, 128 / 255.0}, {0, 0.8, 0}});
    for (auto out : {native(pb, pick), coreImage(pb, pick)}) {
        const std::uint8_t* q = out->row(0);
        // Brightness stays at 128 and saturation rises to 0.8, so blue keeps about 128 while red
        // drops to about 26, far beyond the margin of 50.
        EXPECT_GT(int(q[0]), int(q[2]) + 50);  // blue well above red
    }
}

TEST(ColourGradePrepare, Cases) {
    auto neutral = ColourGrade::prepare(DisplayAdjustment());
    EXPECT_TRUE(neutral.arguments.empty());
    EXPECT_FALSE(neutral.needsClamp || neutral.balanceOnly || neutral.custom.kernel);

    DisplayAdjustment sat;
    sat.saturationIndex = -3;
    auto s = ColourGrade::prepare(sat);
    EXPECT_TRUE(s.arguments.empty());
    // A saturation change alone yields no grade vectors, but it still asks for the clamp that
    // apply() then performs.
    EXPECT_TRUE(s.needsClamp);

    DisplayAdjustment warm;
    warm.temperature = 0.5f;
    auto t = ColourGrade::prepare(warm);
    ASSERT_EQ(t.arguments.size(), 14u);
    EXPECT_TRUE(t.balanceOnly);
    // The largest gain is exactly 1, so this white balance lowers channels and does not push one
    // past full.
    EXPECT_EQ(std::max({t.arguments[13].x(), t.arguments[13].y(), t.arguments[13].z()}), 1.0);

    warm.selectiveColours[2].hue = 0.25;
    EXPECT_FALSE(ColourGrade::prepare(warm).balanceOnly);

    DisplayAdjustment many;
    for (int i = 0; i < 17; ++i) many.customColours.push_back({uuid(i), i + 1, {0.2, 0.4, 0.6}, {0.1, 0.1, 0.1}, {0.5, 0, 0}});
    auto m = ColourGrade::prepare(many);
    // Two vectors per pick and at most 16 picks: 17 are given, 32 vectors come back and one pick
    // is left out.
    EXPECT_EQ(m.custom.arguments.size(), 32u);
    many.customColours[3].adjustment = {};
    auto fewer = ColourGrade::prepare(many);
    EXPECT_EQ(fewer.custom.arguments.size(), 30u);  // a zero shift keeps its place but is no target
    // w carries the hue of the third field, the picked colour itself, for pixels too grey to have
    // one.
    EXPECT_DOUBLE_EQ(fewer.custom.arguments[1].w(), rgbHue(0.2, 0.4, 0.6));

    int before = CustomColourGrade::cachedKernelCount();
    ColourGrade::prepare(many);
    EXPECT_EQ(CustomColourGrade::cachedKernelCount(), before);  // the same count shares one kernel
}

TEST_F(GradeTest, CoreImageApplyChoosesTheKernel) {
    auto pb = fixtureBuffer();
    DisplayAdjustment neutral;
    auto source = imaging::Image::fromPixelBuffer(pb);
    // The very same node comes back, so a neutral grade adds no work to the image graph.
    EXPECT_EQ(ColourGrade::apply(source, source, ColourGrade::prepare(neutral)).node(), source.node());
    // Only a saturation step: negative components are removed, nothing else.
    std::vector<float> px = {-0.2f, 0.5f, 1.4f, 1.0f};
    auto image = imaging::Image::fromLinearPixels(1, 1, px);
    DisplayAdjustment sat;
    sat.saturationIndex = 4;
    imaging::Context context(device);
    // apply() does not change saturation itself, so the image goes in as it is: -0.2 becomes 0,
    // and 1.4 stays because values above 1 are not cut.
    auto clamped = context.renderLinear(ColourGrade::apply(image, image, ColourGrade::prepare(sat)), imaging::Rect{0, 0, 1, 1});
    EXPECT_EQ(clamped[0], 0.0f);
    EXPECT_FLOAT_EQ(clamped[1], 0.5f);
    EXPECT_FLOAT_EQ(clamped[2], 1.4f);
}

// The checks of the native pass, in order: each row breaks one, and the pass
// must then leave the command buffer untouched.
struct EncodeCase {
    const char* name;
    // May replace the buffer, the drawable or the layer's space, or set a device failure; it runs
    // before the pass prepares anything.
    std::function<void(GradeTest&, std::shared_ptr<gpu::PixelBuffer>&, std::shared_ptr<gpu::Texture>&, gpu::ColourSpace&)> change;
    bool accepted;
};

class NativeChecks : public GradeTest, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(NativeChecks, EncodesOnlyWhatPassesEveryCheck) {
    // The plain entry point and the one through a display's state check alike.
    for (bool throughState : {false, true}) {
        SCOPED_TRACE(throughState ? "through a state" : "plain");
        auto pb = fixtureBuffer();
        auto out = drawable();
        gpu::ColourSpace layer = gpu::ColourSpace::deviceRGB();
        // Runs once per round on a new buffer and drawable, so the second round does not see what
        // the first changed.
        GetParam().change(*this, pb, out, layer);
        DisplayAdjustment a = fullAdjustment();
        auto grade = ColourGrade::prepare(a);
        auto prepared = pass->prepare(a, grade.arguments, grade.custom.arguments);
        auto buffer = queue->makeCommandBuffer();
        NativeGradeState state;
        bool encoded = throughState ? pass->encode(pb, out, *prepared, layer, buffer, state) : pass->encode(pb, out, *prepared, layer, buffer);
        EXPECT_EQ(encoded, GetParam().accepted);
        // Cleared after the encode so that just the encoding meets the failure and the commit runs
        // normally.
        device->failures().noComputeEncoder = false;
        device->failures().textureCacheFails = false;
        buffer->commit();
        buffer->waitUntilCompleted();
        // Looks for the 0x55 filling at both ends of the picture. The fixture's first pixel is
        // black, so an accepted encode has to alter it.
        bool untouched = out->row(0)[0] == 0x55 && out->row(kHeight - 1)[4 * (out->width() - 1)] == 0x55;
        EXPECT_EQ(untouched, !GetParam().accepted);
    }
}

using PB = std::shared_ptr<gpu::PixelBuffer>;
using TX = std::shared_ptr<gpu::Texture>;
using CS = gpu::ColourSpace;
using Key = gpu::PixelBufferAttachment;

// Untagged buffers pass on their colour space alone; a tag that is present has to agree with it,
// so BT.709 primaries are right for sRGB and wrong for Display P3. The refusals cover drawable,
// layer, buffer format, size, tags and the device's own failures.
INSTANTIATE_TEST_SUITE_P(
    Table, NativeChecks,
    ::testing::Values(
        EncodeCase{"SRGBWithoutTags", [](GradeTest&, PB&, TX&, CS&) {}, true},
        EncodeCase{"SRGBFullyTagged",
                   [](GradeTest&, PB& pb, TX&, CS&) {
                       pb->setAttachment(Key::colourPrimaries, std::string(gpu::attachment::primariesBT709));
                       pb->setAttachment(Key::transferFunction, std::string(gpu::attachment::transferSRGB));
                       pb->setAttachment(Key::alphaChannelMode, std::string(gpu::attachment::premultipliedAlpha));
                   },
                   true},
        EncodeCase{"DisplayP3WithP3Primaries",
                   [](GradeTest&, PB& pb, TX&, CS&) {
                       pb->setAttachment(Key::colourSpace, CS::displayP3());
                       pb->setAttachment(Key::colourPrimaries, std::string(gpu::attachment::primariesP3D65));
                   },
                   true},
        EncodeCase{"DrawableNotBGRA8", [](GradeTest& t, PB&, TX& out, CS&) { out = t.drawable(kWidth, kHeight, gpu::PixelFormat::rgba16Float); },
                   false},
        EncodeCase{"LayerNotDeviceRGB", [](GradeTest&, PB&, TX&, CS& layer) { layer = CS::sRGB(); }, false},
        EncodeCase{"BufferNotBGRA",
                   [](GradeTest&, PB& pb, TX&, CS&) {
                       pb = gpu::PixelBuffer::make(kWidth, kHeight, gpu::PixelBufferFormat::rgba64Half);
                       pb->setAttachment(Key::colourSpace, CS::sRGB());
                   },
                   false},
        EncodeCase{"BufferOnePixelWider", [](GradeTest& t, PB&, TX& out, CS&) { out = t.drawable(kWidth - 1, kHeight); }, false},
        EncodeCase{"NoColourSpace", [](GradeTest&, PB& pb, TX&, CS&) { pb->removeAttachment(Key::colourSpace); }, false},
        EncodeCase{"OtherColourSpace", [](GradeTest&, PB& pb, TX&, CS&) { pb->setAttachment(Key::colourSpace, CS::linearSRGB()); }, false},
        EncodeCase{"ColourSpaceNotAColourSpace",
                   [](GradeTest&, PB& pb, TX&, CS&) { pb->setAttachment(Key::colourSpace, std::string("sRGB")); }, false},
        EncodeCase{"StraightAlpha",
                   [](GradeTest&, PB& pb, TX&, CS&) {
                       pb->setAttachment(Key::alphaChannelMode, std::string(gpu::attachment::straightAlpha));
                   },
                   false},
        EncodeCase{"TransferNotSRGB",
                   [](GradeTest&, PB& pb, TX&, CS&) {
                       pb->setAttachment(Key::transferFunction, std::string(gpu::attachment::transferBT709));
                   },
                   false},
        EncodeCase{"DisplayP3WithBT709Primaries",
                   [](GradeTest&, PB& pb, TX&, CS&) {
                       pb->setAttachment(Key::colourSpace, CS::displayP3());
                       pb->setAttachment(Key::colourPrimaries, std::string(gpu::attachment::primariesBT709));
                   },
                   false},
        EncodeCase{"GammaLevel", [](GradeTest&, PB& pb, TX&, CS&) { pb->setAttachment(Key::gammaLevel, 2.2); }, false},
        EncodeCase{"LogTransfer",
                   [](GradeTest&, PB& pb, TX&, CS&) { pb->setAttachment(Key::logTransferFunction, std::string("AppleLog")); }, false},
        EncodeCase{"TextureCacheRefuses", [](GradeTest& t, PB&, TX&, CS&) { t.device->failures().textureCacheFails = true; }, false},
        EncodeCase{"NoComputeEncoder", [](GradeTest& t, PB&, TX&, CS&) { t.device->failures().noComputeEncoder = true; }, false}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

TEST_F(GradeTest, NativePassEdgeCases) {
    auto pb = fixtureBuffer();
    // Identity: the output equals the input exactly.
    DisplayAdjustment neutral;
    // No tolerance here, unlike the graded comparisons: decoding and encoding must round back to
    // the same byte, for translucent pixels too.
    auto same = native(pb, neutral);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const std::uint8_t* p = pb->baseAddress() + y * pb->bytesPerRow() + 4 * x;
            for (int k = 0; k < 4; ++k) ASSERT_EQ(same->row(y)[4 * x + k], p[3] == 0 ? 0 : p[k]);
        }

    DisplayAdjustment curved;
    curved.curvePoints[3] = 0.5f;
    // A retro filter switches the curve off in this pass; the same curve without the filter
    // switches it on below.
    curved.retro = RetroSettings(RetroFilter::colourCRT, true);
    auto p = pass->prepare(curved, {}, {});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->toneActive, 0u);
    curved.retro = RetroSettings();
    EXPECT_EQ(pass->prepare(curved, {}, {})->toneActive, 1u);
    curved.gammaBrightness = 0.4f;
    curved.curvePoints = defaultCurvePoints();
    EXPECT_EQ(pass->prepare(curved, {}, {})->toneActive, 0u);  // brightness alone goes to the hardware table

    DisplayAdjustment wheelsOnly = fullAdjustment();
    // Eight zero shifts count as no band work, so selective stays false even though the wheels
    // still need the grade.
    wheelsOnly.selectiveColours = std::vector<SelectiveAdjustment>(8);
    auto g = ColourGrade::prepare(wheelsOnly);
    EXPECT_FALSE(pass->prepare(wheelsOnly, g.arguments, g.custom.arguments)->selective);
    // A vector that is not a number is turned down when preparing, before it could reach a pixel.
    EXPECT_FALSE(pass->prepare(wheelsOnly, {imaging::Vector(std::nan(""), 0, 0)}, {}));

    // One failed command buffer ends the pass for good.
    auto full = fullAdjustment();
    auto fg = ColourGrade::prepare(full);
    auto prepared = pass->prepare(full, fg.arguments, fg.custom.arguments);
    // encode() still succeeds because the failure comes up only when the buffer completes;
    // failed() is therefore read after the wait.
    device->failures().commandBufferError = true;
    auto buffer = queue->makeCommandBuffer();
    ASSERT_TRUE(pass->encode(pb, drawable(), *prepared, gpu::ColourSpace::deviceRGB(), buffer));
    buffer->commit();
    buffer->waitUntilCompleted();
    device->failures().commandBufferError = false;
    EXPECT_TRUE(pass->failed());
    auto fresh = pass->prepare(neutral, {}, {});
    // The device failure is off again and the settings are fresh, so the refusal comes from the
    // pass remembering the failure.
    EXPECT_FALSE(pass->encode(pb, drawable(), *fresh, gpu::ColourSpace::deviceRGB(), queue->makeCommandBuffer()));
}

TEST(NativeColourPassMake, ReportsEachFailingStep) {
    auto device = gpu::Device::create({"test", 1});
    auto cache = gpu::TextureCache::create(device);
    // Each failure is switched off before the next is switched on, so a refusal has one cause; the
    // final make() shows that the device and cache were usable throughout.
    device->failures().libraryCompileFails = true;
    EXPECT_FALSE(NativeColourPass::make(device, cache).ok());
    device->failures().libraryCompileFails = false;
    device->failures().pipelineFails = true;
    EXPECT_FALSE(NativeColourPass::make(device, cache).ok());
    device->failures().pipelineFails = false;
    EXPECT_TRUE(NativeColourPass::make(device, cache).ok());
}

}  // namespace
}  // namespace vistrel

namespace vistrel {
namespace {

// What the exact pass takes for an adjustment, as the native pass prepares
// it. The uniforms point into the curve it holds, so it stays where it is made.
struct ExactInputs {
    explicit ExactInputs(const DisplayAdjustment& a) {
        auto g = ColourGrade::prepare(a);
        // The grade vectors get a fourth value of 0, while the picks keep theirs, the fallback
        // hue.
        for (const auto& v : g.arguments) values.push_back({float(v.x()), float(v.y()), float(v.z()), 0});
        for (const auto& v : g.custom.arguments) customs.push_back({float(v.x()), float(v.y()), float(v.z()), float(v.w())});
        curve = normalizedCurvePoints(a.effectiveCurvePoints());
        // A vector of four-float arrays is contiguous, so it can be handed over as rows of four
        // floats.
        args = grade::GradeArguments::from(reinterpret_cast<const float(*)[4]>(values.data()));
        targets = grade::PickedTargets::from(reinterpret_cast<const float(*)[4]>(customs.data()), int(customs.size() / 2));
        // Picks come in pairs of vectors, hence half the size. curve.data() is taken after curve
        // has its final contents, since assigning to the vector later could move them.
        uniforms = {a.saturationScale(), 0, 1, std::uint32_t(customs.size() / 2), curve.data(), 1, true};
    }
    ExactInputs(const ExactInputs&) = delete;
    ExactInputs& operator=(const ExactInputs&) = delete;
    std::vector<std::array<float, 4>> values, customs;
    std::vector<float> curve;
    grade::GradeArguments args;
    grade::PickedTargets targets;
    grade::ExactUniforms uniforms{};
};

// Every instruction-set variant the processor runs gives the same picture.
TEST(GradeKernelLevels, EveryVariantGradesAlike) {
    namespace gpu = platform::gpu;
    auto pb = fixtureBuffer();
    gpu::TextureDescriptor d{gpu::PixelFormat::bgra8Unorm, kWidth, kHeight, gpu::TextureUsage::shaderRead};
    gpu::Texture source(d, pb->storage(), pb->bytesPerRow());
    DisplayAdjustment a = fullAdjustment();
    a.curvePoints[5] = 0.3f;
    const ExactInputs inputs(a);
    const auto& args = inputs.args;
    const auto& targets = inputs.targets;
    const auto& u = inputs.uniforms;

    auto render = [&](const grade::GradeKernels& kernels) {
        auto device = gpu::Device::create({"test", 1});
        auto out = device->makeTexture({gpu::PixelFormat::bgra8Unorm, kWidth, kHeight, gpu::TextureUsage::shaderWrite});
        kernels.exactGrade(source, *out, u, args, targets, 0, 0, kWidth, kHeight);
        return out;
    };
    // The base variant is the yardstick and is also in the list, where it checks that two runs
    // agree.
    auto reference = render(grade::gradeKernelsBase());
    std::vector<const grade::GradeKernels*> levels{&grade::gradeKernelsBase()};
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx2) levels.push_back(&grade::gradeKernelsAvx2());
    // A processor with the wider level runs the narrower one as well, so it makes both
    // comparisons.
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx512) levels.push_back(&grade::gradeKernelsAvx512());
    for (const auto* level : levels) {
        auto out = render(*level);
        int worst = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < 4 * kWidth; ++x) worst = std::max(worst, std::abs(int(out->row(y)[x]) - int(reference->row(y)[x])));
        EXPECT_LE(worst, 1);
    }
}

// The texels of a kSide x kSide frame graded by one variant's exact pass.
std::vector<std::uint32_t> gradeTexels(const grade::GradeKernels& kernels, const ExactInputs& inputs, const std::vector<std::uint32_t>& in,
                                       int side) {
    namespace gpu = platform::gpu;
    auto pb = gpu::PixelBuffer::make(side, side);
    // Rows are copied one at a time because a buffer row may be longer than 4 * side bytes.
    for (int y = 0; y < side; ++y) std::memcpy(pb->baseAddress() + y * pb->bytesPerRow(), in.data() + y * side, 4 * std::size_t(side));
    gpu::Texture source({gpu::PixelFormat::bgra8Unorm, side, side, gpu::TextureUsage::shaderRead}, pb->storage(), pb->bytesPerRow());
    auto device = gpu::Device::create({"test", 1});
    auto out = device->makeTexture({gpu::PixelFormat::bgra8Unorm, side, side, gpu::TextureUsage::shaderWrite});
    kernels.exactGrade(source, *out, inputs.uniforms, inputs.args, inputs.targets, 0, 0, std::uint32_t(side), std::uint32_t(side));
    std::vector<std::uint32_t> result(in.size());
    for (int y = 0; y < side; ++y) std::memcpy(result.data() + y * side, out->row(y), 4 * std::size_t(side));
    return result;
}

// 0...count-1 in an order drawn from `seed` (which it advances).
std::vector<std::size_t> shuffledPlaces(std::size_t count, std::uint32_t& seed) {
    std::vector<std::size_t> places(count);
    for (std::size_t i = 0; i < count; ++i) places[i] = i;
    // A Fisher-Yates shuffle: each place from the end swaps with one at or before it, so the
    // result holds every index once. count must be at least 1, as count - 1 would wrap. The
    // caller's seed moves on, and equal seeds give equal orders.
    for (std::size_t i = count - 1; i > 0; --i) {
        seed = seed * 1664525u + 1013904223u;
        std::swap(places[i], places[seed % (i + 1)]);
    }
    return places;
}

// The variants this processor runs.
std::vector<const grade::GradeKernels*> gradeLevels() {
    namespace gpu = platform::gpu;
    std::vector<const grade::GradeKernels*> levels{&grade::gradeKernelsBase()};
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx2) levels.push_back(&grade::gradeKernelsAvx2());
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx512) levels.push_back(&grade::gradeKernelsAvx512());
    return levels;
}

// A texel's grade depends on that texel alone, whatever its neighbours (the
// exact pass takes texels in batches of like colours, the table caches them):
// a picture of many colours and the same texels shuffled grade to the same
// texels shuffled, at every level, with picked colours and bands.
TEST(GradeKernelLevels, ATexelsGradeDependsOnItAlone) {
    namespace gpu = platform::gpu;
    constexpr int kSide = 256;
    std::vector<std::uint32_t> texels(kSide * kSide);
    std::uint32_t seed = 5;
    for (std::size_t i = 0; i < texels.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        // One texel in seven takes its opacity from the top byte of seed, and the colours are
        // scaled by it, so no channel exceeds alpha, as premultiplied texels require.
        std::uint32_t alpha = i % 7 == 0 ? (seed >> 24) : 255u;  // some translucent
        std::uint32_t r = (seed >> 16 & 0xff) * alpha / 255, g = (seed >> 8 & 0xff) * alpha / 255, b = (seed & 0xff) * alpha / 255;
        texels[i] = alpha << 24 | r << 16 | g << 8 | b;
    }
    const std::vector<std::size_t> shuffle = shuffledPlaces(texels.size(), seed);
    DisplayAdjustment a = bench::fullGrade();
    const ExactInputs inputs(a);
    auto render = [&](const grade::GradeKernels& kernels, const std::vector<std::uint32_t>& in) { return gradeTexels(kernels, inputs, in, kSide); };
    std::vector<std::uint32_t> shuffled(texels.size());
    // Texel i of the shuffled picture is texel shuffle[i] of the plain one, so the graded pictures
    // are compared through the same index below. The match must be exact: both come from the same
    // variant, and rounding may not depend on the batch.
    for (std::size_t i = 0; i < texels.size(); ++i) shuffled[i] = texels[shuffle[i]];
    const auto levels = gradeLevels();
    for (const auto* level : levels) {
        auto plain = render(*level, texels), mixed = render(*level, shuffled);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < texels.size(); ++i) differing += mixed[i] != plain[shuffle[i]];
        EXPECT_EQ(differing, 0u) << "level " << (level - levels[0]);
    }
}


// The band step grades a batch of like hues (few bands reached) and one of
// unlike hues (each lane its own bands) alike, texel for texel: smooth hue
// ramps and the same texels shuffled, with band shifts and no picked colours
// (so batches keep their order), at every level.
TEST(GradeKernelLevels, BandShiftsGradeLikeAndUnlikeHuesAlike) {
    constexpr int kSide = 256;
    std::vector<std::uint32_t> texels(kSide * kSide), shuffled(texels.size());
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            // Each row sweeps the hue once; rows step saturation through eighths, and after every
            // eight rows brightness moves on by an eighth, so neighbours within a row differ in
            // hue alone.
            auto c = hsbToRGB(x / double(kSide), (y % 8 + 1) / 8.0, (y / 8 % 8 + 1) / 8.0);
            auto byte = [](double v) { return static_cast<std::uint32_t>(std::lround(v * 255)); };
            texels[y * kSide + x] = 0xff000000u | byte(c[0]) << 16 | byte(c[1]) << 8 | byte(c[2]);
        }
    std::uint32_t seed = 11;
    const std::vector<std::size_t> shuffle = shuffledPlaces(texels.size(), seed);
    for (std::size_t i = 0; i < texels.size(); ++i) shuffled[i] = texels[shuffle[i]];
    DisplayAdjustment a = bench::fullGrade();
    a.customColours.clear();
    const ExactInputs inputs(a);
    // Without band shifts the step under test would have no work and the comparison would pass for
    // nothing.
    ASSERT_TRUE(inputs.args.anyBand);
    const auto levels = gradeLevels();
    for (std::size_t level = 0; level < levels.size(); ++level) {
        auto plain = gradeTexels(*levels[level], inputs, texels, kSide), mixed = gradeTexels(*levels[level], inputs, shuffled, kSide);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < texels.size(); ++i) differing += mixed[i] != plain[shuffle[i]];
        EXPECT_EQ(differing, 0u) << "level " << level;
    }
}

// The band step weighs only the bands some lane's hue can reach: every band
// left out gives every lane a weight of exactly 0. Batches of like hues
// (two or three bands), of unlike hues, and of hues on and beside every
// band's edges, where the test is tightest.
TEST(GradeKernelLevels, BandsLeftOutWeighNothing) {
    using platform::gpu::FloatLanes;
    using platform::gpu::kLaneCount;
    // Each edge gives 77 hues: 64 neighbouring floats, the edge itself and 12 offsets from 0.00001
    // to 0.0002 on both sides.
    std::vector<float> edges;
    for (const auto& band : grade::kBands)
        for (float edge : {band.centre - band.left, band.centre + band.right}) {
            // The edge, 32 steps of a unit in the last place either side, and offsets to past the margin.
            float below = edge, above = edge;
            for (int k = 0; k < 32; ++k) {
                edges.push_back(below = std::nextafter(below, -1.0f));
                edges.push_back(above = std::nextafter(above, 2.0f));
            }
            edges.push_back(edge);
            for (float offset : {1e-5f, 5e-5f, 9e-5f, 1e-4f, 1.1e-4f, 2e-4f}) {
                edges.push_back(edge - offset);
                edges.push_back(edge + offset);
            }
        }
    // Brings hues back onto the wheel: an edge at -1/6 becomes 5/6.
    for (float& hue : edges) hue -= std::floor(hue);
    std::uint32_t seed = 3;
    auto unit = [&] {
        seed = seed * 1664525u + 1013904223u;
        // 24 random bits over 2 to the 24th: exact in a float and always below 1.
        return float(seed >> 8) / float(1 << 24);
    };
    std::size_t leftOutWeighed = 0, batches = 0;
    for (int i = 0; i < 40000; ++i) {
        FloatLanes hue;
        // Every fourth batch spreads over the whole wheel and the others within 0.02 either side
        // of base; every third batch takes consecutive edge hues instead.
        const float base = unit(), spread = i % 4 == 0 ? 1.0f : 0.04f;
        for (int k = 0; k < kLaneCount; ++k) {
            float h = i % 3 == 0 ? edges[(std::size_t(i) * kLaneCount + std::size_t(k)) % edges.size()] : base + spread * (unit() - 0.5f);
            hue[k] = h - std::floor(h);
        }
        // A clear bit claims that the band's weight is 0 in each lane, so a single lane above 0
        // counts as an error. The comparison is exact, since leaving a band out must not change
        // the sum.
        const std::uint32_t reach = grade::bandsInReach(hue);
        for (int band = 0; band < 8; ++band)
            if (!(reach >> band & 1u)) leftOutWeighed += platform::gpu::any(grade::bandWeight(hue, band) != 0.0f);
        ++batches;
    }
    EXPECT_EQ(leftOutWeighed, 0u) << "of " << batches << " batches";
    // Like hues leave most bands out: a batch of yellow-greens weighs two.
    EXPECT_EQ(__builtin_popcount(grade::bandsInReach(platform::gpu::splat<FloatLanes>(0.3f))), 2);
}

// A hue clear of the twelfths by the band reach's margin weighs exactly its
// twelfth's two bands (kTwelfthBands) above 0: hues beside every twelfth,
// just past the margin, and random ones.
TEST(GradeKernelLevels, EachTwelfthOfHueWeighsItsTwoBands) {
    std::vector<float> hues;
    for (int k = 0; k <= 12; ++k)
        for (float offset : {1.1e-4f, 2e-4f, 1e-3f, 0.02f}) {
            hues.push_back(k / 12.0f - offset);
            hues.push_back(k / 12.0f + offset);
        }
    std::uint32_t seed = 13;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        hues.push_back(float(seed >> 8) / float(1 << 24));
    }
    std::size_t checked = 0, wrong = 0;
    for (float hue : hues) {
        const float twelfths = hue * 12.0f, into = twelfths - std::floor(twelfths);
        // Drops hues outside 0 to 1 and those within the margin of a twelfth. into is measured in
        // twelfths, so the margin is multiplied by 12 to match.
        if (!(hue >= 0.0f && hue < 1.0f && into > 12.0f * grade::kReachMargin && into < 1.0f - 12.0f * grade::kReachMargin)) continue;
        // The entry packs two band numbers, one in the low three bits and one from bit 4 up: 0x32
        // would mean bands 2 and 3. Hue 0.3 is 3.6 twelfths and reads entry 3.
        const std::int32_t pair = grade::kTwelfthBands[int(twelfths)];
        const auto lanes = platform::gpu::splat<platform::gpu::FloatLanes>(hue);
        for (int band = 0; band < 8; ++band) wrong += (grade::bandWeight(lanes, band)[0] > 0.0f) != (band == (pair & 7) || band == pair >> 4);
        ++checked;
    }
    // Makes sure the filter above has not thrown away the hues and left the test empty.
    EXPECT_GT(checked, 19000u);
    EXPECT_EQ(wrong, 0u) << "of " << checked << " hues";
}

// The picked-colour cells hold every target some colour of the cell is within
// reach of (the step's squared distance below 0.0170, in the lanes' own
// maths, as the kernels take it), for targets on the ring the benchmark
// picks, in the dark where the cube root is steepest, greys and the gamut's
// corners, under both profiles; every cell corner and random colours.
TEST(GradeKernelLevels, PickedCellsHoldEveryTargetWithinReach) {
    using platform::gpu::FloatLanes;
    using platform::gpu::kLaneCount;
    auto targetsOf = [](const std::vector<std::array<float, 3>>& colours) {
        std::vector<std::array<float, 4>> v;
        for (const auto& c : colours) {
            v.push_back({c[0], c[1], c[2], 0});
            v.push_back({0.5f, 0.2f, -0.1f, 0});
        }
        return grade::PickedTargets::from(reinterpret_cast<const float(*)[4]>(v.data()), int(colours.size()));
    };
    std::vector<std::array<float, 3>> ring, corners;
    for (int k = 0; k < 16; ++k) {
        auto c = hsbToRGB(k / 16.0, 0.6, 0.8);
        ring.push_back({float(c[0]), float(c[1]), float(c[2])});
    }
    corners = {{0, 0, 0},          {0.02f, 0.01f, 0.03f}, {0.05f, 0.05f, 0.05f}, {1, 1, 1}, {1, 0, 0}, {0, 1, 0},
               {0, 0, 1},          {1, 1, 0},             {0, 1, 1},             {1, 0, 1}, {0.5f, 0.5f, 0.5f},
               {0.1f, 0.6f, 0.9f}, {0.9f, 0.3f, 0.1f},    {0.2f, 0.1f, 0.0f},    {0.0f, 0.08f, 0.0f}, {0.7f, 0.72f, 0.69f}};
    constexpr float kP3ToSRGB[3][3] = {{1.2250027656555176f, -0.22497552633285522f, -0.00002723318539210595f},
                                       {-0.042092215269804f, 1.042070746421814f, 0.00002146464066754561f},
                                       {-0.019624916836619377f, -0.07860995084047318f, 1.0982348918914795f}};
    std::vector<std::uint32_t> colours;
    // Gives the first and last byte value of each of 32 cells per channel: 0 and 7, 8 and 15, up
    // to 248 and 255. With the random colours after them the list has 327680 entries, a whole
    // number of batches for 4, 8 or 16 lanes, which the lane loop below relies on.
    for (int r = 0; r < 64; ++r)
        for (int g = 0; g < 64; ++g)
            for (int b = 0; b < 64; ++b) colours.push_back(std::uint32_t((r / 2 * 8 + r % 2 * 7) << 16 | (g / 2 * 8 + g % 2 * 7) << 8 | (b / 2 * 8 + b % 2 * 7)));
    std::uint32_t seed = 17;
    for (int i = 0; i < 65536; ++i) colours.push_back((seed = seed * 1664525u + 1013904223u) >> 8);
    for (const auto* set : {&ring, &corners})
        for (std::uint32_t profile : {0u, 1u}) {
            const grade::PickedTargets targets = targetsOf(*set);
            const auto near = grade::nearTargets(targets, profile);
            ASSERT_TRUE(near);
            std::size_t missing = 0, dropped = 0;
            for (std::size_t i = 0; i < colours.size(); i += kLaneCount) {
                grade::RGB<FloatLanes> o;
                for (int k = 0; k < kLaneCount; ++k) {
                    const std::uint32_t c = colours[i + std::size_t(k)];
                    o.r[k] = float(c >> 16 & 0xff) / 255.0f;
                    o.g[k] = float(c >> 8 & 0xff) / 255.0f;
                    o.b[k] = float(c & 0xff) / 255.0f;
                }
                // Decoding comes first because the profile matrix and okLab() take linear light.
                o = grade::decode(o);
                if (profile) {
                    const grade::RGB<FloatLanes> p3 = o;
                    o.r = kP3ToSRGB[0][0] * p3.r + kP3ToSRGB[0][1] * p3.g + kP3ToSRGB[0][2] * p3.b;
                    o.g = kP3ToSRGB[1][0] * p3.r + kP3ToSRGB[1][1] * p3.g + kP3ToSRGB[1][2] * p3.b;
                    o.b = kP3ToSRGB[2][0] * p3.r + kP3ToSRGB[2][1] * p3.g + kP3ToSRGB[2][2] * p3.b;
                }
                const grade::RGB<FloatLanes> lab = grade::okLab(o);
                for (int t = 0; t < targets.count; ++t) {
                    FloatLanes dl = lab.r - targets.lab[t][0], da = lab.g - targets.lab[t][1], db = lab.b - targets.lab[t][2];
                    FloatLanes squared = dl * dl + da * da + db * db;
                    for (int k = 0; k < kLaneCount; ++k) {
                        // Bit t of the cell's mask says whether target t is kept for the colours
                        // in it.
                        const bool held = near->cells(grade::NearTargets::cellOf(colours[i + std::size_t(k)])) >> t & 1u;
                        // In the reference the weight ends at a distance of 0.13, whose square is
                        // 0.0169; 0.0170 lies just beyond it.
                        missing += squared[k] < 0.0170f && !held;
                        // Keeping every target in every cell would pass the first check, so the
                        // second demands that more than half of the pairs are left out.
                        dropped += !held;
                    }
                }
            }
            EXPECT_EQ(missing, 0u) << "profile " << profile;
            EXPECT_GT(dropped, colours.size() * std::size_t(targets.count) / 2) << "profile " << profile;  // the cells leave most targets out
        }
}

// A batch takes a target's shift again for the next target only where their
// edits agree, the fallback hue too where some lane is grey: greys and near
// greys graded with two targets that differ in that hue alone grade alike in
// either order (their weights are equal), and unlike two of one hue.
TEST(GradeKernelLevels, PickedEditsDifferingInTheFallbackHueShiftApart) {
    namespace gpu = platform::gpu;
    constexpr int kSide = 64;
    auto pb = gpu::PixelBuffer::make(kSide, kSide);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            // Four rows hold 256 texels, so each group of four rows runs through the whole grey
            // scale: first plain greys, then red one step up, then blue one step up.
            const std::uint32_t v = std::uint32_t(y * kSide + x) % 256, off = std::uint32_t(y) / 4 % 3;  // greys, then a step off grey
            // The limit of 255 keeps a raised channel from carrying into the byte beside it.
            const std::uint32_t texel = 0xff000000u | std::min(v + (off == 1), 255u) << 16 | v << 8 | std::min(v + (off == 2), 255u);
            std::memcpy(pb->baseAddress() + y * pb->bytesPerRow() + 4 * x, &texel, 4);
        }
    gpu::Texture source({gpu::PixelFormat::bgra8Unorm, kSide, kSide, gpu::TextureUsage::shaderRead}, pb->storage(), pb->bytesPerRow());
    // A grade that changes nothing: zero shifts and gains of 1, so what differs between renders
    // comes from the picks.
    float vectors[14][4] = {};
    for (float& gain : vectors[13]) gain = 1.0f;
    const grade::GradeArguments args = grade::GradeArguments::from(vectors);
    const float tone[12] = {};
    const grade::ExactUniforms u{1.0f, 0, 0, 2, tone, 0, false};
    auto render = [&](const grade::GradeKernels& kernels, float firstHue, float secondHue) {
        // Equal target colours give equal weights, so changing the order swaps only the hues.
        const float picked[4][4] = {{0.5f, 0.5f, 0.5f, 0}, {0.2f, 0.6f, 0.1f, firstHue}, {0.5f, 0.5f, 0.5f, 0}, {0.2f, 0.6f, 0.1f, secondHue}};
        const grade::PickedTargets targets = grade::PickedTargets::from(picked, 2);
        auto device = gpu::Device::create({"test", 1});
        auto out = device->makeTexture({gpu::PixelFormat::bgra8Unorm, kSide, kSide, gpu::TextureUsage::shaderWrite});
        kernels.exactGrade(source, *out, u, args, targets, 0, 0, kSide, kSide);
        std::vector<std::uint8_t> bytes;
        for (int y = 0; y < kSide; ++y) bytes.insert(bytes.end(), out->row(y), out->row(y) + 4 * kSide);
        return bytes;
    };
    const auto levels = gradeLevels();
    for (std::size_t level = 0; level < levels.size(); ++level) {
        const auto both = render(*levels[level], 0.0f, 2.0f / 3), swapped = render(*levels[level], 2.0f / 3, 0.0f);
        EXPECT_TRUE(both == swapped) << "level " << level;
        // Were the fallback hue ignored, or the first shift taken for the second target, the
        // picture would match that of two targets of hue 0.
        EXPECT_FALSE(both == render(*levels[level], 0.0f, 0.0f)) << "level " << level;
    }
}

// The lanes' cube root and sRGB encoding against double precision, from
// near 0 to the large values translucent texels unpremultiply to.
TEST(GradeKernelLevels, CubeRootAndEncodingKeepTheirPrecision) {
    using FloatLanes = platform::gpu::FloatLanes;
    struct Case {
        double from, to, within;
        bool encoding;
    };
    const Case cases[] = {{1e-29, 1e-3, 4e-7, false}, {1e-3, 1e6, 4e-7, false}, {0.0031308, 1, 1e-6, true}, {1, 1e6, 1e-6, true}};
    for (const Case& c : cases) {
        double worst = 0;
        for (int i = 0; i < 1 << 16; i += platform::gpu::kLaneCount) {
            FloatLanes x;
            // Steps by equal ratios, so every decade gets the same share of samples; the upper end
            // itself is not reached.
            for (int k = 0; k < platform::gpu::kLaneCount; ++k) x[k] = float(c.from * std::pow(c.to / c.from, (i + k) / 65536.0));
            const FloatLanes y = c.encoding ? grade::encode(x) : platform::gpu::vcbrt(x);
            for (int k = 0; k < platform::gpu::kLaneCount; ++k) {
                // Worked from the float already stored in the lane, so rounding the input is not
                // counted as an error. The formula is the upper branch of the sRGB curve alone,
                // which is why that range starts at 0.0031308.
                const double exact = c.encoding ? 1.055 * std::pow(double(x[k]), 1 / 2.4) - 0.055 : std::cbrt(double(x[k]));
                worst = std::max(worst, std::fabs(y[k] - exact) / exact);
            }
        }
        EXPECT_LE(worst, c.within) << (c.encoding ? "encoding" : "cube root") << " from " << c.from;
    }
    // Zero cannot appear in a range of equal ratios and has no relative error, so it is tested by
    // itself.
    EXPECT_EQ(platform::gpu::vcbrt(FloatLanes{})[0], 0.0f);
}

// Each of the curve's eleven segments takes its own two points at every level
// (the eight-lane level fetches P0...P7 and P8...P11 from two registers): a
// zigzag curve, where a point of another segment is far off, over every grey
// (luma across every segment, 1.0 on the last point) and a grid of colours,
// against the double-precision curve.
TEST(GradeKernelLevels, EachCurveSegmentTakesItsOwnPoints) {
    constexpr int kSide = 128;
    std::vector<std::uint32_t> texels(kSide * kSide);
    for (std::size_t i = 0; i < texels.size(); ++i) {
        // Texels from 256 on come in blocks of 256 equal ones: cell takes 63 different 12-bit
        // values, split into three 4-bit channels.
        std::uint32_t grey = i % 256, cell = std::uint32_t(i / 256) * 97 % 4096;
        std::uint32_t r = cell >> 8 & 15, g = cell >> 4 & 15, b = cell & 15;
        // 17 spreads 0 to 15 over 0 to 255, since 15 * 17 is 255; the factor 0x010101 copies a
        // grey into the three channels.
        texels[i] = i < 256 ? 0xff000000u | grey * 0x010101u : 0xff000000u | (r * 17) << 16 | (g * 17) << 8 | (b * 17);
    }
    DisplayAdjustment a = bench::fullGrade();
    a.curvePoints = {0.0f, 1.0f, 0.2f, 0.9f, 0.1f, 0.8f, 0.3f, 0.7f, 0.05f, 0.95f, 0.4f, 0.6f};
    ExactInputs inputs(a);
    inputs.uniforms = {1.0f, 0, 0, 0, inputs.curve.data(), 1, false};  // the curve alone
    const auto levels = gradeLevels();
    for (std::size_t level = 0; level < levels.size(); ++level) {
        auto graded = gradeTexels(*levels[level], inputs, texels, kSide);
        int worst = 0;
        for (std::size_t i = 0; i < texels.size(); ++i) {
            auto channel = [](std::uint32_t t, int shift) { return int(t >> shift & 0xff); };
            // The reference takes encoded colours as they stand in the texel, and both sides use
            // inputs.curve, so a difference comes from the kernel.
            reference::C3 in{channel(texels[i], 16) / 255.0, channel(texels[i], 8) / 255.0, channel(texels[i], 0) / 255.0};
            reference::C3 want = reference::curve(in, inputs.curve);
            for (int k = 0; k < 3; ++k)
                worst = std::max(worst, std::abs(channel(graded[i], 16 - 8 * k) - int(std::lround(want[k] * 255))));
        }
        EXPECT_LE(worst, 1) << "level " << level;
    }
}
}  // namespace
}  // namespace vistrel
