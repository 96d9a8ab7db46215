#pragma once
// Interface animations on the main run loop: a progress that runs from 0 to
// 1 over a duration on a pacing curve, one step every 1/60 s (the manual test
// loop's virtual clock steps it), optionally reversing and repeating; and the
// fade transitions of views built on it. Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>

#include "platform/core/Duration.h"
#include "platform/windows/Layer.h"

namespace platform {
class System;
class Timer;
}  // namespace platform

namespace platform::ui {

class View;

struct AnimationSpec {
    platform::Seconds duration{0.25};  // one pass (forward only)
    AnimationCurve curve = AnimationCurve::easeInEaseOut;
    bool autoreverses = false;  // every pass runs forward, then back
    bool repeatsForever = false;
};

// Owned by whoever may stop it; dropping the last reference stops it.
// `onFrame` gets the paced progress (0 ... 1) now and on every step; when a
// finite animation ends `onFrame(final)` runs, then `completion`, once. A
// stopped animation runs neither again.
class Animation {
public:
    static constexpr platform::Seconds kTick{1.0 / 60};

    static std::shared_ptr<Animation> start(System& system, AnimationSpec spec, std::function<void(double)> onFrame,
                                            std::function<void()> completion = {});
    ~Animation();
    Animation(const Animation&) = delete;
    Animation& operator=(const Animation&) = delete;

    void stop();
    // Jumps to the end: the final frame, then the completion (a repeating one just stops).
    void finish();
    bool isRunning() const { return running_; }
    double progress() const { return progress_; }
    const AnimationSpec& spec() const { return spec_; }

private:
    Animation() = default;
    void step();
    double pacedAt(platform::Seconds elapsed) const;

    System* system_ = nullptr;
    AnimationSpec spec_;
    platform::HostTime startTime_{};
    double progress_ = 0;
    bool running_ = false;
    std::function<void(double)> onFrame_;
    std::function<void()> completion_;
    std::shared_ptr<Timer> timer_;
};

// The colour between `from` (progress 0) and `to` (progress 1), alpha included.
QColor interpolateColour(const QColor& from, const QColor& to, double progress);

// A fade transition of `view` over `duration` under `key`: the
// picture `before` (what the view showed before a change) is laid over the
// view and fades out; without a picture the view itself fades in from alpha
// 0 to the alpha it has. A transition running under the same key on the view
// ends first. Nothing happens for a duration of 0 or less.
void addFadeTransition(View& view, const std::string& key, platform::Seconds duration, const QImage& before = {});
// The same, from a flat picture of one colour (the view's old background).
void addFadeTransition(View& view, const std::string& key, platform::Seconds duration, const QColor& before);
// A push transition of `view` under `key`: the picture `before` slides out
// while `after` (the view's new content) slides in, both from the side
// `from` names; a picture over the view takes no clicks while it runs.
enum class PushFrom { right, left };
void addPushTransition(View& view, const std::string& key, platform::Seconds duration, const QImage& before, const QImage& after,
                       PushFrom from);
// The keys of the transitions that run on the view.
std::vector<std::string> runningTransitions(const View& view);
// Ends every transition of the view at once.
void removeAllTransitions(View& view);

}  // namespace platform::ui
