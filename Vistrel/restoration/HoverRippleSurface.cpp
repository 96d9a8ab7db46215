/*
 * Shows a GPU-rendered ripple inside a painted view. The ripple's layer hands finished frames to
 * FramePresenter, which keeps the newest under a lock and asks the main loop for a repaint. The
 * repaint takes that frame, tells the layer that it was shown, and draws it as an image. The
 * factory at the end copies the picture into a pixel buffer and ties ripple, presenter and view
 * together. Frames may arrive on another thread, while taking and drawing them stay on the main
 * thread.
 */
#include "Vistrel/restoration/HoverRippleSurface.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include <QPainter>
#include <QPointer>

#include "Vistrel/displays/ArrangementHoverPresenter.h"
#include "Vistrel/restoration/RestorationRippleGPU.h"
#include "Vistrel/restoration/RestorationRippleView.h"
#include "platform/core/Clock.h"
#include "platform/core/MainThread.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SharedMemory.h"
#include "platform/core/System.h"
#include "platform/gpu/MetalLayer.h"
#include "platform/gpu/PixelBuffer.h"

namespace vistrel {

namespace hover_ripple {

// Takes the ripple's presented drawables for the view: the newest one is
// kept until it has been drawn, an older one not yet drawn is discarded.
class FramePresenter final : public platform::gpu::MetalLayer::Presenter {
public:
    struct Frame {
        std::uint64_t id = 0;
        std::shared_ptr<platform::SharedMemory> memory;
        int width = 0, height = 0;
        std::size_t bytesPerRow = 0;
    };

    std::function<void()> onFrame;  // any thread

    void present(platform::gpu::MetalLayer& layer, std::uint64_t bufferID,
                 const std::shared_ptr<platform::SharedMemory>& memory, int width, int height, std::size_t bytesPerRow,
                 bool) override {
        std::optional<std::uint64_t> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (waiting_) dropped = waiting_->id;
            waiting_ = Frame{bufferID, memory, width, height, bytesPerRow};
        }
        // An undrawn frame is reported with a zero time instead of a display time. This happens
        // after the lock is released, so the layer may call back into the presenter without a
        // deadlock.
        if (dropped) layer.drawablePresented(*dropped, platform::HostTime{});
        if (onFrame) onFrame();
    }
    void forget(platform::gpu::MetalLayer&, std::uint64_t) override {}

    // Main thread: the frame to draw now (the newest presented), marking it
    // shown and freeing the one shown before.
    std::optional<Frame> take(platform::gpu::MetalLayer& layer, platform::HostTime hostTime) {
        std::optional<Frame> next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (waiting_) next = std::move(waiting_);
            // Moving out of an optional leaves it engaged, so without the reset the next take
            // would find a frame whose memory is gone.
            waiting_.reset();
        }
        // A repaint with no new frame draws the last one again, which is why that frame is not
        // released until another replaces it.
        if (!next) return shown_;
        layer.drawablePresented(next->id, hostTime);
        if (shown_) layer.drawableReleased(shown_->id);
        shown_ = next;
        return shown_;
    }

private:
    std::mutex mutex_;
    std::optional<Frame> waiting_;
    std::optional<Frame> shown_;  // main thread
};

class RippleSurfaceView final : public HoverRippleView {
public:
    RippleSurfaceView(platform::System& system, std::shared_ptr<RestorationRippleView> ripple,
                      std::shared_ptr<FramePresenter> presenter)
        : system_(system), ripple_(std::move(ripple)), presenter_(std::move(presenter)), alive_(std::make_shared<int>(0)) {
        std::weak_ptr<int> alive = alive_;
        std::shared_ptr<platform::RunLoopPoster> loop = system_.mainRunLoop().poster();  // frames come on any thread
        // Frame callbacks may run on another thread, so they just carry this guarded pointer
        // along; it is tested on the main loop, where the view is destroyed.
        QPointer<RippleSurfaceView> self = this;
        auto posted = std::make_shared<std::atomic<bool>>(false);
        presenter_->onFrame = [alive, loop, self, posted] {
            // While one repaint request is queued, further frames add no more, so a fast renderer
            // cannot flood the main loop.
            if (alive.expired() || posted->exchange(true)) return;
            loop->post([self, posted] {
                *posted = false;
                if (self) self->setNeedsDisplay();
            });
        };
        ripple_->surface()->setPresenter(presenter_);
    }
    ~RippleSurfaceView() override {
        // Expires first, so frames that still arrive while the ripple stops no longer post
        // repaints.
        alive_.reset();
        ripple_->stop();
        ripple_->surface()->setPresenter(nullptr);
    }

    void setFirstFrameHandler(std::function<void()> handler) override { ripple_->onFirstFrame = std::move(handler); }
    void reveal() override { ripple_->reveal(); }

    void drawRect(QPainter& painter, const QRectF&) override {
        auto frame = presenter_->take(*ripple_->surface(), system_.clock().hostReading());
        if (!frame || !frame->memory) return;
        // The image wraps the shared memory without copying it; the local frame keeps that memory
        // alive until drawing is done.
        const QImage image(frame->memory->data(), frame->width, frame->height, static_cast<qsizetype>(frame->bytesPerRow),
                           QImage::Format_ARGB32_Premultiplied);
        painter.drawImage(bounds(), image);
    }

private:
    platform::System& system_;
    std::shared_ptr<RestorationRippleView> ripple_;
    std::shared_ptr<FramePresenter> presenter_;
    std::shared_ptr<int> alive_;
};

}  // namespace hover_ripple

// Returns null for an empty picture as well. Nothing here keeps the new view, so the caller owns
// it.
HoverRippleView* makeHoverRippleView(platform::System& system, const QRectF& bounds, const QImage& picture) {
    platform::assertMainThread();
    auto gpu = RestorationRippleGPU::shared();
    if (!gpu || picture.isNull()) return nullptr;
    const QImage bgra = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    auto buffer = platform::gpu::PixelBuffer::make(bgra.width(), bgra.height());
    if (!buffer) return nullptr;
    // Copied row by row because the buffer's rows may be padded beyond width times 4 bytes.
    for (int y = 0; y < bgra.height(); ++y)
        std::memcpy(buffer->baseAddress() + buffer->bytesPerRow() * static_cast<std::size_t>(y), bgra.constScanLine(y),
                    static_cast<std::size_t>(bgra.width()) * 4);
    // Uses the size of bounds and drops its origin, since the ripple works in the view's own
    // coordinates.
    const platform::Rect local(0, 0, bounds.width(), bounds.height());
    RestorationRippleView::Options options;
    options.frame = local;
    options.picture = std::move(buffer);
    options.finalWave = true;
    options.sharedWorld = false;
    options.waveStarted = system.clock().hostReading();
    options.waitingForReveal = true;
    options.local = local;
    options.world = local;
    auto ripple = RestorationRippleView::make(system, options, std::move(gpu));
    if (!ripple) return nullptr;
    return new hover_ripple::RippleSurfaceView(system, std::move(ripple), std::make_shared<hover_ripple::FramePresenter>());
}

}  // namespace vistrel
