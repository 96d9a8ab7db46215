#pragma once
// The afterglow of a phosphor screen for retro pictures: a history of the last
// output picture, at a reduced size in two half-float textures, combined with
// each new picture. One per renderer, used only on its render queue.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Vistrel/colour/RetroSettings.h"
#include "platform/core/Duration.h"
#include "platform/display/DisplayTypes.h"
#include "platform/imaging/Image.h"

namespace platform::gpu {
class CommandBuffer;
class Texture;
}  // namespace platform::gpu
namespace platform::imaging {
class Context;
}

namespace vistrel {

class PhosphorPersistence {
public:
    // Forgets the history.
    void reset();

    // The picture to use in place of `input`, with its alpha. `extendsDecay`:
    // a newly arrived frame (a cached redraw keeps the fade window where it
    // was). The history is written through `commandBuffer`, in order with the
    // frame's drawing.
    platform::imaging::Image apply(const platform::imaging::Image& input, RetroFilter filter, bool extendsDecay,
                                   const platform::imaging::Context& context, platform::gpu::CommandBuffer& commandBuffer,
                                   double persistence, platform::Uptime time, platform::Size logicalSize);

    // The history's size for an input of w x h on a display of lw x lh points.
    static std::pair<int, int> historySize(double w, double h, double lw, double lh);
    // Half-life of the afterglow in seconds.
    static double halfLife(double persistence);

    std::optional<platform::Uptime> lastTime() const { return lastTime_; }
    platform::Uptime decayUntil() const { return decayUntil_; }
    const std::vector<std::shared_ptr<platform::gpu::Texture>>& textures() const { return textures_; }

private:
    std::vector<std::shared_ptr<platform::gpu::Texture>> textures_;
    std::int64_t readIndex_ = 0;
    std::optional<platform::Uptime> lastTime_;
    std::optional<platform::imaging::Rect> extent_;
    std::optional<RetroFilter> filter_;
    platform::Uptime decayUntil_{};
};

}  // namespace vistrel
