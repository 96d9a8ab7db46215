/*
 * Runs timed animations on the main run loop and builds view transitions on top of them. start()
 * sends a first frame, then a repeating timer calls step(), which derives progress from the clock
 * until finish() sends the last frame and the completion. A transition is held by a
 * TransitionHolder, a child object of the view that owns the animation and remembers the overlay
 * to remove or the alpha to restore. Holders are found again by type and by a name made from the
 * key, so a new transition first ends the one with its key.
 */
#include "platform/ui/Animation.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QPointer>

#include "platform/core/Clock.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/ui/View.h"

namespace platform::ui {

std::shared_ptr<Animation> Animation::start(System& system, AnimationSpec spec, std::function<void(double)> onFrame,
                                            std::function<void()> completion) {
    assertMainThread(system.mainRunLoop());
    std::shared_ptr<Animation> animation(new Animation());
    animation->system_ = &system;
    animation->spec_ = spec;
    animation->onFrame_ = std::move(onFrame);
    animation->completion_ = std::move(completion);
    animation->startTime_ = system.clock().hostReading();
    animation->running_ = true;
    // No timer is made. Unless the spec repeats forever, the last frame and the completion run
    // here, before the caller has the returned pointer. running_ must already be set, or finish()
    // would return early.
    if (!(spec.duration > platform::Seconds::zero())) {
        animation->finish();
        return animation;
    }
    if (animation->onFrame_) animation->onFrame_(animation->pacedAt(platform::Seconds::zero()));
    // The animation owns the timer, so a strong reference in the timer's block would keep both
    // alive in a circle. With a weak one, dropping the last outside reference ends the animation;
    // lock() keeps it alive during a step.
    std::weak_ptr<Animation> weak = animation;
    animation->timer_ = system.mainRunLoop().scheduleRepeating(kTick, [weak] {
        if (auto self = weak.lock()) self->step();
    });
    return animation;
}

// stop() reads system_, so the last reference must be dropped on the main thread while the System
// still exists.
Animation::~Animation() { stop(); }

// Ends without a last frame or completion, and progress_ keeps its value. A second call finds no
// timer to cancel.
void Animation::stop() {
    assertMainThread(system_->mainRunLoop());
    running_ = false;
    if (timer_) timer_->cancel();
    timer_.reset();
}

// With a duration of 2 s, 3 s elapsed gives t = 1.5. Autoreversing folds it to 2 - 1.5 = 0.5 on
// the way back, repeating forever wraps it to 0.5 of the second run, and otherwise it is clamped
// to 1.
double Animation::pacedAt(platform::Seconds elapsed) const {
    const platform::Seconds d = spec_.duration;
    double t = d > platform::Seconds::zero() ? elapsed / d : 1;
    if (spec_.autoreverses) {
        const double cycle = std::fmod(std::max(t, 0.0), 2.0);
        t = cycle <= 1 ? cycle : 2 - cycle;
        // Past the end, the fold above would begin a new cycle: t = 2.2 would give 0.2 although
        // the single run there and back is over.
        if (!spec_.repeatsForever && elapsed >= 2 * d) t = 0;
    } else if (spec_.repeatsForever) {
        t = std::fmod(std::max(t, 0.0), 1.0);
    }
    return animationProgress(spec_.curve, std::clamp(t, 0.0, 1.0));
}

void Animation::step() {
    if (!running_) return;
    // Measured from the start, not counted in ticks, so a late tick jumps ahead instead of
    // stretching the animation.
    const platform::Seconds elapsed = system_->clock().hostReading() - startTime_;
    // There and back takes twice the duration: 0.5 s ends at 1 s.
    const platform::Seconds total = spec_.duration * (spec_.autoreverses ? 2 : 1);
    if (!spec_.repeatsForever && elapsed >= total) {
        finish();
        return;
    }
    progress_ = pacedAt(elapsed);
    if (onFrame_) onFrame_(progress_);
}

void Animation::finish() {
    assertMainThread(system_->mainRunLoop());
    if (!running_) return;
    const bool repeating = spec_.repeatsForever;
    // Stopped before the callbacks, so a finish() called from one of them returns at once. An
    // animation that repeats forever gets no last frame and no completion.
    stop();
    if (repeating) return;
    // An autoreversing animation ends where it began.
    progress_ = spec_.autoreverses ? 0 : 1;
    // Moved out first: either may drop the last reference to this animation.
    auto onFrame = std::move(onFrame_);
    auto completion = std::move(completion_);
    if (onFrame) onFrame(progress_);
    if (completion) completion();
}

// Mixes red, green, blue and alpha separately: red from 0.2 to 0.6 at progress 0.5 gives 0.4.
// Progress outside 0 to 1 gives the nearer end colour.
QColor interpolateColour(const QColor& from, const QColor& to, double progress) {
    const double p = std::clamp(progress, 0.0, 1.0);
    auto mix = [p](double a, double b) { return a + (b - a) * p; };
    return QColor::fromRgbF(static_cast<float>(mix(from.redF(), to.redF())), static_cast<float>(mix(from.greenF(), to.greenF())),
                            static_cast<float>(mix(from.blueF(), to.blueF())),
                            static_cast<float>(mix(from.alphaF(), to.alphaF())));
}

namespace {

constexpr const char* kTransitionPrefix = "platform.transition.";

// Lays the old picture over the view while it fades out; takes no clicks.
class TransitionOverlayView final : public View {
public:
    QImage picture;
    QColor colour;
    double opacity = 1;
    View* hitTest(QPointF) override { return nullptr; }
    void drawRect(QPainter& painter, const QRectF&) override {
        // Multiplied, so that an opacity already set on the painter still counts: 0.5 and 0.5 give
        // 0.25.
        painter.setOpacity(painter.opacity() * opacity);
        if (!picture.isNull())
            painter.drawImage(bounds(), picture);
        else
            painter.fillRect(bounds(), colour);
    }
};

// Lays the two pictures of a push over the view, offset by the progress.
class PushOverlayView final : public View {
public:
    QImage before;
    QImage after;
    double direction = 1;  // +1: the new picture comes from the right
    double progress = 0;
    View* hitTest(QPointF) override { return nullptr; }
    void drawRect(QPainter& painter, const QRectF&) override {
        const QRectF b = bounds();
        // Keeps the pictures edge to edge. At width 200, progress 0.25 and direction 1 the shift
        // is 50: the old picture starts at -50 and the new one at 150. Direction -1 mirrors this,
        // with 50 and -150.
        const double shift = b.width() * progress * direction;
        painter.drawImage(b.translated(-shift, 0), before);
        painter.drawImage(b.translated(b.width() * direction - shift, 0), after);
    }
};

// A child object of the animated view: its life bounds the transition's.
class TransitionHolder final : public QObject {
public:
    std::shared_ptr<Animation> animation;
    // Held as QObjects: when the animated view is torn down, its view part
    // (and its overlay's) is gone before this child is, and a QPointer<View>
    // would then cast to a type the object no longer has.
    QPointer<QObject> overlay;
    // Set only when the view itself fades in; with an overlay it stays null and the alpha is left
    // alone.
    QPointer<QObject> fadedView;
    double restoredAlpha = 1;
    ~TransitionHolder() override { end(); }
    // Can run twice, from the completion and again from the destructor; the first call clears the
    // members, so the second finds nothing to do. The animation stops first, so no later frame
    // overwrites the restored alpha.
    void end() {
        if (animation) animation->stop();
        animation.reset();
        if (auto* shown = dynamic_cast<View*>(overlay.data())) {
            // Hidden now, because deleteLater() leaves the overlay in place until the event loop
            // deletes it.
            shown->hide();
            shown->deleteLater();
        }
        overlay.clear();
        if (auto* faded = dynamic_cast<View*>(fadedView.data())) faded->setAlphaValue(restoredAlpha);
        fadedView.clear();
    }
};

// The holders among the view's direct children (found by type: the holder
// has no meta-object of its own, so Qt's typed lookups would take any child).
std::vector<TransitionHolder*> holdersOf(const View& view) {
    // A separate list, so that callers can delete holders while looping; deleting one changes
    // view.children().
    std::vector<TransitionHolder*> holders;
    for (QObject* child : view.children())
        if (auto* holder = dynamic_cast<TransitionHolder*>(child)) holders.push_back(holder);
    return holders;
}

TransitionHolder* holderOf(const View& view, const std::string& key) {
    const QString name = QString::fromStdString(kTransitionPrefix + key);
    for (TransitionHolder* holder : holdersOf(view))
        if (holder->objectName() == name) return holder;
    return nullptr;
}

void startTransition(View& view, const std::string& key, platform::Seconds duration, const QImage& picture, const QColor& colour) {
    // Must come before alphaValue() is read below: the destructor restores the old alpha.
    // Otherwise a fade cut off halfway from 1 would leave 0.5 as the new target. It also precedes
    // the duration check, so a zero duration just ends the running transition.
    if (TransitionHolder* running = holderOf(view, key)) delete running;
    if (!(duration > platform::Seconds::zero()) || !System::hasCurrent()) return;
    auto* holder = new TransitionHolder();
    holder->setParent(&view);
    holder->setObjectName(QString::fromStdString(kTransitionPrefix + key));
    QPointer<TransitionHolder> guard = holder;
    std::function<void(double)> frame;
    // With nothing to lay over it, the view itself fades in up to its present alpha: from 0.8,
    // halfway gives 0.4.
    if (picture.isNull() && !colour.isValid()) {
        holder->fadedView = &view;
        holder->restoredAlpha = view.alphaValue();
        const double target = holder->restoredAlpha;
        QPointer<View> faded = &view;
        frame = [faded, target](double p) {
            if (faded) faded->setAlphaValue(target * p);
        };
    } else {
        auto* overlay = new TransitionOverlayView();
        overlay->picture = picture;
        overlay->colour = colour;
        overlay->setObjectName(QString::fromStdString(kTransitionPrefix + key));
        view.addSubview(overlay);
        overlay->setFrame(view.bounds());
        overlay->raise();
        holder->overlay = overlay;
        QPointer<TransitionOverlayView> shown = overlay;
        frame = [shown](double p) {
            if (!shown) return;
            shown->opacity = 1 - p;
            shown->setNeedsDisplay();
        };
    }
    AnimationSpec spec{.duration = duration, .curve = AnimationCurve::easeInEaseOut};
    // end() drops the holder's reference to the animation whose completion is running. This works
    // because finish() has already moved the function into a local.
    holder->animation = Animation::start(System::current(), spec, std::move(frame), [guard] {
        if (!guard) return;
        guard->end();
        guard->deleteLater();
    });
}

}  // namespace

void addPushTransition(View& view, const std::string& key, platform::Seconds duration, const QImage& before, const QImage& after,
                       PushFrom from) {
    if (TransitionHolder* running = holderOf(view, key)) delete running;
    // A missing picture means no push, but a running transition with this key has been ended by
    // then.
    if (!(duration > platform::Seconds::zero()) || !System::hasCurrent() || before.isNull() || after.isNull()) return;
    auto* holder = new TransitionHolder();
    holder->setParent(&view);
    holder->setObjectName(QString::fromStdString(kTransitionPrefix + key));
    auto* overlay = new PushOverlayView();
    overlay->before = before;
    overlay->after = after;
    overlay->direction = from == PushFrom::right ? 1 : -1;
    view.addSubview(overlay);
    overlay->setFrame(view.bounds());
    overlay->raise();
    holder->overlay = overlay;
    // The callbacks hold guarded pointers, since the view can be destroyed with its overlay and
    // holder before the animation ends.
    QPointer<TransitionHolder> guard = holder;
    QPointer<PushOverlayView> shown = overlay;
    AnimationSpec spec{.duration = duration, .curve = AnimationCurve::easeInEaseOut};
    holder->animation = Animation::start(
        System::current(), spec,
        [shown](double p) {
            if (!shown) return;
            shown->progress = p;
            shown->setNeedsDisplay();
        },
        [guard] {
            if (!guard) return;
            guard->end();
            guard->deleteLater();
        });
}

void addFadeTransition(View& view, const std::string& key, platform::Seconds duration, const QImage& before) {
    // The invalid colour matters when the picture is null: startTransition() then fades the view
    // itself.
    startTransition(view, key, duration, before, QColor());
}

void addFadeTransition(View& view, const std::string& key, platform::Seconds duration, const QColor& before) {
    // An invalid colour would make startTransition() fade the view; transparent keeps it on the
    // overlay path.
    startTransition(view, key, duration, QImage(), before.isValid() ? before : QColor(Qt::transparent));
}

std::vector<std::string> runningTransitions(const View& view) {
    std::vector<std::string> keys;
    const std::string prefix = kTransitionPrefix;
    for (TransitionHolder* holder : holdersOf(view)) {
        // A finished holder stays a child until deleteLater() takes effect; end() has reset its
        // animation, so it is passed over.
        if (!holder->animation || !holder->animation->isRunning()) continue;
        keys.push_back(holder->objectName().toStdString().substr(prefix.size()));
    }
    return keys;
}

void removeAllTransitions(View& view) {
    // Each destructor calls end(), which removes the overlay or restores the alpha; the
    // animation's completion does not run.
    for (TransitionHolder* holder : holdersOf(view)) delete holder;
}

}  // namespace platform::ui
