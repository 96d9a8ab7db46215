#pragma once
// A 0 ... 1 lift of a hovered item, animated over 0.14 s with smoothstep
// easing by a 1/60 s timer on the main run loop; with Reduce Motion it jumps
// to its end. Destroying the lift stops its timer. Main thread only.
#include <functional>
#include <memory>

namespace platform {
class System;
class Timer;
}

namespace vistrel {

class HoverLift {
public:
    static constexpr double kDuration = 0.14;
    static constexpr double kTick = 1.0 / 60;

    // `reduceMotion` is asked when an animation would start.
    HoverLift(platform::System& system, std::function<bool()> reduceMotion);
    ~HoverLift();
    HoverLift(const HoverLift&) = delete;
    HoverLift& operator=(const HoverLift&) = delete;

    double amount = 0;  // 0 resting, 1 fully lifted

    // Animates to `target` (1 hovered, 0 not); `onChange` gets every step's amount.
    void animate(double target, std::function<void(double)> onChange);

private:
    platform::System& system_;
    std::function<bool()> reduceMotion_;
    std::shared_ptr<platform::Timer> timer_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace vistrel
