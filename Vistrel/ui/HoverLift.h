#pragma once
// A hover lift: an amount between 0 (resting) and 1 (lifted) eased over
// 0.14 s with smoothstep, ticking every 1/60 s on the main run loop, and
// the Reduce Motion setting the interface animations follow. Main thread only.
#include <functional>
#include <memory>

#include "platform/core/Duration.h"

namespace platform {
class System;
class Timer;
}

namespace vistrel {

// Whether the system asks for reduced motion (false without an appearance service).
bool reduceMotionEnabled();

class HoverLift {
public:
    static constexpr platform::Seconds kDuration{0.14};
    static constexpr platform::Seconds kTick{1.0 / 60};

    // Over the current System, asking the system's Reduce Motion setting.
    HoverLift() = default;
    // Over `system`; `reduceMotion` is asked when an animation would start.
    HoverLift(platform::System& system, std::function<bool()> reduceMotion);
    ~HoverLift();
    HoverLift(const HoverLift&) = delete;
    HoverLift& operator=(const HoverLift&) = delete;

    double amount = 0;
    std::shared_ptr<platform::Timer> timer;

    // Eases `amount` to `target`, reporting every step; under Reduce Motion
    // the amount jumps and `onChange` runs once. A running animation is dropped.
    void animate(double target, std::function<void(double amount)> onChange);
    void stop();

private:
    platform::System* system_ = nullptr;
    std::function<bool()> reduceMotion_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vistrel
