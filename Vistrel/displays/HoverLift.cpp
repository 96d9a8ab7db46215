/*
 * Eases a value towards a target on a repeating main run loop timer, reporting each step; a new
 * call replaces the running animation and starts from the value reached so far.
 */
#include "Vistrel/displays/HoverLift.h"

#include <algorithm>

#include "platform/core/Clock.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace vistrel {

HoverLift::HoverLift(platform::System& system, std::function<bool()> reduceMotion)
    : system_(system), reduceMotion_(std::move(reduceMotion)) {}

HoverLift::~HoverLift() {
    if (timer_) timer_->cancel();
}

void HoverLift::animate(double target, std::function<void(double)> onChange) {
    if (timer_) timer_->cancel();
    timer_.reset();
    // Reduced motion jumps to the target with a single report and no timer.
    if (reduceMotion_ && reduceMotion_()) {
        amount = target;
        if (onChange) onChange(amount);
        return;
    }
    const double start = system_.clock().hostTime();
    const double from = amount;
    std::weak_ptr<int> alive = lifetime_;
    // Lets the callback cancel its own timer once the object is gone and timer_ can't be read; a
    // strong pointer here would make timer and callback keep each other alive.
    auto timer = std::make_shared<std::weak_ptr<platform::Timer>>();
    timer_ = system_.mainRunLoop().scheduleRepeating(kTick, [this, alive, timer, start, from, target, onChange] {
        if (alive.expired()) {
            if (auto t = timer->lock()) t->cancel();
            return;
        }
        const double t = std::min((system_.clock().hostTime() - start) / kDuration, 1.0);
        // Smoothstep, slow at both ends: a quarter of the time covers 0.0625 * 2.5, about 16% of
        // the way.
        amount = from + (target - from) * t * t * (3 - 2 * t);
        if (onChange) onChange(amount);
        if (t >= 1) {
            if (timer_) timer_->cancel();
            timer_.reset();
        }
    });
    *timer = timer_;
}

}  // namespace vistrel
