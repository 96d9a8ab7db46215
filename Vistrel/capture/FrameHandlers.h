#pragma once
// What renderFrame hands to the presented and completion handlers of one
// frame. The handlers touch only these objects (each under its own lock) and
// reach the renderer only by queueing work through the weak reference.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Vistrel/capture/SaturationFrameRenderer.h"
#include "platform/core/Clock.h"
#include "platform/core/Uuid.h"

namespace vistrel {

struct SaturationFrameRenderer::HandlerContext {
    std::weak_ptr<SaturationFrameRenderer> renderer;
    std::shared_ptr<platform::DispatchQueue> renderQueue;
    std::shared_ptr<platform::DispatchSemaphore> inFlight;
    std::shared_ptr<RenderHealth> health;
    std::shared_ptr<CapturePerformance> performance;
    // Shared: a completion or presentation can come after the System is gone (at exit).
    std::shared_ptr<const platform::Clock> clock;
    std::uint64_t sequence = 0;
    platform::Uptime t0{};
    platform::Uuid gpuEntry;
    SampleRef sample;
    std::shared_ptr<const std::function<void()>> onFirstPresentation;
    // A fresh frame's display time, for the presentation probe (if any).
    std::shared_ptr<const PresentationProbe> presentationProbe;
    std::optional<platform::HostTime> displayed;
    bool firstFramePending = false;
    int generation = 0;
};

}  // namespace vistrel
