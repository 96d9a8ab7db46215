/*
 * Keeps one window per key in windows_ and the clock reading at which its fade ends in deadlines_.
 * show() replaces the key's entry, starts the alpha animation and a timer, and gives both the same
 * finisher, which leads to finish(). closeAll() ends the fades early; finishers that arrive
 * afterwards find no matching window and do nothing.
 */
#include "Vistrel/capture/CaptureRecoveryFade.h"

#include <algorithm>

#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "platform/core/Clock.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace vistrel {

CaptureRecoveryFade::CaptureRecoveryFade(platform::System& system) : system_(system) {}

void CaptureRecoveryFade::show(std::shared_ptr<ClickThroughCaptureWindow> window, const std::string& key) {
    platform::assertMainThread(system_.mainRunLoop());
    // The old window leaves the map before close() runs, so a finisher set off by closing it finds
    // no match. This comes before the null check, so a null window simply clears the key.
    if (auto held = windows_.find(key); held != windows_.end()) {
        auto old = std::move(held->second);
        windows_.erase(held);
        old->close();
    }
    deadlines_.erase(key);
    if (!window) return;
    windows_[key] = window;
    deadlines_[key] = system_.clock().hostReading() + kFadeSeconds;
    window->setLevel(kWindowLevel);
    // Both finishers hold the fade and the window weakly; whichever runs first
    // closes the window, and neither touches a newer window held under the key.
    std::weak_ptr<CaptureRecoveryFade> weakSelf = weak_from_this();
    std::weak_ptr<ClickThroughCaptureWindow> weakWindow = window;
    auto finisher = [weakSelf, weakWindow, key] {
        if (auto self = weakSelf.lock()) self->finish(key, weakWindow);
    };
    window->animateAlpha(0, kFadeSeconds, platform::AnimationCurve::easeInEaseOut, finisher);
    // The timer leaves the 3.0 s animation 0.2 s of slack and closes the window even if the
    // animation never reports back.
    system_.mainRunLoop().scheduleOnce(kFinishAfter, finisher);
}

void CaptureRecoveryFade::finish(const std::string& key, const std::weak_ptr<ClickThroughCaptureWindow>& weakWindow) {
    auto window = weakWindow.lock();
    auto held = windows_.find(key);
    if (!window || held == windows_.end() || held->second != window) return;
    windows_.erase(held);
    window->close();
    deadlines_.erase(key);
}

platform::Seconds CaptureRecoveryFade::remainingTime(const std::string& key) const {
    platform::assertMainThread(system_.mainRunLoop());
    auto deadline = deadlines_.find(key);
    if (deadline == deadlines_.end()) return platform::Seconds::zero();
    // Clamped because the deadline can pass while the window is still held: 0.1 s late gives 0,
    // not -0.1.
    return std::max(deadline->second - system_.clock().hostReading(), platform::Seconds::zero());
}

void CaptureRecoveryFade::closeAll() {
    platform::assertMainThread(system_.mainRunLoop());
    // The keys are copied first because the loop below erases from the map.
    std::vector<std::string> keys;
    for (const auto& [key, window] : windows_) keys.push_back(key);
    for (const auto& key : keys) {
        auto window = std::move(windows_[key]);
        windows_.erase(key);
        if (window) window->close();
        deadlines_.erase(key);
    }
}

std::shared_ptr<ClickThroughCaptureWindow> CaptureRecoveryFade::window(const std::string& key) const {
    platform::assertMainThread(system_.mainRunLoop());
    auto held = windows_.find(key);
    return held == windows_.end() ? nullptr : held->second;
}

}  // namespace vistrel
