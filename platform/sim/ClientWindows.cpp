// The client side of the windows concern: WindowServer, its windows and
// their layer trees, the Metal layers' presenter, RunningApplications and
// AccessibilityWindows.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <variant>

#include "platform/accessibility/AccessibilityWindows.h"
#include "platform/apps/RunningApplications.h"
#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Duration.h"
#include "platform/core/Notifications.h"
#include "platform/core/RunLoop.h"
#include "platform/core/SharedMemory.h"
#include "platform/core/System.h"
#include "platform/gpu/MetalLayer.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/sim/ActivationConcerns.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/WindowsWorld.h"

namespace platform::sim {

namespace {

// Turns window, layer, picture, application and accessibility calls into JSON requests on a shared
// ClientCore, and hands the events that come back to the objects they name. A change in a layer
// tree marks its window dirty and queues a display on the main run loop, which sends the whole
// tree and names pictures and Metal layers by number. The windows of one server share one
// presenter, which gives out those numbers and matches presentation events to drawables. Event
// handlers find windows and layers through weak references, so an event for an object that is gone
// is dropped.
constexpr Seconds kFrameInterval{1.0 / 60.0};

// The keys are the same ones the window's setters send later in "windows.set". A window without a
// background colour sends null, just as clearing the colour does.
Json attributesJson(const WindowAttributes& a) {
    Json j{{"frame", toJson(a.frame)}, {"level", a.level}, {"alpha", a.alpha}, {"ignoresMouse", a.ignoresMouseEvents},
           {"collection", a.collectionBehavior}, {"sharing", static_cast<int>(a.sharingType)},
           {"clickThrough", a.clickThrough}, {"title", a.title}};
    j["background"] = a.backgroundColor ? layerColourJson(*a.backgroundColor) : Json();
    return j;
}

class ClientWindowServer;

// Sends the pictures of Metal layers shown in this process's windows and
// takes their presentation events (on the connection's reader thread).
class MetalPresenter final : public gpu::MetalLayer::Presenter {
public:
    explicit MetalPresenter(std::shared_ptr<ClientCore> core)
        : core_(std::move(core)), handlers_(core_->system().makeQueue("vistrel.sim.metal-presented")) {}

    // The layer's number on the connection (given on first use).
    std::uint64_t layerNumber(const std::shared_ptr<gpu::MetalLayer>& layer, const std::shared_ptr<MetalPresenter>& self) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Compares live pointers: an expired entry locks to null and so cannot match the layer
        // passed in.
        for (auto& [n, weak] : layers_)
            if (weak.lock() == layer) return n;
        std::uint64_t n = nextLayer_++;
        layers_[n] = layer;
        // The class cannot make a shared_ptr to itself, so the caller hands in the one it holds.
        // From here on the layer's presents reach this object, which already knows its number.
        layer->setPresenter(self);
        layer->setHandlerQueue(handlers_);
        return n;
    }

    // Pictures take their numbers from the same counter as drawables in present(), so the two
    // kinds cannot clash in "windows.buffer" or "windows.release-buffer".
    std::uint64_t bufferNumber() {
        std::lock_guard<std::mutex> lock(mutex_);
        return nextBuffer_++;
    }

    void present(gpu::MetalLayer& layer, std::uint64_t drawable, const std::shared_ptr<SharedMemory>& memory, int width,
                 int height, std::size_t bytesPerRow, bool firstTime) override {
        std::uint64_t layerN = 0, bufferN = 0;
        {
            // The lock covers the lookup and is gone before the calls below, so the reader thread
            // can enter presented() while this thread waits for an answer.
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& [n, weak] : layers_)
                if (weak.lock().get() == &layer) layerN = n;
            auto key = std::make_pair(layerN, drawable);
            auto it = buffers_.find(key);
            // Both maps are filled before any request goes out, because a presentation event may
            // arrive before the call returns. For example, layer 2 with drawable 5 might get
            // buffer 1099511627776 (1 << 40) on its first present; the next one, with firstTime
            // false, finds that number again and sends no memory.
            if (it == buffers_.end() || firstTime) {
                bufferN = nextBuffer_++;
                buffers_[key] = bufferN;
                drawables_[bufferN] = key;
            } else {
                bufferN = it->second;
            }
        }
        // Layer numbers start at 1, so 0 means the layer was not found: layerNumber() has not yet
        // numbered it for a window's tree, and there is nowhere to show it.
        bool ok = layerN != 0;
        // The memory must be announced under its buffer number before "metal.present" can refer to
        // it.
        if (ok && firstTime)
            ok = core_->call("windows.buffer",
                             Json{{"buffer", bufferN}, {"width", width}, {"height", height}, {"bytesPerRow", bytesPerRow}},
                             {memory->fd()})
                     .ok();
        if (ok) ok = core_->call("metal.present", Json{{"layer", layerN}, {"buffer", bufferN}}).ok();
        if (!ok) layer.drawablePresented(drawable, HostTime{});  // nothing will show it
    }

