#pragma once
// A hover lift: an amount between 0 (resting) and 1 (lifted) eased over
// 0.14 s with smoothstep, ticking every 1/60 s on the main run loop, and
// the Reduce Motion setting the interface animations follow. Main thread only.
#include <functional>
#include <memory>

namespace platform {
class Timer;
}

namespace vistrel {

// Whether the system asks for reduced motion (false without an appearance service).
bool reduceMotionEnabled();

class HoverLift {
public:
    HoverLift() = default;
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
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vistrel
