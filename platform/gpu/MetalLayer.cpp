/*
 * Keeps a small pool of shared-memory buffers and lends them out as drawables. A slot goes from
 * free to drawing in nextDrawable(), to pending when its drawable is presented, then to shown and
 * back to free as the presenter reports through drawablePresented() and drawableReleased(); a
 * drawable dropped or discarded returns its slot early. Slot state is guarded by the layer's
 * mutex, and handlers and presentation time by the drawable's own. Presenter calls and handlers
 * run with neither held, so they can call back into the layer or drawable.
 */
#include "platform/gpu/MetalLayer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/SharedMemory.h"
#include "platform/core/ThreadWaitPump.h"

namespace platform::gpu {

// ---- MetalDrawable ----------------------------------------------------------

MetalDrawable::~MetalDrawable() {
    // The link is weak, so a drawable may outlive its layer; there is then no slot to give back.
    if (auto layer = layer_.lock()) {
        std::lock_guard<std::mutex> lock(mutex_);
        // After present() the slot belongs to the presentation path, and dropping it here as well
        // could free a buffer still waiting to be shown.
        if (!presentRequested_) layer->dropped(bufferID_);
    }
}

void MetalDrawable::addPresentedHandler(std::function<void(const MetalDrawable&)> handler) {
    if (!handler) return;
    {
        // finishPresentation() sets known_ and takes the list under this same mutex, so a handler
        // is either queued before that and run with the others, or sees known_ and runs below; it
        // is neither lost nor run twice.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!known_) {
            handlers_.push_back(std::move(handler));
            return;
        }
    }
    // Called unlocked because a handler may ask for presentedTime(), which takes the same
    // non-recursive mutex.
    handler(*this);
}

HostTime MetalDrawable::presentedTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return presentedTime_;
}

void MetalDrawable::present() {
    {
        // The flag is tested and set under one lock, so of two threads presenting together one
        // goes on. The lock ends before the layer is called, since finishPresentation() may lock
        // this mutex again on the same thread.
        std::lock_guard<std::mutex> lock(mutex_);
        if (presentRequested_) return;
        presentRequested_ = true;
    }
    if (auto layer = layer_.lock()) layer->present(*this);
}

// ---- MetalLayer -------------------------------------------------------------

std::shared_ptr<MetalLayer> MetalLayer::make() { return std::shared_ptr<MetalLayer>(new MetalLayer()); }

MetalLayer::~MetalLayer() = default;

// Getters return a copy, so the caller holds no reference into guarded state. The setters only
// store: nextDrawable() reads the device and format on its next call, and drawables already handed
// out keep their textures.
#define VISTREL_LOCKED_PROPERTY(type, getter, setter, member) \
    type MetalLayer::getter() const {                          \
        std::lock_guard<std::mutex> lock(mutex_);              \
        return member;                                         \
    }                                                          \
    void MetalLayer::setter(type value) {                      \
        std::lock_guard<std::mutex> lock(mutex_);              \
        member = std::move(value);                             \
    }
VISTREL_LOCKED_PROPERTY(std::shared_ptr<Device>, device, setDevice, device_)
VISTREL_LOCKED_PROPERTY(PixelFormat, pixelFormat, setPixelFormat, pixelFormat_)
VISTREL_LOCKED_PROPERTY(bool, framebufferOnly, setFramebufferOnly, framebufferOnly_)
VISTREL_LOCKED_PROPERTY(bool, allowsNextDrawableTimeout, setAllowsNextDrawableTimeout, allowsTimeout_)
VISTREL_LOCKED_PROPERTY(bool, isOpaque, setOpaque, opaque_)
VISTREL_LOCKED_PROPERTY(double, contentsScale, setContentsScale, contentsScale_)
VISTREL_LOCKED_PROPERTY(ColourSpace, colourSpace, setColourSpace, colourSpace_)
#undef VISTREL_LOCKED_PROPERTY

int MetalLayer::maximumDrawableCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return maximumDrawableCount_;
}

void MetalLayer::setMaximumDrawableCount(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A count outside the range is pulled in: 1 becomes 2 and 5 becomes 3. Lowering it removes no
    // existing slot; it only stops nextDrawable() from adding more.
    maximumDrawableCount_ = std::clamp(count, 2, 3);
}

DrawableSize MetalLayer::drawableSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return drawableSize_;
}

void MetalLayer::setDrawableSize(DrawableSize size) {
    std::vector<std::uint64_t> forgotten;
    std::shared_ptr<Presenter> presenter;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Whole pixels, never negative: 100.7 becomes 100 and -5 becomes 0, a size for which
        // nextDrawable() returns null.
        drawableSize_ = {std::floor(std::max(size.width, 0.0)), std::floor(std::max(size.height, 0.0))};
        retireStaleLocked(forgotten);
        presenter = presenter_;
    }
    // Told after the lock is released, so a presenter that calls back into the layer does not
    // deadlock.
    if (presenter)
        for (auto id : forgotten) presenter->forget(*this, id);
}