    void forget(gpu::MetalLayer& layer, std::uint64_t drawable) override {
        std::uint64_t bufferN = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Searches by value because the caller has the layer's address, not its number.
            // Removing both directions together means a late event for this buffer finds nothing
            // in presented().
            for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
                auto l = layers_.find(it->first.first);
                if (it->first.second == drawable && l != layers_.end() && l->second.lock().get() == &layer) {
                    bufferN = it->second;
                    drawables_.erase(bufferN);
                    buffers_.erase(it);
                    break;
                }
            }
        }
        // Stays 0 when this drawable has no buffer entry, and then there is nothing to release.
        if (bufferN) (void)core_->call("windows.release-buffer", Json{{"buffer", bufferN}});
    }

    // The connection ended: nothing will show or give back any drawable, so
    // each waiting one counts as discarded and each shown one as released.
    void connectionEnded() {
        // Strong references are gathered under the lock and the layers are called after it is
        // dropped. A layer that called back into forget() with the lock held would lock a
        // non-recursive mutex twice.
        std::vector<std::pair<std::shared_ptr<gpu::MetalLayer>, std::uint64_t>> held;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& [buffer, key] : drawables_) {
                auto l = layers_.find(key.first);
                if (l == layers_.end()) continue;
                if (auto layer = l->second.lock()) held.emplace_back(std::move(layer), key.second);
            }
        }
        for (const auto& [layer, drawable] : held) {
            layer->drawablePresented(drawable, HostTime{});
            layer->drawableReleased(drawable);
        }
    }

    // Reader thread.
    void presented(const Json& event, bool released) {
        // Filled under the lock and used after it, so the layer stays alive during the call
        // without the mutex being held.
        std::shared_ptr<gpu::MetalLayer> layer;
        std::uint64_t drawable = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto d = drawables_.find(event.value("buffer", std::uint64_t(0)));
            // The buffer has been forgotten since the event was sent.
            if (d == drawables_.end()) return;
            auto l = layers_.find(d->second.first);
            if (l != layers_.end()) layer = l->second.lock();
            drawable = d->second.second;
        }
        if (!layer) return;
        // The same buffer lookup serves both events, and the flag picks which one the layer hears
        // about. The time is in seconds, with 0 when the field is missing.
        if (released) layer->drawableReleased(drawable);
        else layer->drawablePresented(drawable, HostTime(Seconds(event.value("time", 0.0))));
    }

private:
    std::shared_ptr<ClientCore> core_;
    std::shared_ptr<DispatchQueue> handlers_;  // where the drawables' presented handlers run
    std::mutex mutex_;
    // Weak, so that having a number does not keep a layer alive.
    std::map<std::uint64_t, std::weak_ptr<gpu::MetalLayer>> layers_;
    // The inverse of the map below; an entry is added to or removed from both under the same lock.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> buffers_;    // (layer, drawable) -> buffer
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> drawables_;  // buffer -> (layer, drawable)
    std::uint64_t nextLayer_ = 1;
    std::uint64_t nextBuffer_ = 1ull << 40;  // pictures count up from 1
};

// Keeps its own copy of the attributes, so getters answer without asking the window server, and
// setters change the copy and post the difference. Timers and posted tasks hold the window weakly,
// so pending work does not prolong its life. Once closed it posts no more attributes, controls,
// ordering or content.
class ClientWindow final : public ServerWindow, public LayerHost, public std::enable_shared_from_this<ClientWindow> {
public:
    ClientWindow(std::shared_ptr<ClientCore> core, std::shared_ptr<MetalPresenter> presenter, WindowNumber number,
                 const WindowAttributes& attributes)
        : core_(std::move(core)), presenter_(std::move(presenter)), number_(number), attributes_(attributes) {
        root_ = Layer::make();
        root_->setAnchorPoint({0, 0});
        // The root layer takes the frame's size and not its origin, so moving the window leaves
        // the tree unchanged.
        root_->setBounds(attributes.frame.size);
        root_->setHost(this);  // after the set-up: nothing to send yet
    }
    ~ClientWindow() override {
        // contentLayer() gives out shared ownership of the root, which may therefore outlive the
        // window. Without this the layer would keep a dangling host pointer.
        root_->setHost(nullptr);
        if (!closed_) {
            closed_ = true;
            core_->post("windows.close", Json{{"number", number_}});
        }
        // Cancelled directly and not through stopAlphaAnimation(), so destroying the window does
        // not run a waiting completion.
        if (alphaTimer_) alphaTimer_->cancel();
        if (tickTimer_) tickTimer_->cancel();
    }

