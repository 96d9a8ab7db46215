/*
 * Draws white arrows on the displays where two of them meet, using one click-through panel per
 * display key. setDisplays keeps the panels matched to the connected displays, and has to come
 * before show, which fills only panels that already exist. show turns each pair into two opposing
 * arrows, groups them by display and reuses the arrow views of each canvas. hide either clears the
 * panels at once or runs a 0.25 s fade that ends in the same clearing. Bounce and fade are
 * repeating timers on the main run loop, whose callbacks hold a weak token so that a tick after
 * destruction does nothing.
 */
#include "Vistrel/displays/ArrangementArrows.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QPainterPath>

#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/HoverLift.h"
#include "platform/core/Clock.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/SafeAreaInsets.h"
#include "platform/display/Screens.h"
#include "platform/ui/Application.h"
#include "platform/windows/Layer.h"

namespace vistrel {

using platform::Point;
using platform::Rect;

namespace {

// One above the hover highlight's level of 1003, so the two kinds of panel do not share a level.
constexpr int kArrowLevel = 1004;
// Hidden panels stay ordered in at this alpha; clear() sets it and the fade ends at it, so both
// ways of hiding leave the same state.
constexpr double kArrowHiddenAlpha = 0.001;

}  // namespace

// ---- Arrow views -----------------------------------------------------------------------------------

ArrangementArrowView::ArrangementArrowView(platform::System& system, View* superview)
    : View(superview), system_(system) {
    setAttribute(Qt::WA_TranslucentBackground);
}

ArrangementArrowView::~ArrangementArrowView() { stopBounce(); }

void ArrangementArrowView::startBounce() {
    platform::assertMainThread(system_.mainRunLoop());
    stopBounce();
    bounceStart_ = system_.clock().hostReading();
    std::weak_ptr<int> alive = alive_;
    // The previous timer was cancelled above, so a view has one bounce at a time. The callback
    // tests the token before it touches the view through this.
    bounce_ = system_.mainRunLoop().scheduleRepeating(platform::Seconds(1.0 / 60), [this, alive] {
        if (alive.lock()) bounceTick();
    });
}

// Safe to call when nothing is running, as the destructor and startBounce do. Resetting the timer
// is what makes isBouncing() false, and the shift goes back to 0 so a stopped arrow rests exactly
// at its tip.
void ArrangementArrowView::stopBounce() {
    platform::assertMainThread(system_.mainRunLoop());
    if (bounce_) bounce_->cancel();
    bounce_.reset();
    if (shift_ != 0) {
        shift_ = 0;
        setNeedsDisplay();
    }
}

void ArrangementArrowView::bounceTick() {
    // Identity, 4 points back, identity: two eased halves of the period.
    const double period = kBounceSeconds.count();
    // Phase within the period, from 0 up to but not including 1; the max keeps a clock reading
    // before the start from giving a negative phase. At 0.35 s t is 0.25, the eased half is at its
    // midpoint and the shift is 2 points; 1.75 s gives the same result.
    const double t = std::fmod(std::max((system_.clock().hostReading() - bounceStart_).count(), 0.0), period) / period;
    const double out = t < 0.5 ? platform::animationProgress(platform::AnimationCurve::easeInEaseOut, t * 2)
                               : 1 - platform::animationProgress(platform::AnimationCurve::easeInEaseOut, t * 2 - 1);
    const double shift = kBounceDistance * out;
    // A redraw only for a visible step (the panel's picture is sent again each time).
    if (std::fabs(shift - shift_) < 0.05 && shift != 0) return;
    // Reached only for a step that counts, so shift_ holds the last drawn value and small skipped
    // steps add up until they pass 0.05.
    shift_ = shift;
    setNeedsDisplay();
}

void ArrangementArrowView::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread(system_.mainRunLoop());
    // d points along the arrow, n is d turned by 90 degrees, and T is the tip pulled back by the
    // bounce. With direction (1, 0), tip (64, 64) and a shift of 4, T is (60, 64) and at(-21, 18)
    // gives (39, 82).
    const Point d = direction, n{-d.y, d.x}, T{tip.x - shift_ * direction.x, tip.y - shift_ * direction.y};
    auto at = [&](double along, double across) {
        return QPointF(T.x + along * d.x + across * n.x, T.y + along * d.y + across * n.y);
    };
    QPainterPath path;
    path.moveTo(at(0, 0));
    // Goes round from one corner of the head along the shaft and back to the other corner;
    // negative "along" values lie behind the tip, and closing the path returns to it.
    for (auto [along, across] : {std::pair{-21.0, 18.0}, {-21.0, 8.0}, {-50.0, 8.0}, {-50.0, -8.0}, {-21.0, -8.0},
                                 {-21.0, -18.0}})
        path.lineTo(at(along, across));
    path.closeSubpath();
    painter.setRenderHint(QPainter::Antialiasing);
    // The shadow: black at 0.6, blurred about 5 points, 2 points down.
    for (int ring = 5; ring >= 1; --ring) {
        QPainterPath shadow = path.translated(0, 2);
        // Five strokes from 10 points wide down to 2 lie on top of each other, each with alpha 30
        // (255 * 0.6 / 5, cut to an integer). Near the outline all five overlap and at 5 points
        // out just the widest remains, which gives the soft edge.
        painter.setPen(QPen(QColor(0, 0, 0, int(255 * 0.6 / 5)), ring * 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(shadow);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawPath(path);
}

void ArrangementArrowCanvas::clear() {
    // deleteLater leaves the views alive until the event loop gets to them, so their timers are
    // stopped here rather than in the destructor.
    for (ArrangementArrowView* arrow : arrows()) arrow->stopBounce();
    for (View* v : subviews()) {
        v->removeFromSuperview();
        v->deleteLater();
    }
}

// Keeps the order of subviews(), which show() relies on when it pairs views with arrows by index.
std::vector<ArrangementArrowView*> ArrangementArrowCanvas::arrows() const {
    std::vector<ArrangementArrowView*> list;
    for (View* v : subviews())
        if (auto* a = dynamic_cast<ArrangementArrowView*>(v)) list.push_back(a);
    return list;
}

// ---- The shared arrows ---------------------------------------------------------------------------

ArrangementArrows::ArrangementArrows(platform::System& system) : system_(system) {
    std::weak_ptr<int> alive = alive_;
    // When the application stops being active the arrows go at once, without a fade.
    deactivation_ = system.notificationCenter().addObserver(platform::ui::kApplicationDidResignActiveNotification,
                                                             [this, alive](const platform::Notification&) {
                                                                 if (alive.lock()) hide(false);
                                                             });
}

ArrangementArrows::~ArrangementArrows() {
    if (fadeTimer) fadeTimer->cancel();
}

void ArrangementArrows::setDisplays(const std::map<std::string, Rect>& displayFrames) {
    platform::assertMainThread(system_.mainRunLoop());
    // Settings are applied on every change; only a changed arrangement hides the arrows.
    if (displayFrames != frames) hide(false);
    // Stored only after the comparison above, which needs the old frames. Panels of displays that
    // stay are not resized here; show() takes their new size from this map.
    frames = displayFrames;
    for (auto it = panels.begin(); it != panels.end();) {
        if (displayFrames.count(it->first)) {
            ++it;
            continue;
        }
        it->second->orderOut();
        it = panels.erase(it);
    }
    // Only keys without a panel get one, so the panel and canvas of a display that stays are
    // reused.
    for (const auto& [key, frame] : displayFrames)
        if (!panels.count(key)) panels[key] = makePreparedDisplayPanel(frame, kArrowLevel, new ArrangementArrowCanvas());
}

// Height at the top of the display to keep free, from the first connected screen whose ID is the
// arrangement screen's id or source. Without a match, or without either service, it is 0.
double ArrangementArrows::safeTop(const ArrangementScreen& screen) const {
    auto* screens = system_.find<platform::Screens>();
    auto* insets = system_.find<platform::SafeAreaInsets>();
    if (!screens || !insets) return 0;
    for (const platform::ScreenInfo& s : screens->screens())
        if (s.displayID == screen.id || s.displayID == screen.source) return insets->topInset(s.displayID);
    return 0;
}

void ArrangementArrows::show(const std::vector<DisplayArrangementGeometry::ArrowPair>& pairs) {
    platform::assertMainThread(system_.mainRunLoop());
    // A fade left running would go on lowering the alpha of the panels shown below and clear them
    // at its end.
    if (fadeTimer) fadeTimer->cancel();
    fadeTimer.reset();
    visible = !pairs.empty();
    struct Arrow {
        Point tip;
        Point direction;
    };
    std::map<std::string, std::vector<Arrow>> perDisplay;
    auto add = [&](const ArrangementScreen& screen, Point anchor, Point direction) {
        const double w = screen.rect.width(), h = screen.rect.height();
        double top = 8;
        // Only an arrow pointing up on a built-in screen needs the extra room: with an inset of 32
        // its tip stays at least 40 points from the top instead of 8.
        if (screen.builtIn && direction.y < 0) top += safeTop(screen);
        // Keeps the tip 8 points inside the display: on a width of 1920 an anchor at x = 1920
        // becomes 1912. The inner max keeps the upper bound from falling below the lower one on a
        // tiny display, which std::clamp does not allow.
        Point tip{std::clamp(anchor.x, 8.0, std::max(8.0, w - 8)), std::clamp(anchor.y, top, std::max(top, h - 8))};
        perDisplay[screen.key].push_back({tip, direction});
    };
    for (const auto& pair : pairs) {
        const auto placement = DisplayArrangementGeometry::arrowPlacement(pair.first.rect, pair.secondRect);
        add(pair.first, placement.firstAnchor, placement.direction);
        // The second arrow gets the reversed direction, so the two point at each other across the
        // edge. A display that is part of several pairs collects several arrows.
        add(pair.second, placement.secondAnchor, {-placement.direction.x, -placement.direction.y});
    }
    for (auto& [key, panel] : panels) {
        auto arrows = perDisplay.find(key);
        auto frame = frames.find(key);
        if (arrows == perDisplay.end() || frame == frames.end()) {
            clear(key);
            continue;
        }
        panel->setFrame(frame->second, false);
        auto* canvas = dynamic_cast<ArrangementArrowCanvas*>(panel->contentView());
        if (!canvas) continue;
        canvas->setFrame(QRectF(0, 0, frame->second.width(), frame->second.height()));
        auto views = canvas->arrows();
        // Views are kept and reassigned by index; just the surplus at the end is removed or the
        // shortfall added, so arrows that remain can go on bouncing undisturbed.
        while (views.size() > arrows->second.size()) {
            views.back()->stopBounce();
            views.back()->removeFromSuperview();
            views.back()->deleteLater();
            views.pop_back();
        }
        while (views.size() < arrows->second.size()) views.push_back(new ArrangementArrowView(system_, canvas));
        for (std::size_t j = 0; j < views.size(); ++j) {
            const Arrow& a = arrows->second[j];
            ArrangementArrowView* v = views[j];
            // A 128-point square centred on the tip has room for any direction: the tail lies 50
            // points back, 54 at full bounce, and the shadow adds a few more.
            v->setFrame(QRectF(a.tip.x - 64, a.tip.y - 64, 128, 128));
            v->tip = {64, 64};
            v->direction = a.direction;
            // A running bounce in the same direction keeps going; none with Reduce Motion.
            if (reduceMotionEnabled()) {
                v->stopBounce();
            } else if (!(v->animatedDirection == a.direction && v->isBouncing())) {
                // Remembered because stopBounce() does not reset it: the test above needs both an
                // equal direction and a running timer before it leaves the bounce alone.
                v->animatedDirection = a.direction;
                v->startBounce();
            }
            v->show();
            v->setNeedsDisplay();
        }
        // Also undoes the alpha left by clear() or by a fade that was cut short.
        panel->setAlphaValue(0.97);
        panel->orderFrontRegardless();
    }
}

void ArrangementArrows::clear(const std::string& key) {
    auto it = panels.find(key);
    if (it == panels.end()) return;
    auto& panel = it->second;
    if (auto* canvas = dynamic_cast<ArrangementArrowCanvas*>(panel->contentView())) canvas->clear();
    panel->setAlphaValue(kArrowHiddenAlpha);
    // The origin is kept while the size drops to 1 x 1, so the panel stays at its display's
    // corner; show() restores the full frame.
    const Rect f = panel->frame();
    panel->setFrame(Rect(f.minX(), f.minY(), 1, 1), false);
}

void ArrangementArrows::hide(bool animated) {
    platform::assertMainThread(system_.mainRunLoop());
    // A second animated request lets the running fade finish instead of starting it again. A
    // request without animation cancels it and clears at once.
    if (animated && fadeTimer) return;
    if (fadeTimer) fadeTimer->cancel();
    fadeTimer.reset();
    const bool wasVisible = visible;
    visible = false;
    if (!animated || !wasVisible || reduceMotionEnabled()) {
        for (auto& [key, panel] : panels) clear(key);
        return;
    }
    std::map<std::string, double> alphas;
    // Each panel fades from its own current alpha. One that is already hidden starts at 0.001 and
    // therefore stays there throughout.
    for (auto& [key, panel] : panels) alphas[key] = panel->alphaValue();
    const platform::HostTime start = system_.clock().hostReading();
    std::weak_ptr<int> alive = alive_;
    fadeTimer = system_.mainRunLoop().scheduleRepeating(platform::Seconds(1.0 / 60), [this, alive, alphas, start] {
        if (!alive.lock()) return;
        const double t = std::min((system_.clock().hostReading() - start) / platform::Seconds(0.25), 1.0);
        // A smooth step from 1 down to 0. Halfway, at 0.125 s, k is 1 - 0.25 * 2 = 0.5, which puts
        // a panel that began at 0.97 at about 0.486.
        const double k = 1 - t * t * (3 - 2 * t);
        for (auto& [key, panel] : panels) {
            auto a = alphas.find(key);
            if (a != alphas.end()) panel->setAlphaValue(k * (a->second - kArrowHiddenAlpha) + kArrowHiddenAlpha);
        }
        if (t < 1) return;
        if (fadeTimer) fadeTimer->cancel();
        fadeTimer.reset();
        for (auto& [key, panel] : panels) clear(key);
    });
}

}  // namespace vistrel
