#pragma once
// The input side of the retro pointer on framed displays: an active mouse
// event tap that keeps the visible point (where the pointer is seen on the
// bent glass), lets the pointer leave the glass onto the frame's right-hand
// panel (the rail) and back, moving the real pointer so the picture and the
// pointer agree, runs the frame's power button and dials there, consumes
// clicks on the frame, drops movement made before its own pointer moves, and
// reports when the pointer leaves every framed display and when the tap
// fails. Global coordinates are the screens' (bottom-left origin, y up);
// "event coordinates" have the main screen's top-left origin, y down.
//
// Main thread only: the tap's source is on the main run loop, so its
// callback runs with the retro pointer's ticks. The closures are the owner's;
// the tap's callback holds the input weakly.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/colour/RetroSettings.h"
#include "platform/core/Duration.h"
#include "platform/display/DisplayTypes.h"
#include "platform/events/EventMonitors.h"

namespace platform {
class EventTap;
class System;
}

namespace vistrel {

enum class RetroFrameDial { volume, brightness, contrast, colour };

struct RetroFrameDialPlacement {
    RetroFrameDial kind = RetroFrameDial::volume;
    platform::Rect rect;  // the dial's hit rectangle, global coordinates
};

// The power button of a frame of that filter.
platform::Rect retroBezelKnobRect(RetroFilter filter, const platform::Rect& frame);
// The dials of a frame, top to bottom: volume, brightness and contrast on
// television frames (monochromeTV, vhs); none on the others.
std::vector<RetroFrameDialPlacement> retroFrameDialPlacements(RetroFilter filter, const platform::Rect& frame);

class RetroFrameInput {
public:
    struct Target {
        std::string key;
        platform::Rect frame;
        double curvature = 0;
        RetroFilter filter = RetroFilter::off;  // the filter whose frame artwork shows
        bool operator==(const Target&) const = default;
    };
    struct DialDrag {
        Target target;
        RetroFrameDial kind;
        double start;
        double y;
    };

    explicit RetroFrameInput(platform::System& system);
    ~RetroFrameInput();  // stops, restoring the pointer
    RetroFrameInput(const RetroFrameInput&) = delete;
    RetroFrameInput& operator=(const RetroFrameInput&) = delete;

    // The controller's every tick that shows the retro pointer: the framed
    // targets and the drawing point. Creates the tap when needed (with
    // Accessibility trust); an empty list stops the input.
    void update(std::vector<Target> targets, platform::Point at);
    // Removes the tap; with `restorePointer` the real pointer goes to the
    // visible point first. Clears every state.
    void stop(bool restorePointer);
    // Moves the real pointer (event coordinates); a failure is logged once
    // per input as "framed pointer handoff failed move=<code>".
    bool movePointer(platform::Point eventPoint);
    // The tap's callback: the event to pass on (maybe moved), none to drop it.
    std::optional<platform::InputEvent> handle(platform::EventType type, const platform::InputEvent& event);

    // The tap exists (or the availability override says so).
    bool isRunning() const;
    const std::optional<platform::Point>& visiblePoint() const { return visiblePoint_; }
    const std::optional<std::string>& railKey() const { return railKey_; }
    const std::vector<Target>& targets() const { return targets_; }
    const std::optional<DialDrag>& dragDial() const { return dragDial_; }
    bool suppressClick() const { return suppressClick_; }

    std::function<std::optional<double>(const std::string& key, RetroFrameDial dial)> value;
    std::function<void(const std::string& key, RetroFrameDial dial, double value)> change;
    std::function<void()> onFailure;
    std::function<void(platform::Point)> onExit;
    std::function<void(const std::string& key)> powerOff;
    // Test overrides: the uptime in nanoseconds, whether the tap runs, the pointer move.
    std::function<std::uint64_t()> clockOverride;
    std::optional<bool> availabilityOverride;
    std::function<bool(platform::Point eventPoint)> moveOverride;

private:
    std::uint64_t nowNanoseconds() const;
    const Target* target(const std::string& key) const;
    std::optional<platform::InputEvent> exit(platform::Point at, const platform::InputEvent& event);
    std::optional<platform::InputEvent> failed(const platform::InputEvent& event);

    platform::System& system_;
    std::vector<Target> targets_;
    std::shared_ptr<platform::EventTap> tap_;
    double mainTop_ = 0;
    std::optional<std::string> railKey_;
    std::uint64_t handoffTime_ = 0;
    bool warpFailureLogged_ = false;
    std::optional<platform::Point> visiblePoint_;
    std::optional<DialDrag> dragDial_;
    bool suppressClick_ = false;
    std::optional<platform::Uptime> lastDialUpdate_;  // none: no update yet
    std::optional<std::string> powerPressed_;
    std::shared_ptr<RetroFrameInput*> self_ = std::make_shared<RetroFrameInput*>(this);
};

}  // namespace vistrel