    WindowNumber windowNumber() const override { return number_; }
    Rect frame() const override { return attributes_.frame; }
    void setFrame(const Rect& frame) override {
        if (frame == attributes_.frame || closed_) return;
        set(Json{{"frame", toJson(frame)}});
        // Applied at once, without waiting for the server. If the same frame later comes back as
        // "windows.moved", frameChanged() finds no difference and posts no second notification.
        frameChanged(frame);
    }
    void setTouchHandler(std::function<void(const TouchGesture&)> handler) override { touch_ = std::move(handler); }
    // From the window server: a touch that began on this window.
    void setInputHandler(std::function<void(const WindowInput&)> handler) override { input_ = std::move(handler); }
    void received(const WindowInput& input) {
        // Input already on its way when the window was closed is dropped here.
        if (input_ && !closed_) input_(input);
    }
    void setControls(std::vector<WindowControl> controls) override {
        // An unchanged list is not sent again. The flag lets the first list through even when it
        // is empty, since it would otherwise equal the initial empty controls_.
        if (closed_ || (controlsSent_ && controls == controls_)) return;
        controls_ = std::move(controls);
        controlsSent_ = true;
        Json list = Json::array();
        for (const WindowControl& c : controls_) {
            Json j{{"role", c.role}, {"title", c.title}, {"frame", toJson(c.frame)}, {"enabled", c.enabled}};
            // The value is an optional variant; visiting it writes whichever type it holds as the
            // matching JSON type. A control without a value gets no such key.
            if (c.value) std::visit([&](const auto& v) { j["value"] = v; }, *c.value);
            list.push_back(std::move(j));
        }
        core_->post("windows.controls", Json{{"number", number_}, {"controls", list}});
    }

    void touched(const TouchGesture& gesture) {
        if (touch_) touch_(gesture);
    }
    // From the window server (someone else moved it).
    void frameChanged(const Rect& frame) {
        Rect old = attributes_.frame;
        // Stored before the notifications go out, so an observer that reads frame() sees the new
        // one. The old frame decides which are posted: going from 100x50 at (0, 0) to 100x50 at
        // (10, 0) posts a move and no resize.
        attributes_.frame = frame;
        if (!(old.size == frame.size)) root_->setBounds(frame.size);
        auto& centre = core_->system().notificationCenter();
        if (!(old.origin == frame.origin)) centre.post(kWindowDidMoveNotification, std::to_string(number_));
        if (!(old.size == frame.size)) centre.post(kWindowDidResizeNotification, std::to_string(number_));
    }
    int level() const override { return attributes_.level; }
    void setLevel(int level) override {
        if (level == attributes_.level) return;
        attributes_.level = level;
        set(Json{{"level", level}});
    }
    double alphaValue() const override { return attributes_.alpha; }
    void setAlphaValue(double alpha) override {
        // A running animation would overwrite the new value on its next tick, so it is ended
        // first, and its completion runs.
        stopAlphaAnimation();
        sendAlpha(alpha);
    }
    void animateAlpha(double alpha, Seconds duration, AnimationCurve curve, std::function<void()> completion) override {
        // Must come before the new completion is stored, or it would run that one immediately
        // instead of the interrupted animation's.
        stopAlphaAnimation();
        alphaCompletion_ = std::move(completion);
        // Written as a negated comparison so that a NaN duration also takes the immediate path,
        // along with zero and negative ones.
        if (!(duration > Seconds::zero())) {
            sendAlpha(alpha);
            finishAlpha();
            return;
        }
        // The start value is captured once, and each tick computes from it and the elapsed time,
        // so late or skipped ticks do not add up to an error.
        const double from = attributes_.alpha;
        const HostTime start = core_->system().clock().hostReading();
        std::weak_ptr<ClientWindow> weak = weak_from_this();
        alphaTimer_ = core_->system().mainRunLoop().scheduleRepeating(kFrameInterval, [weak, from, alpha, start, duration, curve] {
            auto self = weak.lock();
            if (!self) return;
            // The elapsed fraction: 0.25 s into a 0.5 s fade gives 0.5. If the curve maps that to
            // 0.5, a fade from 1 to 0 sends 1 + (0 - 1) * 0.5 = 0.5. The last tick can go past 1,
            // say 0.51 / 0.5 = 1.02.
            double t = (self->core_->system().clock().hostReading() - start) / duration;
            self->sendAlpha(from + (alpha - from) * animationProgress(curve, t));
            if (t >= 1) {
                // The timer is dropped before the completion runs, because the completion may
                // start another animation. Done the other way round, this would cancel the new
                // animation's timer.
                self->alphaTimer_->cancel();
                self->alphaTimer_.reset();
                self->finishAlpha();
            }
        });
    }
    bool ignoresMouseEvents() const override { return attributes_.ignoresMouseEvents; }
    void setIgnoresMouseEvents(bool ignores) override {
        attributes_.ignoresMouseEvents = ignores;
        set(Json{{"ignoresMouse", ignores}});
    }
    std::optional<LayerColour> backgroundColor() const override { return attributes_.backgroundColor; }
    void setBackgroundColor(std::optional<LayerColour> colour) override {
        attributes_.backgroundColor = colour;
        set(Json{{"background", colour ? layerColourJson(*colour) : Json()}});
    }
    std::uint32_t collectionBehavior() const override { return attributes_.collectionBehavior; }
    void setCollectionBehavior(std::uint32_t behaviour) override {
        attributes_.collectionBehavior = behaviour;
        set(Json{{"collection", behaviour}});
    }
    WindowSharingType sharingType() const override { return attributes_.sharingType; }
    void setSharingType(WindowSharingType type) override {
        // Setting the current type again sends nothing.
        if (type == attributes_.sharingType) return;
        attributes_.sharingType = type;
        set(Json{{"sharing", static_cast<int>(type)}});
    }
    bool isClickThrough() const override { return attributes_.clickThrough; }
    void setClickThrough(bool clickThrough) override {
        attributes_.clickThrough = clickThrough;
        set(Json{{"clickThrough", clickThrough}});
    }
    std::string title() const override { return attributes_.title; }
    void setTitle(const std::string& title) override {
        attributes_.title = title;
        set(Json{{"title", title}});
    }

