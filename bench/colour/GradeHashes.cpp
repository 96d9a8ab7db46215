// Prints a hash of the exact pass's picture of every opaque colour and of a
// million translucent texels, for five grades and both profiles at every
// instruction-set level, and whether the table route (filling, then
// filled) gives the same picture. Two builds whose lines agree grade every
// opaque colour alike: run it before and after a change to the grade's
// arithmetic. Runs for minutes; on as many threads as the process may use.
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Vistrel/colour/ColourGrade.h"
#include "Vistrel/colour/CurvePoints.h"
#include "Vistrel/colour/GradeKernels.h"
#include "bench/support/GradeFixtures.h"
#include "bench/support/TextureHash.h"
#include "platform/gpu/Device.h"

namespace {
using namespace vistrel;
namespace gpu = platform::gpu;

// What the exact pass takes for an adjustment, as the native pass prepares it.
struct ExactInputs {
    ExactInputs(const DisplayAdjustment& a, std::uint32_t profile) {
        auto g = ColourGrade::prepare(a);
        for (const auto& v : g.arguments) values.push_back({float(v.x()), float(v.y()), float(v.z()), 0});
        for (const auto& v : g.custom.arguments) customs.push_back({float(v.x()), float(v.y()), float(v.z()), float(v.w())});
        const int count = int(customs.size() / 2);
        customs.resize(std::max<std::size_t>(customs.size(), 2));
        curve = normalizedCurvePoints(a.effectiveCurvePoints());
        args = grade::GradeArguments::from(reinterpret_cast<const float(*)[4]>(values.data()));
        targets = grade::PickedTargets::from(reinterpret_cast<const float(*)[4]>(customs.data()), count);
        uniforms = {a.saturationScale(), profile, 1, std::uint32_t(count), curve.data(), a.curvePoints.empty() ? 0u : 1u, true};
    }
    std::vector<std::array<float, 4>> values, customs;
    std::vector<float> curve;
    grade::GradeArguments args;
    grade::PickedTargets targets;
    grade::ExactUniforms uniforms{};
};

std::vector<DisplayAdjustment> grades() {
    std::vector<DisplayAdjustment> list{bench::fullGrade()};
    DisplayAdjustment one = bench::fullGrade();
    one.customColours.resize(1);
    list.push_back(one);
    DisplayAdjustment noPicked = bench::fullGrade();
    noPicked.customColours.clear();
    noPicked.curvePoints = {};
    list.push_back(noPicked);
    DisplayAdjustment three = bench::fullGrade();
    three.saturationIndex = 0;
    three.customColours.resize(3);
    three.customColours[1].adjustment = {-1, -0.4, 0.3};
    list.push_back(three);
    DisplayAdjustment bands;
    bands.selectiveColours[1] = {0.5, 0.5, 0.2};
    bands.selectiveColours[3] = {-1, -0.3, 0.1};
    bands.selectiveColours[6] = {0, 0.8, -0.4};
    list.push_back(bands);
    return list;
}

}  // namespace

int main() {
    // Rows 0...4095: every opaque colour, odd rows in order (batches of like
    // colours), even rows scattered; then 256 rows of translucent texels.
    constexpr int kSide = 4096, kTranslucentRows = 256, kBand = 16;
    auto frame = gpu::PixelBuffer::make(kSide, kSide + kTranslucentRows);
    std::uint32_t seed = 9;
    for (int y = 0; y < frame->height(); ++y)
        for (int x = 0; x < kSide; ++x) {
            std::uint32_t texel;
            if (y < kSide) {
                const std::uint32_t c = std::uint32_t(y) * kSide + std::uint32_t(x);
                texel = 0xff000000u | (y % 2 ? c : (c * 2654435761u) & 0xffffffu);
            } else {
                seed = seed * 1664525u + 1013904223u;
                const std::uint32_t a = seed >> 24;
                seed = seed * 1664525u + 1013904223u;
                texel = a << 24 | ((seed >> 16 & 0xff) * a / 255) << 16 | ((seed >> 8 & 0xff) * a / 255) << 8 | (seed & 0xff) * a / 255;
            }
            std::memcpy(frame->baseAddress() + y * frame->bytesPerRow() + 4 * x, &texel, 4);
        }
    const int height = frame->height();
    gpu::Texture source({gpu::PixelFormat::bgra8Unorm, kSide, height, gpu::TextureUsage::shaderRead}, frame->storage(), frame->bytesPerRow());
    auto device = gpu::Device::create({"grade_hashes", 0});
    auto out = device->makeTexture({gpu::PixelFormat::bgra8Unorm, kSide, height, gpu::TextureUsage::shaderWrite});
    std::vector<std::uint32_t> entries(grade::ColourTable::kEntries);
    const grade::GradeKernels* levels[] = {&grade::gradeKernelsBase(), &grade::gradeKernelsAvx2(), &grade::gradeKernelsAvx512()};
    const char* names[] = {"base", "avx2", "avx512"};
    const auto list = grades();
    std::uint32_t tag = 0;
    for (std::size_t g = 0; g < list.size(); ++g)
        for (std::uint32_t profile : {0u, 1u}) {
            const ExactInputs in(list[g], profile);
            for (int level = 0; level < 3; ++level) {
                const grade::GradeKernels& k = *levels[level];
                // The picked colours' cells are built on first use: every band below sees them.
                k.exactGrade(source, *out, in.uniforms, in.args, in.targets, 0, 0, 64, 1);
                device->workers().parallelFor(std::size_t(height / kBand), [&](std::size_t band) {
                    k.exactGrade(source, *out, in.uniforms, in.args, in.targets, 0, std::uint32_t(band * kBand), kSide,
                                 std::uint32_t(band * kBand + kBand));
                });
                const std::uint64_t direct = bench::textureHash(*out);
                const grade::ColourTable table{entries.data(), ++tag % 255 + 1};
                bool same[2];
                for (bool& s : same) {
                    device->workers().parallelFor(std::size_t(height / kBand), [&](std::size_t band) {
                        k.cachedGrade(source, *out, in.uniforms, in.args, in.targets, table, 0, std::uint32_t(band * kBand), kSide,
                                      std::uint32_t(band * kBand + kBand));
                    });
                    s = bench::textureHash(*out) == direct;
                }
                std::printf("grade %zu profile %u %-6s %016llx table %s %s\n", g, profile, names[level], static_cast<unsigned long long>(direct),
                            same[0] ? "same" : "DIFFERS", same[1] ? "same" : "DIFFERS");
                std::fflush(stdout);
            }
        }
}
