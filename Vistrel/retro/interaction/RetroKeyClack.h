#pragma once
// The key sounds' choice of volume: the key-clack volume of the display with
// the keyboard focus (the selected display while this application is
// active, else the display the focused window overlaps most, else the one
// under the pointer), zero without Input Monitoring or with secure event
// input on. It starts the keyboard monitor while the volume is above zero
// and stops it otherwise, polling the focus every 0.5 s. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/DisplayTypes.h"

namespace platform {
class System;
class Timer;
}

namespace vistrel {

class KeyboardMonitor;
class RetroClackAudio;

class RetroKeyClack {
public:
    struct Profile {
        std::string key;
        platform::Rect frame;  // global, bottom-left origin
        double volume = 0;     // the display's key-clack volume
        bool operator==(const Profile&) const = default;
    };

    // Over `system`, its keyboard monitor and the main bundle's sound set.
    static std::unique_ptr<RetroKeyClack> makeForBundle(platform::System& system);
    RetroKeyClack(platform::System& system, std::shared_ptr<KeyboardMonitor> monitor,
                  std::shared_ptr<RetroClackAudio> audio);
    ~RetroKeyClack();
    RetroKeyClack(const RetroKeyClack&) = delete;
    RetroKeyClack& operator=(const RetroKeyClack&) = delete;

    // The display apply's hand-over: nothing when both equal the current ones.
    void update(std::vector<Profile> profiles, std::optional<std::string> selected);
    void refresh();
    void stop();

    const std::vector<Profile>& profiles() const { return profiles_; }
    const std::optional<std::string>& selected() const { return selected_; }
    bool listening() const { return listening_; }
    double currentVolume() const { return currentVolume_; }
    bool requested() const { return requested_; }
    bool hasTimer() const { return timer_ != nullptr; }
    KeyboardMonitor& monitor() { return *monitor_; }
    RetroClackAudio& audio() { return *audio_; }
    bool polling = true;

    // Whether this application is active (the interface's state when unset).
    std::function<bool()> applicationActive;
    // Test overrides; unset in normal use.
    std::function<bool()> permissionOverride;
    std::function<void()> requestOverride;
    std::function<void()> startOverride;
    std::function<void()> stopOverride;
    std::function<std::optional<platform::Rect>()> focusOverride;

private:
    bool hasPermission() const;
    std::optional<platform::Rect> focusRect() const;

    platform::System& system_;
    std::shared_ptr<KeyboardMonitor> monitor_;
    std::shared_ptr<RetroClackAudio> audio_;
    std::vector<Profile> profiles_;
    std::optional<std::string> selected_;
    std::shared_ptr<platform::Timer> timer_;
    bool requested_ = false;
    bool listening_ = false;
    double currentVolume_ = 0;
    std::shared_ptr<RetroKeyClack*> self_ = std::make_shared<RetroKeyClack*>(this);
};

}  // namespace vistrel