    void orderFront() override {
        if (closed_) return;
        // Pending layer changes are posted before the order request, so the content is sent ahead
        // of the request to show it.
        display();
        visible_ = true;
        // Posted even when the window is already visible, so a repeated call can bring it to the
        // front again; orderOut() skips a hidden window.
        core_->post("windows.order", Json{{"number", number_}, {"front", true}});
    }
    void orderOut() override {
        if (closed_ || !visible_) return;
        visible_ = false;
        core_->post("windows.order", Json{{"number", number_}, {"front", false}});
    }
    bool isVisible() const override { return visible_ && !closed_; }
    void close() override {
        if (closed_) return;
        // Set before the animation is stopped, because that runs the caller's completion. A
        // completion that calls close() again returns at once, and one that changes an attribute
        // posts nothing.
        closed_ = true;
        visible_ = false;
        stopAlphaAnimation();
        core_->post("windows.close", Json{{"number", number_}});
        // An empty set of used pictures releases the ones this window has sent.
        releasePictures({});
    }
    bool isClosed() const override { return closed_; }

    std::shared_ptr<Layer> contentLayer() override { return root_; }
    void display() override {
        // Several callers can lead here for the same change; the first sends it and the rest find
        // the flag cleared.
        if (!dirty_ || closed_) return;
        dirty_ = false;
        // Filled by layerJson() with the pictures this tree shows, and then compared with those
        // sent earlier.
        std::map<const gpu::PixelBuffer*, std::uint64_t> used;
        Json root = layerJson(*root_, used);
        core_->post("windows.content", Json{{"number", number_}, {"root", root}});
        // Follows the content, so a buffer is given up after the tree that no longer shows it has
        // been posted.
        releasePictures(used);
        scheduleTicks();
    }

    // ---- LayerHost ----------------------------------------------------------
    HostTime layerTime() const override { return core_->system().clock().hostReading(); }
    void layerTreeChanged() override {
        // Further changes before the queued display runs join it: setting three properties in a
        // row posts one task and sends one tree. If orderFront() displays first, the queued task
        // finds nothing left to do.
        if (dirty_ || closed_) return;
        dirty_ = true;
        std::weak_ptr<ClientWindow> weak = weak_from_this();
        core_->system().mainRunLoop().post([weak] {
            if (auto self = weak.lock()) self->display();
        });
    }

private:
    void set(Json fields) {
        // Setters still update the local attributes after closing; it is the sending that stops
        // here.
        if (closed_) return;
        fields["number"] = number_;
        core_->post("windows.set", fields);
    }
    void sendAlpha(double alpha) {
        // Clamped before the comparison, so asking for 1.3 on a window already at 1 sends nothing.
        alpha = std::clamp(alpha, 0.0, 1.0);
        if (alpha == attributes_.alpha) return;
        attributes_.alpha = alpha;
        set(Json{{"alpha", alpha}});
    }
    // Ends a fade early at whatever alpha it has reached. The waiting completion runs even so, so
    // a caller cannot tell from it whether the target was reached.
    void stopAlphaAnimation() {
        if (alphaTimer_) {
            alphaTimer_->cancel();
            alphaTimer_.reset();
        }
        finishAlpha();
    }
    void finishAlpha() {
        // Moved out and cleared before the call, since the completion may start an animation that
        // stores a new one here. The explicit null is needed because a moved-from std::function
        // has an unspecified state.
        if (auto completion = std::move(alphaCompletion_)) {
            alphaCompletion_ = nullptr;
            completion();
        }
    }

    // While animations run, the presentation values go out once a frame.
    void scheduleTicks() {
        // One timer serves the whole tree; display() calls this every time it sends, including
        // from the tick below, where the timer is still set and nothing happens.
        if (tickTimer_ || !root_->hasAnimations()) return;
        std::weak_ptr<ClientWindow> weak = weak_from_this();
        tickTimer_ = core_->system().mainRunLoop().scheduleRepeating(kFrameInterval, [weak] {
            auto self = weak.lock();
            if (!self) return;
            bool remaining = self->root_->finishEndedAnimations();
            // Nothing may have changed in the tree itself, as the values move with time, so the
            // flag is set by hand to get past the check in display().
            self->dirty_ = true;
            self->display();
            // Checked after the display, so that one more tree goes out once the last animation
            // has ended, and the server is left with the final values and not those of the frame
            // before.
            if (!remaining && self->tickTimer_) {
                self->tickTimer_->cancel();
                self->tickTimer_.reset();
            }
        });
    }

