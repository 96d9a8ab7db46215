#pragma once
// A layer whose pictures come from the GPU: two or three drawables, each a
// BGRA texture over shared memory, handed out by nextDrawable(), drawn into
// and presented (CommandBuffer::presentDrawable once the buffer's work ran).
// The window that shows the layer takes each presented picture at its
// display's next refresh; a picture superseded by a newer present before that
// refresh is discarded. A drawable is free again once the window server no
// longer reads it, or when it is dropped without being presented.
//
// Threads: every method may be called from any thread. Presented handlers
// run on the layer's handler queue when the presenter gave it one (the
// window server connection's), else on the thread that learns of the
// presentation; never inside the caller's own present or on the main thread.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/gpu/ColourSpace.h"
#include "platform/gpu/Device.h"

namespace platform {
class Clock;
class DispatchQueue;
class SharedMemory;
}  // namespace platform

namespace platform::gpu {

class MetalLayer;

// A drawable size in pixels.
struct DrawableSize {
    double width = 0;
    double height = 0;
    bool operator==(const DrawableSize&) const = default;
};

class MetalDrawable : public std::enable_shared_from_this<MetalDrawable> {
public:
    ~MetalDrawable();  // not presented: the drawable is free again
    const std::shared_ptr<Texture>& texture() const { return texture_; }
    // Unique per layer; stays with the drawable's buffer.
    std::uint64_t drawableID() const { return bufferID_; }
    // Runs once when the presentation is known; at once when it already is.
    void addPresentedHandler(std::function<void(const MetalDrawable&)> handler);
    // When the picture reached the display; the clock's epoch (HostTime{})
    // before that and for a drawable that was discarded or never shown.
    HostTime presentedTime() const;
    // Presents now; CommandBuffer::presentDrawable calls it once the buffer's
    // work has run. A second call does nothing.
    void present();

private:
    friend class MetalLayer;
    MetalDrawable() = default;
    std::weak_ptr<MetalLayer> layer_;
    std::uint64_t bufferID_ = 0;
    std::shared_ptr<Texture> texture_;
    mutable std::mutex mutex_;
    bool presentRequested_ = false;
    bool known_ = false;  // the presentation (or discard) is known
    HostTime presentedTime_{};
    std::vector<std::function<void(const MetalDrawable&)>> handlers_;
};

class MetalLayer : public std::enable_shared_from_this<MetalLayer> {
public:
    static std::shared_ptr<MetalLayer> make();
    ~MetalLayer();

    // How presented pictures reach the window server: set by the window that
    // shows the layer. Calls come from the presenting thread.
    class Presenter {
    public:
        virtual ~Presenter() = default;
        // The drawable `bufferID` was presented; `memory` is its picture,
        // `width` x `height` BGRA rows of `bytesPerRow`. `firstTime` until the
        // window server has the buffer.
        virtual void present(MetalLayer& layer, std::uint64_t bufferID, const std::shared_ptr<SharedMemory>& memory,
                             int width, int height, std::size_t bytesPerRow, bool firstTime) = 0;
        // The buffer is gone (the drawable size changed); the window server may forget it.
        virtual void forget(MetalLayer& layer, std::uint64_t bufferID) = 0;
    };

    std::shared_ptr<Device> device() const;
    void setDevice(std::shared_ptr<Device> device);
    PixelFormat pixelFormat() const;
    void setPixelFormat(PixelFormat format);  // only bgra8Unorm draws; others give no drawables
    bool framebufferOnly() const;
    void setFramebufferOnly(bool only);
    int maximumDrawableCount() const;
    void setMaximumDrawableCount(int count);  // 2 or 3
    bool allowsNextDrawableTimeout() const;
    void setAllowsNextDrawableTimeout(bool allows);
    bool isOpaque() const;
    void setOpaque(bool opaque);
    // In pixels; drawables of another size are retired as they come free.
    DrawableSize drawableSize() const;
    void setDrawableSize(DrawableSize size);
    double contentsScale() const;
    void setContentsScale(double scale);
    ColourSpace colourSpace() const;
    void setColourSpace(ColourSpace space);

    // A free drawable of the current size, waiting up to the time-out (1 s of
    // host time, when allowed; otherwise until one is free) while all are in
    // use. None on time-out, for an empty size, or without a device. On a
    // test loop's thread the wait runs the loop's queue work and times out at
    // once when neither that nor the device's work in flight is left.
    std::shared_ptr<MetalDrawable> nextDrawable();
    // The host-time clock of the time-out (the System's; none: the real
    // clock), and the time-out.
    void setClock(const Clock* clock);
    void setDrawableTimeout(Seconds timeout);

    void setPresenter(std::shared_ptr<Presenter> presenter);
    // Where presented handlers run (set by the presenter).
    void setHandlerQueue(std::shared_ptr<DispatchQueue> queue);
    // From the presenter: the drawable reached the display at `hostTime`, or
    // (HostTime{}) was discarded, which frees it at once.
    void drawablePresented(std::uint64_t bufferID, HostTime hostTime);
    // From the presenter: the window server no longer reads the drawable.
    void drawableReleased(std::uint64_t bufferID);

    // For tests and diagnostics: drawables in use (handed out, waiting to
    // show, or shown) and in all.
    int drawablesInUse() const;
    int drawableCount() const;
    // Callers of nextDrawable() waiting for a free drawable now.
    int drawableWaiters() const;

private:
    friend class MetalDrawable;
    MetalLayer() = default;
    enum class SlotState { free, drawing, pending, shown };
    struct Slot {
        std::uint64_t id = 0;
        std::shared_ptr<SharedMemory> memory;
        int width = 0;
        int height = 0;
        std::size_t bytesPerRow = 0;
        SlotState state = SlotState::free;
        bool sent = false;                       // the presenter has the buffer
        std::shared_ptr<MetalDrawable> pending;  // kept until its presentation is known
    };
    void present(MetalDrawable& drawable);
    void dropped(std::uint64_t bufferID);
    // Marks the drawable's presentation known and runs its handlers (on the handler queue).
    void finishPresentation(const std::shared_ptr<MetalDrawable>& drawable, HostTime presented);
    Slot* slot(std::uint64_t id);
    void retireStaleLocked(std::vector<std::uint64_t>& forgotten);

    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::shared_ptr<Device> device_;
    PixelFormat pixelFormat_ = PixelFormat::bgra8Unorm;
    bool framebufferOnly_ = true;
    int maximumDrawableCount_ = 3;
    bool allowsTimeout_ = true;
    bool opaque_ = false;
    DrawableSize drawableSize_;
    double contentsScale_ = 1;
    ColourSpace colourSpace_ = ColourSpace::deviceRGB();
    const Clock* clock_ = nullptr;
    Seconds timeout_{1.0};
    std::shared_ptr<Presenter> presenter_;
    std::shared_ptr<DispatchQueue> handlerQueue_;
    std::vector<Slot> slots_;
    std::uint64_t nextID_ = 1;
    int waiters_ = 0;
};

}  // namespace platform::gpu
