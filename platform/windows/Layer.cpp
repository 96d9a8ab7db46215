/*
 * Keeps each layer's model values, works out what its animations show on demand, and reports edits
 * to the host at the top of the tree. Setters write the model and call changed(), which finds the
 * host by climbing to the root; presentation() blends the animations into a copy by the host's
 * clock and writes nothing back. Layers own their sublayers through shared pointers, while the
 * links upwards are raw. An ended animation stays in the map until finishEndedAnimations(), a
 * removal or a replacement takes it out.
 */
#include "platform/windows/Layer.h"

#include <algorithm>
#include <cmath>

#include "platform/core/MainThread.h"

namespace platform {

namespace {

// A cubic Bezier from (0, 0) to (1, 1) with control points (x1, y1), (x2, y2):
// solves x(s) = t for s, returns y(s).
double bezier(double x1, double y1, double x2, double y2, double t) {
    auto coordinate = [](double a, double b, double s) {
        double u = 1 - s;
        return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
    };
    double lo = 0, hi = 1, s = t;
    // Bisection works because x(s) never falls while x1 and x2 lie within 0 to 1. Forty halvings
    // narrow s to about 1e-12. With ease-in-ease-out and t = 0.5, x(0.5) = 0.1575 + 0.2175 + 0.125
    // = 0.5, so s settles at 0.5 and y is 0.5.
    for (int i = 0; i < 40; ++i) {
        s = (lo + hi) / 2;
        if (coordinate(x1, x2, s) < t) lo = s;
        else hi = s;
    }
    return coordinate(y1, y2, s);
}

double lerp(double a, double b, double p) { return a + (b - a) * p; }

// A missing entry falls back to the model value, so an animation with an empty `from` starts at
// the model.
double value(const std::vector<double>& values, std::size_t index, double fallback) {
    return index < values.size() ? values[index] : fallback;
}

}  // namespace

double animationProgress(AnimationCurve curve, double t) {
    // Written as a negation so that NaN also gives 0.
    if (!(t > 0)) return 0;
    if (t >= 1) return 1;
    switch (curve) {
        case AnimationCurve::linear: return t;
        case AnimationCurve::easeIn: return bezier(0.42, 0, 1, 1, t);
        case AnimationCurve::easeOut: return bezier(0, 0, 0.58, 1, t);
        case AnimationCurve::easeInEaseOut: return bezier(0.42, 0, 0.58, 1, t);
    }
    return t;
}

std::shared_ptr<Layer> Layer::make() { return std::shared_ptr<Layer>(new Layer()); }

// Sublayers may outlive this layer through other owners; clearing their raw link keeps host() from
// climbing into a destroyed parent.
Layer::~Layer() {
    for (auto& sub : sublayers_) sub->superlayer_ = nullptr;
}

LayerValues Layer::presentation() const {
    LayerValues shown = values_;
    LayerHost* h = host();
    if (animations_.empty() || !h) return shown;
    const HostTime now = h->layerTime();
    for (const auto& [key, running] : animations_) {
        const LayerAnimation& a = running.animation;
        // A duration of zero or less counts as ended, which also avoids dividing by zero. Begun
        // 0.1 s ago with a duration of 0.25 s, t is 0.4.
        double t = a.duration > Seconds::zero() ? (now - running.begin) / a.duration : 1;
        if (t >= 1) continue;  // ended: the model value shows
        double p = animationProgress(a.curve, t);
        // Blends from values_, not from `shown`, so animations of one property do not add up: the
        // running one whose key sorts last wins.
        auto at = [&](std::size_t i, double model) { return lerp(value(a.from, i, model), value(a.to, i, model), p); };
        switch (a.property) {
            case AnimatedProperty::opacity: shown.opacity = at(0, values_.opacity); break;
            case AnimatedProperty::position: shown.position = {at(0, values_.position.x), at(1, values_.position.y)}; break;
            case AnimatedProperty::bounds: shown.bounds = {at(0, values_.bounds.width), at(1, values_.bounds.height)}; break;
            case AnimatedProperty::scale:
                shown.scaleX = at(0, values_.scaleX);
                shown.scaleY = at(1, values_.scaleY);
                break;
            case AnimatedProperty::anchorPoint:
                shown.anchorPoint = {at(0, values_.anchorPoint.x), at(1, values_.anchorPoint.y)};
                break;
        }
    }
    return shown;
}

// Every change of the tree passes here.
void Layer::changed() {
    assertMainThread();
    // Without a host the new values are simply kept and nobody is told.
    if (LayerHost* h = host()) h->layerTreeChanged();
}

void Layer::setBounds(Size size) {
    values_.bounds = size;
    changed();
}
void Layer::setAnchorPoint(Point anchor) {
    values_.anchorPoint = anchor;
    changed();
}
void Layer::setPosition(Point position) {
    values_.position = position;
    changed();
}
void Layer::setScale(double x, double y) {
    values_.scaleX = x;
    values_.scaleY = y;
    changed();
}
void Layer::setOpacity(double opacity) {
    values_.opacity = std::clamp(opacity, 0.0, 1.0);
    changed();
}
void Layer::setHidden(bool hidden) {
    values_.hidden = hidden;
    changed();
}
void Layer::setZPosition(double z) {
    values_.zPosition = z;
    changed();
}
void Layer::setBackgroundColor(std::optional<LayerColour> colour) {
    values_.backgroundColor = colour;
    changed();
}
void Layer::setMasksToBounds(bool masks) {
    values_.masksToBounds = masks;
    changed();
}
void Layer::setContents(std::shared_ptr<const gpu::PixelBuffer> picture) {
    contents_ = std::move(picture);
    metal_.reset();
    changed();
}
void Layer::setMetalLayer(std::shared_ptr<gpu::MetalLayer> layer) {
    metal_ = std::move(layer);
    contents_.reset();
    changed();
}

void Layer::addSublayer(std::shared_ptr<Layer> layer) {
    if (!layer) return;
    // The walk starts at this layer itself, so adding a layer to itself is refused too; a cycle
    // would make host() loop forever.
    for (const Layer* up = this; up; up = up->superlayer_)
        if (up == layer.get()) return;  // a layer cannot hold its own ancestor
    // A layer has one parent at most. Adding it again to the same parent moves it to the end of
    // the list.
    layer->removeFromSuperlayer();
    layer->superlayer_ = this;
    // Only a root's host is read; a stale one would come back into use once this layer is
    // detached.
    layer->host_ = nullptr;
    sublayers_.push_back(std::move(layer));
    changed();
}

void Layer::removeFromSuperlayer() {
    Layer* parent = superlayer_;
    if (!parent) return;
    auto self = shared_from_this();  // keeps this alive until the end
    superlayer_ = nullptr;
    std::erase_if(parent->sublayers_, [&](const auto& l) { return l.get() == this; });
    // Reported through the old parent, since this layer no longer reaches that tree's host.
    parent->changed();
}

void Layer::addAnimation(const std::string& key, LayerAnimation animation) {
    std::function<void(bool)> replaced;
    // Taken out before the entry is overwritten and called last, so the old completion already
    // finds the new animation in place.
    if (auto it = animations_.find(key); it != animations_.end()) replaced = std::move(it->second.animation.completion);
    LayerHost* h = host();
    animations_[key] = Running{std::move(animation), h ? h->layerTime() : HostTime{}};
    changed();
    if (replaced) replaced(false);
}

void Layer::removeAnimation(const std::string& key) {
    auto it = animations_.find(key);
    if (it == animations_.end()) return;
    auto completion = std::move(it->second.animation.completion);
    // `key` may refer to the map's own key, as it does from removeAllAnimations(), so it must not
    // be read after this erase.
    animations_.erase(it);
    changed();
    if (completion) completion(false);
}

// Starts over from the first entry each time, because a completion may alter the map; animations
// it adds here are removed as well.
void Layer::removeAllAnimations() {
    while (!animations_.empty()) removeAnimation(animations_.begin()->first);
}

std::vector<std::string> Layer::animationKeys() const {
    std::vector<std::string> keys;
    for (const auto& [key, running] : animations_) keys.push_back(key);
    return keys;
}

bool Layer::hasAnimations() const {
    if (!animations_.empty()) return true;
    return std::any_of(sublayers_.begin(), sublayers_.end(), [](const auto& l) { return l->hasAnimations(); });
}

bool Layer::finishEndedAnimations() {
    LayerHost* h = host();
    const HostTime now = h ? h->layerTime() : HostTime{};
    std::vector<std::function<void(bool)>> done;
    for (auto it = animations_.begin(); it != animations_.end();) {
        const auto& running = it->second;
        // Ends at the same instant presentation() stops applying the animation, t = 1. Without a
        // host there is no clock, so every animation ends at once.
        if (!h || now - running.begin >= running.animation.duration) {
            if (running.animation.completion) done.push_back(running.animation.completion);
            it = animations_.erase(it);
        } else {
            ++it;
        }
    }
    bool remaining = !animations_.empty();
    // Copies: a completion may change the tree.
    auto subs = sublayers_;
    // The call stands before `|| remaining` so that short-circuiting never skips a sublayer.
    for (auto& sub : subs) remaining = sub->finishEndedAnimations() || remaining;
    // Runs after the map is settled and after the sublayers' completions. `remaining` is already
    // fixed, so an animation started by one of these is not counted in the result.
    for (auto& completion : done) completion(true);
    return remaining;
}

void Layer::setHost(LayerHost* host) { host_ = host; }

LayerHost* Layer::host() const {
    const Layer* root = this;
    while (root->superlayer_) root = root->superlayer_;
    return root->host_;
}

}  // namespace platform
