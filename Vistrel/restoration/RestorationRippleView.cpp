/*
 * Draws a picture under the ripple into a Metal layer, at up to 24 frames a second. make() sets
 * the geometry and size, then puts the texture upload and a repeating clock on one serial render
 * queue. Each tick runs drawFrame(), which reads the wave's state under the geometry lock, skips a
 * frame that is still in flight or unchanged, and otherwise commits a command buffer. That
 * buffer's handler frees the view for the next frame and posts the first-frame callback to the
 * main run loop. updateGeometry() and reveal() write under the same lock, so a later frame picks
 * up their values whole.
 */
#include "Vistrel/restoration/RestorationRippleView.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Vistrel/restoration/RestorationRippleGPU.h"
#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/gpu/Device.h"
#include "platform/gpu/MetalLayer.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/gpu/RenderPipeline.h"
#include "platform/windows/Layer.h"

namespace vistrel {

namespace gpu = platform::gpu;

std::shared_ptr<RestorationRippleView> RestorationRippleView::make(platform::System& system, const Options& options,
                                                                   std::shared_ptr<RestorationRippleGPU> rippleGPU) {
    if (!rippleGPU || !options.picture || !RestorationRippleGPU::takesPicture(*options.picture)) return nullptr;
    std::shared_ptr<RestorationRippleView> view(new RestorationRippleView(system, options, std::move(rippleGPU)));
    view->updateGeometry(options.local, options.world);
    view->layout(options.frame.size, options.backingScale);
    // The queued work holds the view weakly, so neither the queue nor the clock keeps it alive; a
    // tick after its release does nothing. This needs a shared owner, so it cannot move into the
    // constructor.
    std::weak_ptr<RestorationRippleView> weak = view;
    // Queued ahead of the clock's first tick on the serial queue.
    view->renderQueue_->async([weak, picture = options.picture] {
        if (auto self = weak.lock()) self->makeTextures(*picture);
    });
    const bool final = view->finalWave;
    // The first tick is due at once, then one every 1/24 s, the same step in which frameUniforms()
    // counts time.
    view->clock_ = view->renderQueue_->scheduleTimer(
        platform::Seconds::zero(), platform::Seconds(1.0 / 24),
        [weak, final] {
            if (auto self = weak.lock()) self->drawFrame(final);
        },
        platform::Seconds(0.001));
    return view;
}

// Reads the picture's size in the initialiser list, so make() has to reject a null picture before
// it gets here.
RestorationRippleView::RestorationRippleView(platform::System& system, const Options& options,
                                             std::shared_ptr<RestorationRippleGPU> rippleGPU)
    : finalWave(options.finalWave),
      sharedWorld(options.sharedWorld),
      system_(system),
      gpu_(std::move(rippleGPU)),
      pictureSize_{static_cast<double>(options.picture->width()), static_cast<double>(options.picture->height())} {
    renderQueue_ = system.makeQueue(kRippleRenderQueueLabel);
    surface_ = gpu::MetalLayer::make();
    surface_->setDevice(gpu_->device);
    surface_->setPixelFormat(gpu::PixelFormat::bgra8Unorm);
    surface_->setFramebufferOnly(true);
    surface_->setMaximumDrawableCount(2);
    // With the timeout on, nextDrawable() can come back empty instead of blocking for good;
    // drawFrame() then gives up that tick.
    surface_->setAllowsNextDrawableTimeout(true);
    surface_->setClock(&system.clock());
    surface_->setColourSpace(gpu::ColourSpace::sRGB());
    surface_->setDrawableSize({pictureSize_.width, pictureSize_.height});
    layer_ = platform::Layer::make();
    layer_->setAnchorPoint({0, 0});
    layer_->setBounds(options.frame.size);
    layer_->setMasksToBounds(true);
    host_ = platform::Layer::make();
    host_->setMetalLayer(surface_);
    host_->setAnchorPoint({0, 0});
    host_->setBounds(options.frame.size);
    layer_->addSublayer(host_);
    waveStarted_ = options.waveStarted;
    waitingForReveal_ = options.waitingForReveal;
}

RestorationRippleView::~RestorationRippleView() {
    if (clock_) clock_->cancel();
}

void RestorationRippleView::updateGeometry(const platform::Rect& localRect, const platform::Rect& worldRect) {
    // A final wave that does not share a world treats its own display as the whole world, which
    // makes the viewport offset 0, 0 and size 1, 1.
    const platform::Rect world = finalWave && !sharedWorld ? localRect : worldRect;
    std::lock_guard<std::mutex> lock(geometryLock_);
    localAspect_ = static_cast<float>(localRect.width() / std::max(localRect.height(), 1.0));
    worldAspect_ = static_cast<float>(world.width() / std::max(world.height(), 1.0));
    const double ww = std::max(world.width(), 1.0), wh = std::max(world.height(), 1.0);
    // The display's place in the world as fractions, with y measured down from the world's top
    // edge. A 1000 x 500 display at (1000, 0) in a 2000 x 1000 world at the origin gives 0.5, 0.5,
    // 0.5, 0.5. The floors of 1 above keep an empty rectangle from dividing by zero.
    viewport_ = {static_cast<float>((localRect.minX() - world.minX()) / ww),
                 static_cast<float>((world.maxY() - localRect.maxY()) / wh), static_cast<float>(localRect.width() / ww),
                 static_cast<float>(localRect.height() / wh)};
}

void RestorationRippleView::reveal() {
    // Both values change under one lock, so no frame can pair the new start with the old waiting
    // state.
    std::lock_guard<std::mutex> lock(geometryLock_);
    waveStarted_ = system_.clock().hostReading();
    waitingForReveal_ = false;
}

// Ends the ticks only. A frame already committed still completes, and can still deliver
// onFirstFrame while the view lives.
void RestorationRippleView::stop() {
    if (clock_) clock_->cancel();
    clock_.reset();
}

void RestorationRippleView::layout(const platform::Size& size, double backingScale) {
    const double scale = backingScale > 0 ? backingScale : 1;
    gpu::DrawableSize drawable;
    if (finalWave) {
        drawable = {pictureSize_.width, pictureSize_.height};
    } else {
        double w = size.width * scale, h = size.height * scale;
        // Caps the longer side at 2560 and keeps the proportions: 1920 x 1080 at scale 2 is 3840 x
        // 2160, reduced by 2/3 to 2560 x 1440. A final wave keeps the picture's own pixel size
        // instead.
        const double reduce = std::min(2560 / std::max({w, h, 1.0}), 1.0);
        drawable = {std::max(1.0, std::round(w * reduce)), std::max(1.0, std::round(h * reduce))};
    }
    if (!(surface_->drawableSize() == drawable)) surface_->setDrawableSize(drawable);
    if (surface_->contentsScale() != scale) surface_->setContentsScale(scale);
    layer_->setBounds(size);
    host_->setBounds(size);
}

std::pair<RippleParameters, RippleViewport> RestorationRippleView::frameUniforms() const {
    std::lock_guard<std::mutex> lock(geometryLock_);
    // While waiting, time stands at 96 / 24 = 4 s, so the parameters do not change. Afterwards it
    // moves in whole frames: 0.1 s is 2.4 frames, floored to 2, giving about 0.083 s.
    const double frames = waitingForReveal_ ? 96.0 : std::floor((system_.clock().hostReading() - waveStarted_).count() * 24);
    const float time = static_cast<float>(frames / 24);
    RippleParameters p{worldAspect_, time, finalWave ? 1.0f : 0.0f, finalWave ? 0.0f : localAspect_};
    return {p, viewport_};
}

void RestorationRippleView::makeTextures(const gpu::PixelBuffer& picture) {
    // If this fails, every tick returns early and this view never calls onFirstFrame; the caller
    // needs its own deadline.
    texture_ = gpu_->texture(picture);
    if (texture_) samplingTexture_ = gpu_->samplingTexture(*texture_);
}

void RestorationRippleView::drawFrame(bool final) {
    if (!texture_) return;
    bool expected = false;
    // Claims the single frame slot. Every early return below has to give it back, or no later tick
    // would draw again; after a commit the completion handler does so.
    if (!inFlight_.compare_exchange_strong(expected, true)) return;
    auto [p, vp] = frameUniforms();
    p.z = final ? 1.0f : 0.0f;
    const gpu::DrawableSize size = surface_->drawableSize();
    // The waiting final wave holds one picture: what is on screen stays.
    const auto same = [](const auto& a, const auto& b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    // A frame that failed on the GPU does not count as shown, so the same parameters are drawn
    // again. A new drawable size also forces a redraw.
    if (shown_ && shownCompleted_ && same(shown_->parameters, p) && same(shown_->viewport, vp) && shown_->width == size.width && shown_->height == size.height) {
        inFlight_ = false;
        return;
    }
    auto drawable = surface_->nextDrawable();
    auto buffer = drawable ? gpu_->queue->makeCommandBuffer() : nullptr;
    if (!buffer) {
        inFlight_ = false;
        return;
    }
    gpu::RenderPassDescriptor pass;
    pass.colourAttachment.texture = drawable->texture();
    // The old contents need no clearing because the one triangle covers the whole view.
    pass.colourAttachment.loadAction = gpu::LoadAction::dontCare;
    gpu::RenderCommandEncoder* encoder = buffer->makeRenderCommandEncoder(pass);
    if (!encoder) {
        inFlight_ = false;
        return;
    }
    encoder->setRenderPipelineState(gpu_->pipeline);
    encoder->setFragmentTexture(texture_, 0);
    if (samplingTexture_) encoder->setFragmentTexture(samplingTexture_, 1);
    encoder->setFragmentBytes(&p, sizeof p, 0);
    encoder->setFragmentBytes(&vp, sizeof vp, 1);
    encoder->drawPrimitives(gpu::PrimitiveType::triangle, 0, 3);
    encoder->endEncoding();
    std::weak_ptr<RestorationRippleView> weak = weak_from_this();
    // The GPU's thread can complete the frame while the System goes (at exit,
    // the view held here for the handler's run): the post then goes nowhere.
    std::shared_ptr<platform::RunLoopPoster> loop = system_.mainRunLoop().poster();
    buffer->addCompletedHandler([weak, loop](gpu::CommandBuffer& done) {
        auto self = weak.lock();
        if (!self) return;
        // Stored before inFlight_ is released, so the tick that next claims the slot sees this
        // frame's outcome.
        self->shownCompleted_ = done.status() == gpu::CommandBufferStatus::completed;
        self->inFlight_ = false;
        if (done.status() != gpu::CommandBufferStatus::completed) return;
        loop->post([weak] {
            auto view = weak.lock();
            if (!view || !view->onFirstFrame) return;
            // Every completed frame posts this, so the callback is taken out and cleared before it
            // runs, which limits it to one call. The local strong pointer keeps the view alive
            // even if the callback drops it.
            auto first = std::move(view->onFirstFrame);
            view->onFirstFrame = nullptr;
            first();
        });
    });
    // Recorded before the commit: the handler may run on another thread right after it, and a
    // later reset of shownCompleted_ would overwrite its result.
    shown_ = ShownFrame{p, vp, size.width, size.height};
    shownCompleted_ = false;
    buffer->presentDrawable(std::move(drawable));
    buffer->commit();
}

}  // namespace vistrel
