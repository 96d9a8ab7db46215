#pragma once
// The view the iPad portrait mode puts on the iPad: it captures Tiltwell's
// virtual portrait display, draws its picture turned by a quarter turn with
// one three-vertex triangle, and turns touches back into mouse and scroll
// events at the matching place of the virtual display.
//
// Threads: frames arrive on the capture queue "SidecarPortrait.frames" and
// only swap the newest buffer under a lock; everything else (drawing,
// gestures, callbacks, start and stop) runs on the main thread. At most two
// frames are on the GPU (a gate that is never waited on) and at most one
// redraw waits on the main run loop.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Vistrel/displays/PortraitMapping.h"
#include "platform/core/Result.h"
#include "platform/display/DisplayTypes.h"

namespace platform {
class DispatchQueue;
class System;
namespace capture {
class Stream;
}
namespace gpu {
class CommandQueue;
class Device;
class MetalLayer;
class PixelBuffer;
class RenderPipelineState;
class TextureCache;
}  // namespace gpu
}  // namespace platform

namespace vistrel {

// The tag every forwarded event carries in its source user-data field.
inline constexpr std::int64_t kPortraitEventTag = 5918036;

// A recogniser's report: its state, the touch's location in the view (top-left
// origin) and, for pans, the translation since the gesture began.
enum class GestureState { began, changed, ended, cancelled, failed };
struct Gesture {
    GestureState state = GestureState::ended;
    platform::Point location;
    platform::Point translation;
};

class PortraitSurface : public std::enable_shared_from_this<PortraitSurface> {
public:
    // Builds the GPU objects: an error of domain "Metal" code 1 without a
    // device or command queue, the compiler's or the pipeline's error.
    // `frame` is the view's frame (origin zero, the iPad screen's size);
    // `scale` its pixels per point.
    static platform::Result<std::shared_ptr<PortraitSurface>> make(platform::System& system, platform::DisplayID sourceID,
                                                          PortraitTurn turn, const platform::Rect& frame, double scale);
    ~PortraitSurface();  // releases a held button first
    // The turning pipeline: one triangle over the drawable that samples the
    // captured texture (fragment texture 0) turned by the quarter turn whose
    // raw value is bound as four bytes at fragment buffer 0.
    static platform::Result<std::shared_ptr<platform::gpu::RenderPipelineState>> makePipeline(platform::gpu::Device& device);

    PortraitMapping mapping;
    const platform::DisplayID sourceID;
    std::function<void(const std::string& message)> onFailure;
    std::function<void()> onFirstFrame;  // the first picture reached the screen; called once

    // Starts capturing the virtual display; the completion gets the outcome on
    // the main thread. A stop while starting ends the capture once it has
    // begun and completes without error.
    void start(std::function<void(platform::Status)> completion);
    // Ends everything; safe to call more than once.
    void stop();
    // Draws the newest frame with the current turn (also after the turn changed).
    void draw();

    // Gesture actions: a click recogniser, a one-finger and a two-finger pan.
    void tapped(const Gesture& gesture);
    void dragged(const Gesture& gesture);
    void scrolled(const Gesture& gesture);
    // Posts a left-mouse-up at the last forwarded point when the button is held.
    void releaseButton();

    const std::shared_ptr<platform::gpu::MetalLayer>& metalLayer() const { return layer_; }
    platform::Rect bounds() const { return bounds_; }
    bool isStopped() const { return stopped_; }
    bool isButtonDown() const { return down_; }
    // Frames submitted to the GPU and not yet completed (for tests).
    int framesInFlight() const { return 2 - gate_.load(); }

    class TestApi;

private:
    friend class TestApi;
    class Receiver;
    PortraitSurface(platform::System& system, platform::DisplayID source, PortraitTurn turn, const platform::Rect& frame);
    void frameArrived(std::shared_ptr<platform::gpu::PixelBuffer> buffer);  // capture queue
    void streamStopped(const std::string& message);
    std::optional<platform::Point> map(platform::Point location);
    void post(int type, platform::Point at, std::int32_t wheel1 = 0, std::int32_t wheel2 = 0);
    bool takeGate();

    platform::System& system_;
    platform::Rect bounds_;
    std::shared_ptr<platform::gpu::CommandQueue> commandQueue_;
    std::shared_ptr<platform::gpu::RenderPipelineState> pipeline_;
    std::shared_ptr<platform::gpu::TextureCache> cache_;
    std::shared_ptr<platform::gpu::MetalLayer> layer_;
    std::shared_ptr<platform::capture::Stream> stream_;
    std::shared_ptr<Receiver> receiver_;
    std::mutex bufferLock_;
    std::shared_ptr<platform::gpu::PixelBuffer> buffer_;  // under bufferLock_
    bool redrawPending_ = false;                          // under bufferLock_
    std::atomic<int> gate_{2};
    std::shared_ptr<platform::DispatchQueue> captureQueue_;
    bool down_ = false;
    platform::Point lastPoint_;
    platform::Point lastScroll_;
    bool stopped_ = false;
};

}  // namespace vistrel
