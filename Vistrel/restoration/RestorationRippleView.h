#pragma once
// A still picture of a display bent by a travelling ring, 24 frames a
// second, on its own render queue: the waiting ripple while a change runs,
// or the final wave that reveals the settled displays. Views on several
// displays share one wave through a common world rectangle.
//
// Threads: created, laid out, revealed and stopped on the main thread;
// the picture becomes textures and frames are drawn on `renderQueue`; the
// geometry is shared under `geometryLock`. `onFirstFrame` is read and called
// on the main thread only.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Vistrel/restoration/RippleShader.h"
#include "platform/core/Duration.h"
#include "platform/display/DisplayTypes.h"

namespace platform {
class DispatchQueue;
class Layer;
class System;
class Timer;
namespace gpu {
class MetalLayer;
class PixelBuffer;
class Texture;
}  // namespace gpu
}  // namespace platform

namespace vistrel {

class RestorationRippleGPU;

inline constexpr const char* kRippleRenderQueueLabel = "Vistrel.restoration-ripple";

class RestorationRippleView : public std::enable_shared_from_this<RestorationRippleView> {
public:
    struct Options {
        platform::Rect frame;  // the view's frame (points)
        std::shared_ptr<const platform::gpu::PixelBuffer> picture;
        bool finalWave = false;
        bool sharedWorld = false;
        platform::HostTime waveStarted{};  // media time of wave time zero
        bool waitingForReveal = false;
        platform::Rect local;  // global rectangles, y up
        platform::Rect world;
        double backingScale = 1;
    };

    // A running view; none when the shared GPU is absent or the picture
    // cannot become a texture. The textures are made on the render queue
    // before its first frame (a 4K picture's conversion is too long for the
    // main thread); no frame is drawn, so `onFirstFrame` waits, until then.
    static std::shared_ptr<RestorationRippleView> make(platform::System& system, const Options& options,
                                                       std::shared_ptr<RestorationRippleGPU> gpu);
    ~RestorationRippleView();  // cancels a running clock
    RestorationRippleView(const RestorationRippleView&) = delete;
    RestorationRippleView& operator=(const RestorationRippleView&) = delete;

    // Main thread: the local rectangle's place in the world.
    void updateGeometry(const platform::Rect& local, const platform::Rect& world);
    // Main thread: starts the wave now (a view made waiting for its reveal).
    void reveal();
    // Main thread: stops drawing (the owner does this before ordering its window out).
    void stop();
    // Main thread: the drawable size for the view's size at a backing scale.
    void layout(const platform::Size& size, double backingScale);

    // Render queue: one frame, skipped when the textures are not made yet, a
    // frame is still in flight or no drawable or command buffer is to be had.
    void drawFrame(bool finalWave);

    // The layer the window shows (its content), holding the Metal layer.
    const std::shared_ptr<platform::Layer>& layer() const { return layer_; }
    const std::shared_ptr<platform::gpu::MetalLayer>& surface() const { return surface_; }
    bool isRunning() const { return clock_ != nullptr; }
    // The wave parameters and viewport a frame drawn now uses (for tests).
    std::pair<RippleParameters, RippleViewport> frameUniforms() const;

    std::function<void()> onFirstFrame;
    const bool finalWave;
    const bool sharedWorld;

private:
    RestorationRippleView(platform::System& system, const Options& options, std::shared_ptr<RestorationRippleGPU> gpu);
    // Render queue: the picture as textures for the frames.
    void makeTextures(const platform::gpu::PixelBuffer& picture);

    platform::System& system_;
    std::shared_ptr<platform::gpu::MetalLayer> surface_;
    std::shared_ptr<platform::Layer> layer_;
    std::shared_ptr<platform::Layer> host_;
    std::shared_ptr<platform::DispatchQueue> renderQueue_;
    std::shared_ptr<platform::Timer> clock_;
    std::atomic<bool> inFlight_{false};
    // The uniforms and size of the frame on screen (render queue only), and
    // whether it completed: a still picture is not drawn again.
    struct ShownFrame {
        RippleParameters parameters;
        RippleViewport viewport;
        double width = 0, height = 0;
    };
    std::optional<ShownFrame> shown_;
    std::atomic<bool> shownCompleted_{false};
    std::shared_ptr<RestorationRippleGPU> gpu_;
    const platform::Size pictureSize_;  // in pixels
    // Render queue only: the picture, and it in the sampler's layout (or none).
    std::shared_ptr<platform::gpu::Texture> texture_;
    std::shared_ptr<platform::gpu::Texture> samplingTexture_;

    mutable std::mutex geometryLock_;
    float worldAspect_ = 1;
    float localAspect_ = 1;
    platform::HostTime waveStarted_{};
    bool waitingForReveal_ = false;
    RippleViewport viewport_;
};

}  // namespace vistrel