void MetalLayer::setHandlerQueue(std::shared_ptr<DispatchQueue> queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlerQueue_ = std::move(queue);
}

void MetalLayer::finishPresentation(const std::shared_ptr<MetalDrawable>& drawable, HostTime presented) {
    std::vector<std::function<void(const MetalDrawable&)>> handlers;
    {
        std::lock_guard<std::mutex> lock(drawable->mutex_);
        drawable->known_ = true;
        // A time that is not positive means the picture was discarded, and is stored as the epoch.
        drawable->presentedTime_ = secondsOf(presented) > 0 ? presented : HostTime{};
        handlers.swap(drawable->handlers_);
    }
    if (handlers.empty()) return;
    std::shared_ptr<DispatchQueue> queue;
    {
        // The drawable's lock has ended by now, so the two mutexes are not nested here.
        std::lock_guard<std::mutex> lock(mutex_);
        queue = handlerQueue_;
    }
    // The lambda holds the drawable, keeping it alive until a queued run has finished.
    auto run = [drawable, handlers = std::move(handlers)] {
        for (auto& h : handlers) h(*drawable);
    };
    if (queue) queue->async(std::move(run));
    else run();
}

void MetalLayer::setClock(const Clock* clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = clock;
}

void MetalLayer::setDrawableTimeout(Seconds timeout) {
    std::lock_guard<std::mutex> lock(mutex_);
    timeout_ = timeout;
}

void MetalLayer::setPresenter(std::shared_ptr<Presenter> presenter) {
    std::lock_guard<std::mutex> lock(mutex_);
    presenter_ = std::move(presenter);
    // A new presenter has received none of the buffers, so each slot's next present must report
    // firstTime again.
    for (Slot& s : slots_) s.sent = false;
}

// The caller holds mutex_. The pointer is good only until slots_ next changes, so it must not be
// kept past the lock. Null means the id is unknown, for instance because its slot was retired.
MetalLayer::Slot* MetalLayer::slot(std::uint64_t id) {
    for (Slot& s : slots_)
        if (s.id == id) return &s;
    return nullptr;
}

void MetalLayer::retireStaleLocked(std::vector<std::uint64_t>& forgotten) {
    const int width = static_cast<int>(drawableSize_.width), height = static_cast<int>(drawableSize_.height);
    std::erase_if(slots_, [&](const Slot& s) {
        // Slots in use are left alone whatever their size; they are caught by a later call, once
        // free.
        bool stale = s.state == SlotState::free && (s.width != width || s.height != height);
        // A buffer the presenter never received needs no forget().
        if (stale && s.sent) forgotten.push_back(s.id);
        return stale;
    });
}

std::shared_ptr<MetalDrawable> MetalLayer::nextDrawable() {
    std::unique_lock<std::mutex> lock(mutex_);
    const int width = static_cast<int>(drawableSize_.width), height = static_cast<int>(drawableSize_.height);
    if (!device_ || pixelFormat_ != PixelFormat::bgra8Unorm || width <= 0 || height <= 0) return nullptr;
    const Clock& clock = clock_ ? *clock_ : SystemClock::shared();
    // Fixed once before the loop, so repeated waits do not extend the time-out.
    const HostTime deadline = clock.hostReading() + timeout_;
    std::vector<std::uint64_t> forgotten;
    for (;;) {
        retireStaleLocked(forgotten);
        Slot* chosen = nullptr;
        for (Slot& s : slots_)
            if (s.state == SlotState::free) {
                chosen = &s;
                break;
            }
        // Slots of an old size that are still in use count towards the limit too.
        if (!chosen && static_cast<int>(slots_.size()) < maximumDrawableCount_) {
            // Rows are rounded up to a multiple of 64 bytes: a width of 100 needs 400 bytes, and
            // (400 + 63) / 64 * 64 gives 448.
            std::size_t bytesPerRow = (static_cast<std::size_t>(width) * 4 + 63) / 64 * 64;
            auto memory = SharedMemory::create(bytesPerRow * static_cast<std::size_t>(height), "drawable");
            if (!memory) return nullptr;
            Slot fresh;
            fresh.id = nextID_++;
            fresh.memory = *memory;
            fresh.width = width;
            fresh.height = height;
            fresh.bytesPerRow = bytesPerRow;
            slots_.push_back(std::move(fresh));
            chosen = &slots_.back();
        }
        if (chosen) {
            chosen->state = SlotState::drawing;
            auto drawable = std::shared_ptr<MetalDrawable>(new MetalDrawable());
            // Weak, because a pending slot holds its drawable strongly and a strong link back
            // would form a cycle.
            drawable->layer_ = weak_from_this();
            drawable->bufferID_ = chosen->id;
            TextureDescriptor descriptor{PixelFormat::bgra8Unorm, width, height,
                                         TextureUsage::shaderRead | TextureUsage::shaderWrite | TextureUsage::renderTarget};
            std::shared_ptr<SharedMemory> memory = chosen->memory;
            // The pixel pointer shares ownership of the memory, so the texture stays valid even if
            // the slot is retired.
            drawable->texture_ = std::make_shared<Texture>(
                descriptor, std::shared_ptr<std::uint8_t[]>(memory, memory->data()), chosen->bytesPerRow, memory);
            std::shared_ptr<Presenter> presenter = presenter_;
            lock.unlock();
            if (presenter)
                for (auto id : forgotten) presenter->forget(*this, id);
            return drawable;
        }
        // Every drawable is in use: wait for one, the time-out measured on the
        // host clock alone (a test's virtual clock moves it; the short waits
        // below notice that).
        if (allowsTimeout_ && clock.hostReading() >= deadline) return nullptr;
        if (hasThreadWaitPump()) {
            // A test loop's thread: only the loop's queue work (run here) or
            // the device's command buffers can free a drawable, and nothing
            // moves the clock while this thread waits; once neither has
            // anything left, the wait could only end at its time-out.
            lock.unlock();
            const bool ran = runThreadWaitPump();
            lock.lock();
            // Work that ran may have freed a slot, so search again before waiting.
            if (ran) continue;
            if (allowsTimeout_ && (!device_ || device_->buffersInFlight() == 0)) return nullptr;
        }
        ++waiters_;
        // A wake-up proves nothing by itself; the loop searches again. The 2 ms limit also brings
        // the thread back to the clock and the pump when nobody notifies.
        freed_.wait_for(lock, std::chrono::milliseconds(2));
        --waiters_;
    }
}