    // Describes a layer and, by recursion, its sublayers, using presentation values so that a
    // running animation shows at its current point. Fields that are off, zero or unset are left
    // out, and pictures found anywhere in the tree are added to the same map.
    Json layerJson(const Layer& layer, std::map<const gpu::PixelBuffer*, std::uint64_t>& used) {
        LayerValues v = layer.presentation();
        Json j{{"bounds", Json::array({v.bounds.width, v.bounds.height})},
               {"anchor", Json::array({v.anchorPoint.x, v.anchorPoint.y})},
               {"position", Json::array({v.position.x, v.position.y})},
               {"scale", Json::array({v.scaleX, v.scaleY})},
               {"opacity", v.opacity}};
        if (v.hidden) j["hidden"] = true;
        if (v.zPosition != 0) j["z"] = v.zPosition;
        if (v.backgroundColor) j["background"] = layerColourJson(*v.backgroundColor);
        if (v.masksToBounds) j["masks"] = true;
        if (const auto& picture = layer.contents()) {
            // 0 means the picture could not be sent; the layer then goes out without one and the
            // rest of the tree is unaffected.
            if (std::uint64_t n = pictureNumber(picture)) {
                j["picture"] = n;
                used[picture.get()] = n;
            }
        }
        // The first time a Metal layer appears in a tree it gets its number and its presenter,
        // which is what later allows present() to find it.
        if (const auto& metal = layer.metalLayer()) j["metal"] = presenter_->layerNumber(metal, presenter_);
        if (!layer.sublayers().empty()) {
            Json subs = Json::array();
            for (const auto& s : layer.sublayers()) subs.push_back(layerJson(*s, used));
            j["sublayers"] = subs;
        }
        return j;
    }

    // A picture goes to the window server once, in shared memory.
    std::uint64_t pictureNumber(const std::shared_ptr<const gpu::PixelBuffer>& picture) {
        auto it = pictures_.find(picture.get());
        // The key is a plain address, which a new buffer may reuse after the old one is freed, so
        // the weak reference must still lead to this very picture. A picture found here is not
        // copied again, so changes made to its pixels since then are not sent.
        if (it != pictures_.end() && it->second.picture.lock() == picture) return it->second.number;
        // The copy below assumes four bytes per pixel and at least one row.
        if (picture->format() != gpu::PixelBufferFormat::bgra32 || picture->width() < 1 || picture->height() < 1) return 0;
        // The shared copy is packed, while source rows may carry padding. A picture 100 wide has
        // 400-byte rows here; with a source stride of 448, row 2 is read from offset 896 and
        // written at 800.
        std::size_t row = static_cast<std::size_t>(picture->width()) * 4;
        auto memory = SharedMemory::create(row * static_cast<std::size_t>(picture->height()), "window-picture");
        if (!memory) return 0;
        for (int y = 0; y < picture->height(); ++y)
            std::memcpy((*memory)->data() + row * static_cast<std::size_t>(y),
                        picture->baseAddress() + picture->bytesPerRow() * static_cast<std::size_t>(y), row);
        std::uint64_t number = presenter_->bufferNumber();
        core_->post("windows.buffer",
                    Json{{"buffer", number}, {"width", picture->width()}, {"height", picture->height()}, {"bytesPerRow", row}},
                    {(*memory)->fd()});
        pictures_[picture.get()] = Sent{picture, number};
        return number;
    }

    // Releases what the latest tree no longer shows. A picture that returns later is copied again
    // under a new number.
    void releasePictures(const std::map<const gpu::PixelBuffer*, std::uint64_t>& used) {
        for (auto it = pictures_.begin(); it != pictures_.end();) {
            if (used.count(it->first)) {
                ++it;
                continue;
            }
            core_->post("windows.release-buffer", Json{{"buffer", it->second.number}});
            it = pictures_.erase(it);
        }
    }

    struct Sent {
        // Weak, so that remembering what was sent does not keep the pixels in memory; it also
        // tells a reused address from the original picture.
        std::weak_ptr<const gpu::PixelBuffer> picture;
        std::uint64_t number = 0;
    };
    std::shared_ptr<ClientCore> core_;
    std::shared_ptr<MetalPresenter> presenter_;
    WindowNumber number_;
    WindowAttributes attributes_;
    std::shared_ptr<Layer> root_;
    bool visible_ = false;
    bool closed_ = false;
    // True from a layer change until the tree is next sent; while it is true, layerTreeChanged()
    // queues nothing more.
    bool dirty_ = false;
    std::map<const gpu::PixelBuffer*, Sent> pictures_;
    std::shared_ptr<Timer> alphaTimer_;
    std::function<void()> alphaCompletion_;
    std::shared_ptr<Timer> tickTimer_;
    std::function<void(const TouchGesture&)> touch_;
    std::function<void(const WindowInput&)> input_;
    std::vector<WindowControl> controls_;
    bool controlsSent_ = false;
};

