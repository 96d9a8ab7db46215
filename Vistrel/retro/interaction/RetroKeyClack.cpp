/*
 * Decides how loud the key sounds are and whether the keyboard is listened to at all. The display
 * apply hands its profiles to update, which sets up a repeating timer; the timer and update both
 * end in refresh, which picks one volume, passes it to the audio when it changed, and starts or
 * stops the monitor. Key events go from the monitor straight to the audio without passing through
 * this class. All of it shares the profile list and the listening flag, which stop resets.
 */
#include "Vistrel/retro/interaction/RetroKeyClack.h"

#include <algorithm>

#include "Vistrel/retro/interaction/KeyboardMonitor.h"
#include "Vistrel/retro/interaction/RetroClackAudio.h"
#include "platform/accessibility/AccessibilityWindows.h"
#include "platform/apps/RunningApplications.h"
#include "platform/core/Bundle.h"
#include "platform/core/Files.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/cursor/CursorServices.h"
#include "platform/display/Screens.h"
#include "platform/events/EventTaps.h"
#include "platform/permissions/Permissions.h"
#include "platform/ui/Application.h"

namespace vistrel {

namespace keyclack {

double overlapArea(const platform::Rect& a, const platform::Rect& b) {
    const double w = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
    const double h = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
    return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace keyclack

std::unique_ptr<RetroKeyClack> RetroKeyClack::makeForBundle(platform::System& system) {
    const std::string folder = platform::files::join(platform::Bundle::main().resourcesPath(), kKeyClackSoundSetFolder);
    return std::make_unique<RetroKeyClack>(system, KeyboardMonitor::make(system),
                                           std::make_shared<RetroClackAudio>(system, folder));
}

RetroKeyClack::RetroKeyClack(platform::System& system, std::shared_ptr<KeyboardMonitor> monitor,
                             std::shared_ptr<RetroClackAudio> audio)
    : system_(system), monitor_(std::move(monitor)), audio_(std::move(audio)) {
    // The handler lives in the monitor, which others may share and keep longer than this object,
    // so it holds the audio weakly and drops events once the audio is gone. The member is read
    // here because the parameter of the same kind has been moved from.
    std::weak_ptr<RetroClackAudio> weakAudio = audio_;
    monitor_->eventHandler = [weakAudio](const KeySoundKeyEvent& event) {
        if (auto a = weakAudio.lock()) a->play(event);
    };
}

RetroKeyClack::~RetroKeyClack() { stop(); }

bool RetroKeyClack::hasPermission() const {
    if (permissionOverride) return permissionOverride();
    auto* permissions = system_.find<platform::Permissions>();
    return permissions && permissions->preflightListenEventAccess();
}

void RetroKeyClack::update(std::vector<Profile> profiles, std::optional<std::string> selected) {
    platform::assertMainThread(system_.mainRunLoop());
    if (profiles == profiles_ && selected == selected_) return;
    profiles_ = std::move(profiles);
    selected_ = std::move(selected);
    // None_of is true for an empty list too, so handing over no displays stops everything just as
    // all volumes at zero do.
    if (std::none_of(profiles_.begin(), profiles_.end(), [](const Profile& p) { return p.volume > 0; })) {
        stop();
        return;
    }
    if (polling && !timer_) {
        // The timer's callback holds self_ weakly. Once this object is destroyed the lock fails,
        // so a late tick never reaches a dangling pointer.
        std::weak_ptr<RetroKeyClack*> weak = self_;
        timer_ = system_.mainRunLoop().scheduleRepeating(platform::Seconds(0.5), [weak] {
            if (auto self = weak.lock()) (*self)->refresh();
        });
    }
    // The request is made at most once in this object's life. A permission granted later needs no
    // new hand-over, since refresh checks it again on each pass.
    if (!hasPermission() && !requested_) {
        requested_ = true;
        if (requestOverride) requestOverride();
        else if (auto* permissions = system_.find<platform::Permissions>()) (void)permissions->requestListenEventAccess();
    }
    refresh();
}

std::optional<platform::Rect> RetroKeyClack::focusRect() const {
    if (focusOverride) return focusOverride();
    auto* apps = system_.find<platform::RunningApplications>();
    auto* ax = system_.find<platform::AccessibilityWindows>();
    if (!apps || !ax) return std::nullopt;
    const auto front = apps->frontmostApplication();
    if (!front) return std::nullopt;
    constexpr platform::Seconds kTimeout{0.025};
    const auto window = ax->focusedWindow(front->processIdentifier, kTimeout);
    if (!window.ok()) return std::nullopt;
    const auto attributes = ax->windowAttributes(window.value, kTimeout);
    if (!attributes.ok() || !attributes.value.position || !attributes.value.size) return std::nullopt;
    double top = 0;
    if (auto* screens = system_.find<platform::Screens>()) {
        const auto list = screens->screens();
        if (!list.empty()) top = list.front().frame.maxY();
    }
    const platform::Point p = *attributes.value.position;
    const platform::Size s = *attributes.value.size;
    // Turns a rectangle measured down from the top of the first screen into the bottom-left origin
    // of the profiles' frames. With top 1080, a window at y 100 and 400 high gets y 1080 - 100 -
    // 400 = 580.
    return platform::Rect(p.x, top - p.y - s.height, s.width, s.height);
}

void RetroKeyClack::refresh() {
    platform::assertMainThread(system_.mainRunLoop());
    if (std::none_of(profiles_.begin(), profiles_.end(), [](const Profile& p) { return p.volume > 0; })) {
        stop();
        return;
    }
    const bool permission = hasPermission();
    const bool active = applicationActive ? applicationActive() : platform::ui::Application::shared().isActive();
    const std::optional<std::string> selected = active ? selected_ : std::nullopt;
    double volume = 0;
    auto* taps = system_.find<platform::EventTaps>();
    const bool secure = taps && taps->isSecureEventInputEnabled();
    if (permission && !secure) {
        bool decided = false;
        // A matching selection settles the volume even when it is zero, so a muted selected
        // display stays silent instead of falling through to the focus or the pointer. A key that
        // matches no profile does fall through.
        if (selected)
            for (const Profile& p : profiles_)
                if (p.key == *selected) {
                    volume = p.volume;
                    decided = true;
                    break;
                }
        if (!decided) {
            if (const auto focus = focusRect()) {
                // Starting from an area of 0 with a strict comparison means a display that doesn't
                // touch the window can't win, and on equal overlap the earlier profile is kept.
                const Profile* best = nullptr;
                double bestArea = 0;
                for (const Profile& p : profiles_) {
                    const double area = keyclack::overlapArea(p.frame, *focus);
                    if (area > bestArea) {
                        best = &p;
                        bestArea = area;
                    }
                }
                if (best) {
                    volume = best->volume;
                    decided = true;
                }
            }
        }
        if (!decided) {
            auto* cursors = system_.find<platform::CursorServices>();
            const platform::Point pointer = cursors ? cursors->pointerLocation() : platform::Point{};
            for (const Profile& p : profiles_)
                if (p.frame.contains(pointer)) {
                    volume = p.volume;
                    break;
                }
        }
    }
    if (volume != currentVolume_) {
        currentVolume_ = volume;
        audio_->setVolume(volume);
    }
    // The audio already has its new volume at this point, so keys heard after a launch play at the
    // right level. Launch is for the change from silence to sound; later passes call start
    // instead.
    if (volume > 0) {
        if (listening_) {
            if (!startOverride) monitor_->start();
        } else {
            listening_ = true;
            if (startOverride) startOverride();
            else monitor_->launch();
        }
    } else if (listening_) {
        listening_ = false;
        if (stopOverride) stopOverride();
        else monitor_->stop();
    }
}

void RetroKeyClack::stop() {
    platform::assertMainThread(system_.mainRunLoop());
    // Clearing the profiles also makes the early return in update miss next time, so handing over
    // the same audible profiles again restarts the timer and the listening.
    profiles_.clear();
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    currentVolume_ = 0;
    audio_->setVolume(0);
    if (listening_) {
        listening_ = false;
        if (stopOverride) stopOverride();
        else monitor_->stop();
    }
}

}  // namespace vistrel
