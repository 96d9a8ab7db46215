/*
 * Eases a number towards a target on the main run loop and hands the steps to a callback. animate
 * drops the running timer, then either jumps to the target or schedules a repeating tick, which
 * cancels its own timer once the target is reached.
 */
#include "Vistrel/ui/HoverLift.h"

#include <algorithm>

#include "platform/appearance/SystemAppearance.h"
#include "platform/core/Clock.h"
#include "platform/core/MainThread.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace vistrel {

bool reduceMotionEnabled() {
    if (!platform::System::hasCurrent()) return false;
    auto* appearance = platform::System::current().find<platform::SystemAppearance>();
    return appearance && appearance->reduceMotion();
}

HoverLift::HoverLift(platform::System& system, std::function<bool()> reduceMotion)
    : system_(&system), reduceMotion_(std::move(reduceMotion)) {}

HoverLift::~HoverLift() { stop(); }

void HoverLift::stop() {
    platform::assertMainThread();
    if (timer) timer->cancel();
    timer.reset();
}

void HoverLift::animate(double target, std::function<void(double)> onChange) {
    platform::assertMainThread();
    stop();
    // A function given at construction wins over the system's own setting.
    if (reduceMotion_ ? reduceMotion_() : reduceMotionEnabled()) {
        amount = target;
        if (onChange) onChange(amount);
        return;
    }
    platform::System& system = system_ ? *system_ : platform::System::current();
    const platform::HostTime start = system.clock().hostReading();
    // Starting from the present amount keeps a reversal halfway through from jumping.
    const double from = amount;
    std::weak_ptr<int> alive = alive_;
    timer = system.mainRunLoop().scheduleRepeating(kTick, [this, alive, &system, start, from, target, onChange] {
        if (alive.expired()) return;
        const double t = std::min((system.clock().hostReading() - start) / kDuration, 1.0);
        // Progress comes from elapsed time, so late ticks do not lengthen the animation. From 0 to
        // 1 at 0.035 s, t is 0.25 and the amount 0.0625 * 2.5 = 0.156.
        amount = from + (target - from) * t * t * (3 - 2 * t);
        if (onChange) onChange(amount);
        if (t >= 1) stop();
    });
}

}  // namespace vistrel
