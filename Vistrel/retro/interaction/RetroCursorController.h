#pragma once
// The retro pointer: on displays that bend the desktop through simulated
// curved glass it hides the system pointer and draws a pointer image where
// the desktop point under the real pointer is seen on the glass, and gives
// the system pointer back, without a visible gap, whenever the pointer
// leaves those displays or something else needs it (a key press, another
// application coming forward, the login window, the eyedropper).
//
// Each tick (at most 120 a second, from a 1/60 s timer and the mouse and key
// monitors) chooses the display, the image, the place and the opacity. While
// the system pointer is hidden a lease is recorded with the recovery monitor
// (recordLease), so a crash cannot leave the user without a pointer.
//
// Main thread only. The timer, monitors, observer and the frame input's
// handlers hold the controller weakly.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/colour/RetroSettings.h"
#include "Vistrel/retro/RetroCursorArt.h"
#include "Vistrel/retro/RetroCursorLease.h"
#include "Vistrel/retro/interaction/RetroFrameInput.h"
#include "platform/core/Duration.h"
#include "platform/core/Notifications.h"
#include "platform/events/EventMonitors.h"

namespace platform {
class System;
class Timer;
}

namespace vistrel {

class RetroVolume;

class RetroCursorLayer;

// The pointer's idle fading on television displays.
struct TelevisionCursorIdle {
    std::optional<platform::Point> lastPoint;
    std::optional<std::string> lastTarget;  // display key followed by the filter's raw value
    platform::Uptime lastMovement{};
    bool operator==(const TelevisionCursorIdle&) const = default;
};

class RetroCursorController {
public:
    // One display that shows a retro pointer.
    struct Target {
        platform::Rect frame;  // global, bottom-left origin
        RetroCursorStyle style;
        bool useRetroArtwork = false;  // recognised cursors as pixel art
        bool framed = false;           // the picture fills only the glass rectangle of its frame
        double curvature = 0;
        std::string key;
        RetroFilter filter = RetroFilter::off;
        std::optional<RetroFilter> frameStyle;  // none: filter
        std::function<bool()> isEnabled;        // false: treated as absent
    };
    struct CatalogueEntry {
        std::int64_t index = 0;
        platform::CursorImage cursor;
        RetroCursorBitmap bitmap;
    };

    // The mouse and key monitors' mask: moved, the three drags, key down.
    static constexpr platform::EventMask kMonitorMask = 0x80004e0;

    // `volume`: the output volume the frame's dial shows, read again as
    // frames with input are shown (none: not read); it outlives the controller.
    explicit RetroCursorController(platform::System& system, RetroVolume* volume = nullptr);
    ~RetroCursorController();  // stops
    RetroCursorController(const RetroCursorController&) = delete;
    RetroCursorController& operator=(const RetroCursorController&) = delete;

    // The live features' start: replaces the targets. None stops the
    // controller; with targets and permission the timer, the activation
    // observer and the monitors are installed once (while observeEvents),
    // then a forced tick runs.
    void setTargets(std::vector<Target> targets);
    void tick(bool force);
    void handleMonitoredEvent(const platform::InputEvent& event);
    void hideReplacement(bool restorePointer);
    void handleExit(platform::Point point);
    // Another application became active.
    void handleActivation();
    void stop();

    void setPowerOff(std::function<void(const std::string&)> powerOff);
    void setDialValue(std::function<std::optional<double>(const std::string&, RetroFrameDial)> value);
    void setDialChange(std::function<void(const std::string&, RetroFrameDial, double)> change);

    // Records or clears the lease; true when recorded. Default: true.
    std::function<bool(const std::optional<RetroCursorLease>&)> recordLease;
    bool observeEvents = true;
    std::function<std::optional<platform::CursorImage>()> currentCursor;
    std::function<platform::Point()> point;
    // Whether the eyedropper runs over the displays (none: never).
    std::function<bool()> eyedropperActive;

    // Test overrides; unset in normal use.
    std::function<platform::Uptime()> clockOverride;
    std::function<void(double)> opacityObserver;
    std::function<bool()> permissionForTest;
    std::function<bool(const platform::CursorImage&, platform::Point, double)> presentForTest;
    std::function<void()> hideForTest;

    const std::vector<Target>& targets() const { return targets_; }
    RetroFrameInput& input() { return *input_; }
    RetroCursorLayer* layer() { return layer_.get(); }
    const TelevisionCursorIdle& idle() const { return idle_; }
    bool leased() const { return leased_; }
    bool nativeRecoveryPending() const { return nativeRecoveryPending_; }
    bool suppressedUntilMovement() const { return suppressedUntilMovement_; }
    const std::optional<std::string>& displayedKey() const { return displayedKey_; }
    int replacements() const { return replacements_; }
    std::size_t cacheSize() const { return cache_.size(); }
    bool hasTimer() const { return timer_ != nullptr; }
    bool hasMonitors() const { return globalMonitor_ != 0 || localMonitor_ != 0; }
    const std::vector<CatalogueEntry>& catalogue() const { return catalogue_; }
    platform::Uptime routingFailedUntil() const { return routingFailedUntil_; }

private:
    platform::Uptime now() const;
    bool permitted() const;
    const Target* targetAt(platform::Point p) const;
    void releaseLease();
    void runHideHook();
    std::optional<std::string> frontmostBundleIdentifier() const;

    platform::System& system_;
    RetroVolume* volume_ = nullptr;
    std::vector<Target> targets_;
    std::unique_ptr<RetroFrameInput> input_;
    std::function<void(const std::string&)> powerOff_;
    std::shared_ptr<platform::Timer> timer_;
    std::uint64_t globalMonitor_ = 0;
    std::uint64_t localMonitor_ = 0;
    platform::ObserverToken activationObserver_;
    bool nativeRecoveryPending_ = false;
    std::optional<platform::Point> previousHardwarePoint_;
    std::unique_ptr<RetroCursorLayer> layer_;
    TelevisionCursorIdle idle_;
    platform::Uptime lastTick_{platform::Seconds(-1e300)};  // the distant past
    platform::Uptime routingFailedUntil_{};
    std::vector<CatalogueEntry> catalogue_;
    bool leased_ = false;
    bool suppressedUntilMovement_ = false;
    platform::Point suppressionPoint_;
    std::map<std::string, platform::CursorImage> cache_;
    std::optional<std::string> displayedKey_;
    std::optional<platform::CursorImage> lastObserved_;
    int replacements_ = 0;
    std::shared_ptr<RetroCursorController*> self_ = std::make_shared<RetroCursorController*>(this);
};

}  // namespace vistrel
