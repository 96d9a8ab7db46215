// Prints a hash of every look's 4K frame, as the retro benchmark renders it,
// at a few fixed times on one thread and on eight. Two builds whose lines
// agree draw every look alike: run it before and after a change to the
// chain or its kernels, once for each level (PLATFORM_LANE_LEVEL).
#include <cstdint>
#include <cstdio>
#include <string>

#include "Vistrel/retro/RetroFrames.h"
#include "bench/retro/RetroLooks.h"
#include "bench/support/DesktopScene.h"
#include "bench/support/TextureHash.h"
#include "platform/gpu/Device.h"
#include "platform/gpu/Lanes.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/imaging/Context.h"

namespace {
namespace gpu = platform::gpu;
namespace imaging = platform::imaging;
using namespace vistrel;

}  // namespace

int main() {
    setRetroFramesFolder(std::string(VISTREL_RETRO_FRAMES_DIR));
    const int w = bench::kRetroWidth, h = bench::kRetroHeight;
    auto frame = bench::makeDesktopScene(w, h);
    std::printf("level %s\n", gpu::laneLevelName(gpu::cpuLaneLevel()));
    for (unsigned threads : {1u, 8u}) {
        auto device = gpu::Device::create({"retro hashes", threads});
        auto queue = device->makeCommandQueue();
        auto drawable = device->makeTexture({gpu::PixelFormat::bgra8Unorm, w, h, gpu::TextureUsage::shaderWrite});
        imaging::Context context(device);
        for (const auto& [look, name] : bench::kLooks)
            for (double seconds : {0.0, 12.3456, 1234.5}) {
                RetroFrameArguments a = bench::argumentsFor(look);
                const imaging::Image source = imaging::Image::fromPixelBuffer(frame);
                a.original = source;
                a.time = platform::Uptime(std::chrono::duration<double>(seconds));
                const imaging::Image picture = applyRetroFilter(source, a);
                auto buffer = queue->makeCommandBuffer();
                (void)context.render(picture, drawable, *buffer, imaging::Rect{0, 0, double(w), double(h)}, gpu::ColourSpace::sRGB());
                buffer->commit();
                buffer->waitUntilCompleted();
                std::printf("%u threads %-15s t=%-8g %016llx\n", threads, name, seconds, static_cast<unsigned long long>(bench::textureHash(*drawable)));
                std::fflush(stdout);
            }
    }
    return 0;
}