// The window server's "windows.input" fields (WindowsWorld::routeInput).
WindowInput windowInputFromJson(const Json& event) {
    // A field that is missing or not a number counts as 0 and does not throw.
    auto number = [&](const char* key) {
        auto it = event.find(key);
        return it != event.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    static const std::map<std::string, WindowInputKind> kinds{
        {"mouse-down", WindowInputKind::mouseDown},       {"mouse-up", WindowInputKind::mouseUp},
        {"mouse-moved", WindowInputKind::mouseMoved},     {"mouse-dragged", WindowInputKind::mouseDragged},
        {"scroll-wheel", WindowInputKind::scrollWheel},   {"entered", WindowInputKind::entered},
        {"exited", WindowInputKind::exited},              {"key-down", WindowInputKind::keyDown},
        {"key-up", WindowInputKind::keyUp},               {"flags-changed", WindowInputKind::flagsChanged},
        {"mouse-down-outside", WindowInputKind::mouseDownOutside}};
    WindowInput input;
    auto kind = kinds.find(event.value("kind", std::string()));
    // An unknown kind leaves the default that WindowInput starts with.
    if (kind != kinds.end()) input.kind = kind->second;
    const std::string button = event.value("button", std::string("left"));
    // Anything other than "right" or "other" is taken as the left button.
    input.button = button == "right" ? WindowInputButton::right : button == "other" ? WindowInputButton::other : WindowInputButton::left;
    input.location = {number("x"), number("y")};
    input.screenLocation = {number("sx"), number("sy")};
    input.clickCount = static_cast<int>(number("clickCount"));
    input.modifierFlags = event.value("modifiers", std::uint64_t(0));
    input.scrollX = number("dx");
    input.scrollY = number("dy");
    input.scrollLines = static_cast<std::int32_t>(number("lines"));
    // Clamped while still a double, because converting a value outside the target's range is
    // undefined: 70000 becomes 65535 and -1 becomes 0.
    input.keyCode = static_cast<std::uint16_t>(std::clamp(number("keyCode"), 0.0, 65535.0));
    input.isAutorepeat = event.value("repeat", false);
    input.timestamp = Uptime(Seconds(number("timestamp")));
    return input;
}

// Creates windows and finds them again by number when events arrive. It holds them weakly: the
// caller's reference is what keeps a window open, and dropping the last one closes it.
class ClientWindowServer final : public WindowServer, public std::enable_shared_from_this<ClientWindowServer> {
public:
    explicit ClientWindowServer(std::shared_ptr<ClientCore> core)
        : core_(std::move(core)), presenter_(std::make_shared<MetalPresenter>(core_)) {}

    // Separate from the constructor because weak_from_this() is empty until a shared_ptr owns the
    // object. The handlers capture weak references, as the server holds the core and a strong
    // capture stored there would make a cycle.
    void listen() {
        std::weak_ptr<ClientWindowServer> weak = weak_from_this();
        core_->setEventHandler("windows.moved", [weak](const Json& event) {
            auto self = weak.lock();
            if (!self) return;
            std::shared_ptr<ClientWindow> window = self->windowOf(event);
            // A missing or malformed frame throws and the event is ignored, leaving the window's
            // frame as it was.
            try {
                if (window) window->frameChanged(rectFromJson(event.at("frame")));
            } catch (const std::exception&) {
            }
        });
        core_->setEventHandler("windows.touch", [weak](const Json& event) {
            auto self = weak.lock();
            if (!self) return;
            std::shared_ptr<ClientWindow> window = self->windowOf(event);
            if (!window) return;
            TouchGesture gesture;
            const std::string kind = event.value("kind", std::string());
            const std::string phase = event.value("phase", std::string());
            // Unrecognised kinds are treated as a tap, and unrecognised phases below as ended.
            gesture.kind = kind == "pan"              ? TouchGestureKind::pan
                           : kind == "two-finger-pan" ? TouchGestureKind::twoFingerPan
                                                      : TouchGestureKind::tap;
            gesture.phase = phase == "began"     ? TouchPhase::began
                            : phase == "changed" ? TouchPhase::changed
                            : phase == "cancelled" ? TouchPhase::cancelled
                                                   : TouchPhase::ended;
            auto number = [&](const char* key) {
                auto it = event.find(key);
                return it != event.end() && it->is_number() ? it->get<double>() : 0.0;
            };
            gesture.location = {number("x"), number("y")};
            gesture.translation = {number("tx"), number("ty")};
            window->touched(gesture);
        });
        // Input the window server routes here (after the local monitors passed it).
        core_->setEventHandler("windows.input", [weak](const Json& event) {
            auto self = weak.lock();
            if (!self) return;
            const WindowInput input = windowInputFromJson(event);
            // Number 0 marks input meant for the application and not for one of its windows;
            // without a handler it is dropped.
            if (event.value("number", WindowNumber(0)) == 0) {
                if (self->applicationInput_) self->applicationInput_(input);
                return;
            }
            std::shared_ptr<ClientWindow> window = self->windowOf(event);
            if (!window) return;
            // The event may also say that the pointer has just entered the window. A copy of it
            // with the kind changed is delivered first, so the window hears of the entry, at the
            // same location, before the event itself.
            if (event.value("entered", false)) {
                WindowInput enter = input;
                enter.kind = WindowInputKind::entered;
                window->received(enter);
            }
            window->received(input);
        });
        // The Metal handlers depend on the presenter alone, so they capture that and not the
        // server.
        std::weak_ptr<MetalPresenter> presenter = presenter_;
        core_->setDirectEventHandler("metal.presented", [presenter](const Json& event, Descriptors&&) {
            if (auto p = presenter.lock()) p->presented(event, false);
        });
        // Without this, drawables still waiting for a presented or released event would wait for
        // one that can no longer come.
        core_->addConnectionEndedHandler([presenter] {
            if (auto p = presenter.lock()) p->connectionEnded();
        });
        core_->setDirectEventHandler("metal.released", [presenter](const Json& event, Descriptors&&) {
            if (auto p = presenter.lock()) p->presented(event, true);
        });
    }

    std::shared_ptr<ServerWindow> makeWindow(const WindowAttributes& attributes) override {
        Json fields = attributesJson(attributes);
        if (attributes.interfaceWindow) fields["interface"] = true;
        // Waits for the answer, since the window cannot be built without its number.
        auto a = core_->call("windows.create", fields);
        if (!a.ok()) return nullptr;
        WindowNumber number = a.result->value("number", WindowNumber(0));
        auto window = std::make_shared<ClientWindow>(core_, presenter_, number, attributes);
        // Taken after the call, so handlers looking up other windows are not held up while the
        // answer is awaited.
        std::lock_guard<std::mutex> lock(mutex_);
        // Windows do not remove themselves from the map, so expired entries are cleared whenever a
        // new one is added.
        std::erase_if(windows_, [](const auto& w) { return w.second.expired(); });
        windows_[number] = window;
        return window;
    }

    std::optional<std::vector<WindowNumber>> windowNumbers(std::uint32_t options, WindowNumber relativeTo) override {
        auto a = core_->call("windows.list", Json{{"options", options}, {"relativeTo", relativeTo}});
        // No value means the list could not be had, which callers can tell apart from an empty
        // list of windows.
        if (!a.ok() || !a.result->value("available", false)) return std::nullopt;
        std::vector<WindowNumber> numbers;
        for (const Json& n : a.result->value("numbers", Json::array()))
            if (n.is_number_unsigned()) numbers.push_back(n.get<WindowNumber>());
        return numbers;
    }
    std::vector<WindowDescription> windowDescriptions(std::uint32_t options, WindowNumber relativeTo) override {
        return descriptions(core_->call("windows.describe", Json{{"options", options}, {"relativeTo", relativeTo}}));
    }
    std::vector<WindowDescription> describeWindows(const std::vector<WindowNumber>& numbers) override {
        return descriptions(core_->call("windows.describe", Json{{"numbers", numbers}}));
    }
    void setApplicationInputHandler(std::function<void(const WindowInput&)> handler) override {
        applicationInput_ = std::move(handler);
    }
    WindowNumber topmostWindowAt(Point point) override {
        auto a = core_->call("windows.at", Json{{"x", point.x}, {"y", point.y}});
        // 0 stands for a failed call as well as for a reply that names no window.
        return a.ok() ? a.result->value("number", WindowNumber(0)) : 0;
    }

private:
    static std::vector<WindowDescription> descriptions(const ClientCore::Answer& a) {
        std::vector<WindowDescription> list;
        // A failed call gives an empty list, the same as a reply without windows.
        if (!a.ok()) return list;
        for (const Json& w : a.result->value("windows", Json::array())) {
            // One entry refused with BadRequest is left out and the others are kept.
            try {
                list.push_back(windowDescriptionFromJson(w));
            } catch (const BadRequest&) {
            }
        }
        return list;
    }
    // Must stay declared before presenter_, whose initializer reads core_: members are initialized
    // in declaration order, and the constructor's parameter has been moved from by then.
    std::shared_ptr<ClientCore> core_;
    std::shared_ptr<MetalPresenter> presenter_;
    // The window an event's "number" names, while it is alive. Any thread.
    std::shared_ptr<ClientWindow> windowOf(const Json& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = windows_.find(event.value("number", WindowNumber(0)));
        // The caller gets a strong reference, so the window survives its own handler even if that
        // handler drops the last other one.
        return it != windows_.end() ? it->second.lock() : nullptr;
    }

    std::mutex mutex_;
    std::map<WindowNumber, std::weak_ptr<ClientWindow>> windows_;
    std::function<void(const WindowInput&)> applicationInput_;  // main thread
};

// Carries accessibility queries and changes as "ax." requests. Results hold an error and a value,
// and the value is filled in after the error has come out as success.
class ClientAccessibilityWindows final : public AccessibilityWindows {
public:
    explicit ClientAccessibilityWindows(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
    AXResult<std::vector<AXElement>> windows(std::int64_t pid, Seconds) override {
        AXResult<std::vector<AXElement>> r;
        auto a = core_->call("ax.windows", Json{{"pid", pid}});
        if ((r.error = errorOf(a)) != AXError::success) return r;
        for (const Json& n : a.result->value("windows", Json::array()))
            if (n.is_number_unsigned()) r.value.push_back(n.get<AXElement>());
        return r;
    }
    AXResult<AXWindowAttributes> windowAttributes(AXElement window, Seconds) override {
        AXResult<AXWindowAttributes> r;
        auto a = core_->call("ax.attributes", Json{{"element", window}});
        if ((r.error = errorOf(a)) != AXError::success) return r;
        const Json attributes = a.result->value("attributes", Json::object());
        // Accepts an array of exactly two numbers, so [10, 20] gives a pair while [10] or [10,
        // "a"] gives nothing and leaves the attribute at its default.
        auto two = [&](const char* key) -> std::optional<std::pair<double, double>> {
            auto it = attributes.find(key);
            if (it == attributes.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_number() || !(*it)[1].is_number())
                return std::nullopt;
            return std::make_pair((*it)[0].get<double>(), (*it)[1].get<double>());
        };
        if (auto p = two("position")) r.value.position = Point{p->first, p->second};
        if (auto s = two("size")) r.value.size = Size{s->first, s->second};
        // Each attribute is checked for its type on its own, so one that is missing or of the
        // wrong type does not spoil the others.
        if (attributes.contains("minimized") && attributes["minimized"].is_boolean()) r.value.minimized = attributes["minimized"].get<bool>();
        if (attributes.contains("subrole") && attributes["subrole"].is_string()) r.value.subrole = attributes["subrole"].get<std::string>();
        if (attributes.contains("fullScreen") && attributes["fullScreen"].is_boolean()) r.value.fullScreen = attributes["fullScreen"].get<bool>();
        return r;
    }
    AXResult<AXElement> focusedWindow(std::int64_t pid, Seconds) override { return clientFocusedWindow(*core_, pid); }
    AXError setSize(AXElement window, Size size, Seconds) override {
        // Shares "ax.set" with setPosition(); the key that is present says what to change, here as
        // [width, height].
        return errorOf(core_->call("ax.set", Json{{"element", window}, {"size", Json::array({size.width, size.height})}}));
    }
    AXError setPosition(AXElement window, Point position, Seconds) override {
        return errorOf(core_->call("ax.set", Json{{"element", window}, {"position", Json::array({position.x, position.y})}}));
    }

private:
    static AXError errorOf(const ClientCore::Answer& a) {
        // A call that got no usable answer becomes cannotComplete; otherwise the number in the
        // reply is taken over as it is, with 0 when there is none.
        if (!a.ok()) return AXError::cannotComplete;
        return static_cast<AXError>(a.result->value("error", std::int32_t(0)));
    }
    std::shared_ptr<ClientCore> core_;
};

class ClientRunningApplications final : public RunningApplications {
public:
    explicit ClientRunningApplications(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
    std::vector<RunningApplication> runningApplications() override {
        std::vector<RunningApplication> list;
        auto a = core_->call("apps.running");
        if (!a.ok()) return list;
        // Read once after the answer arrives, so the ages in one reply are all counted back from
        // the same moment.
        double now = core_->system().clock().now();
        for (const Json& j : a.result->value("applications", Json::array())) {
            if (!j.is_object()) continue;
            RunningApplication app;
            app.processIdentifier = j.value("pid", std::int64_t(0));
            if (j.contains("bundleIdentifier") && j["bundleIdentifier"].is_string()) app.bundleIdentifier = j["bundleIdentifier"];
            if (j.contains("name") && j["name"].is_string()) app.localizedName = j["name"];
            // The reply gives an age and not a date: with now at 1000 and an age of 30, the launch
            // date is 970. A missing age gives now itself.
            app.launchDate = now - j.value("age", 0.0);
            list.push_back(std::move(app));
        }
        return list;
    }
    std::optional<RunningApplication> frontmostApplication() override { return clientFrontmostApplication(*core_); }

private:
    std::shared_ptr<ClientCore> core_;
};

}  // namespace

void installWindowsClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    auto server = std::make_shared<ClientWindowServer>(core);
    // The handlers are registered before the server is provided, so anyone who obtains it can
    // already receive events for the windows they make.
    server->listen();
    system.provide<WindowServer>(server);
    system.provide<RunningApplications>(std::make_shared<ClientRunningApplications>(core));
    system.provide<AccessibilityWindows>(std::make_shared<ClientAccessibilityWindows>(core));
}

}  // namespace platform::sim
