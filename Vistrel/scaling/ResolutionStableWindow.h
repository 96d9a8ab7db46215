#pragma once
// The controls window's class: it keeps its own frame while displays change
// (a protected frame held until a media-clock deadline, and a fit onto the
// screen it overlaps most), and stops stray mouse-over effects while the
// window is not under the pointer or an input-blocking overlay covers it.
// While the side-by-side match is shown all protection is off and Escape
// runs `onMatchEscape`. Main thread only.
#include <functional>
#include <optional>

#include "platform/core/Duration.h"
#include "platform/ui/Window.h"

namespace platform {
class Clock;
}

namespace vistrel {

class ResolutionStableWindow : public platform::ui::Window {
public:
    // `clock` gives the media time (host time) of the protection deadline; it outlives the window.
    ResolutionStableWindow(platform::Rect contentRect, std::uint32_t styleMask, const platform::Clock& clock);

    // Mutable: constraining a frame (a const question) drops a protection that ran out.
    mutable std::optional<platform::Rect> protectedFrame;
    platform::HostTime protectionDeadline{};
    bool matchingImages = false;
    std::function<void()> onMatchEscape;
    // Scrolls the content to its top left after a fit changed the frame (the
    // controls window's scroll view sets it).
    std::function<void()> scrollContentToTop;

    platform::Rect constrainFrameRect(platform::Rect frame) const override;
    // Unless matching: onto the screen the window overlaps most, within its visible frame.
    void fitToBestScreen();

protected:
    bool shouldRouteEvent(const platform::ui::Event& event) override;
    bool shouldDeliverTrackingEvent(const platform::ui::Event& event, platform::ui::View* owner,
                                    const platform::ui::TrackingArea& area) override;
    void cancelOperation() override;

private:
    bool protecting() const;
    const platform::Clock& clock_;
};

// The visible frame of the screen with the largest intersection with `frame`
// (the first of equals, so the first screen when none overlaps, unless
// `overlapping`); none without screens.
std::optional<platform::Rect> bestVisibleFrame(const platform::Rect& frame, bool overlapping = false);

}  // namespace vistrel