void MetalLayer::present(MetalDrawable& drawable) {
    std::shared_ptr<Presenter> presenter;
    std::shared_ptr<SharedMemory> memory;
    int width = 0, height = 0;
    std::size_t bytesPerRow = 0;
    bool firstTime = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot* s = slot(drawable.bufferID_);
        // Only a slot still being drawn can be presented.
        if (!s || s->state != SlotState::drawing) return;
        presenter = presenter_;
        if (presenter) {
            // State and reference are set before the presenter is called, so a drawablePresented()
            // that arrives during that call finds the slot pending.
            s->state = SlotState::pending;
            // Keeps the drawable and its handlers alive if the caller lets go of it now.
            s->pending = drawable.shared_from_this();
            firstTime = !s->sent;
            s->sent = true;
            memory = s->memory;
            width = s->width;
            height = s->height;
            bytesPerRow = s->bytesPerRow;
        }
    }
    if (presenter) {
        presenter->present(*this, drawable.bufferID_, memory, width, height, bytesPerRow, firstTime);
        return;
    }
    // Not in a window: nothing shows it.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Looked up again, since slots_ may have changed while the lock was released.
        if (Slot* s = slot(drawable.bufferID_)) s->state = SlotState::free;
    }
    freed_.notify_all();
    finishPresentation(drawable.shared_from_this(), HostTime{});
}

void MetalLayer::drawablePresented(std::uint64_t bufferID, HostTime hostTime) {
    std::shared_ptr<MetalDrawable> drawable;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot* s = slot(bufferID);
        // A repeated or unknown report finds no pending slot and is ignored.
        if (!s || s->state != SlotState::pending) return;
        drawable = std::move(s->pending);
        // A shown buffer stays in use until drawableReleased(); a discarded one can be reused at
        // once.
        s->state = secondsOf(hostTime) > 0 ? SlotState::shown : SlotState::free;
    }
    if (!(secondsOf(hostTime) > 0)) freed_.notify_all();
    if (drawable) finishPresentation(drawable, hostTime);
}

void MetalLayer::drawableReleased(std::uint64_t bufferID) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot* s = slot(bufferID);
        // Only a shown slot is freed, so a repeated release cannot take back a buffer that has
        // since been handed out again.
        if (!s || s->state != SlotState::shown) return;
        s->state = SlotState::free;
    }
    freed_.notify_all();
}

void MetalLayer::dropped(std::uint64_t bufferID) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot* s = slot(bufferID);
        if (!s || s->state != SlotState::drawing) return;
        s->state = SlotState::free;
    }
    freed_.notify_all();
}

int MetalLayer::drawablesInUse() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts drawing, pending and shown slots alike.
    return static_cast<int>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.state != SlotState::free; }));
}

int MetalLayer::drawableWaiters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiters_;
}

int MetalLayer::drawableCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(slots_.size());
}

}  // namespace platform::gpu
