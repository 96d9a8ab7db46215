#pragma once
// Keeps other applications' windows in place across a resolution change:
// just before the change every standard window of every other application is
// remembered with its screen's visible area; afterwards each is put back,
// scaled and placed in the same relative position within the new visible
// area. Works through the Accessibility interface and does nothing without
// that permission. Windows the user drags meanwhile are left alone.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/Duration.h"
#include "platform/display/DisplayTypes.h"

namespace platform {
class DispatchQueue;
class System;
}  // namespace platform

namespace vistrel {

// What the keeper needs of the window server, the Accessibility interface and
// the event monitors. Rectangles are global, top-left origin, y down. Every
// member may be called on the keeper's queue except the monitor ones.
struct WindowKeeperPlatform {
    struct ListedWindow {
        std::uint32_t number = 0;
        std::int64_t owner = 0;  // process identifier
        int layer = 0;
        platform::Rect bounds;
    };
    // The Accessibility element of one window: its application and an id.
    struct Element {
        std::int64_t application = 0;
        std::uint64_t id = 0;
        bool operator==(const Element&) const = default;
    };
    // The five attributes of one request; none of a member when absent.
    struct WindowAttributes {
        std::optional<platform::Point> position;
        std::optional<platform::Size> size;
        std::optional<bool> minimized;
        std::optional<std::string> subrole;
        std::optional<bool> fullScreen;
    };
    enum class MouseEvent { leftDown, leftUp, leftDragged };

    std::function<bool()> trusted;
    std::function<std::vector<ListedWindow>()> onScreenWindows;  // front to back, without desktop elements
    std::int64_t ownProcess = 0;
    // The application's "AXWindows" with a messaging timeout; none on failure.
    std::function<std::optional<std::vector<Element>>(std::int64_t application, platform::Seconds timeout)> applicationWindows;
    // One request for the five attributes; none when the request fails.
    std::function<std::optional<WindowAttributes>(const Element&, platform::Seconds timeout)> readAttributes;
    std::function<bool(const Element&, platform::Size)> setSize;
    std::function<bool(const Element&, platform::Point)> setPosition;
    // (display key, visible frame) per usable screen.
    std::function<std::vector<std::pair<std::string, platform::Rect>>()> visibleFrames;
    // Installs global and local monitors of the three mouse events; the
    // returned function removes them. The location is the pointer's in top-left coordinates.
    std::function<std::function<void()>(std::function<void(MouseEvent, platform::Point)>)> monitorMouse;
    std::function<platform::HostTime()> mediaTime;
};

class ResolutionWindowKeeper : public std::enable_shared_from_this<ResolutionWindowKeeper> {
public:
    struct Screen {
        std::string key;
        platform::Rect visible;
    };
    struct Entry {
        WindowKeeperPlatform::Element window;
        std::uint32_t id = 0;
        Screen screen;
        platform::Rect frame;
    };

    static std::shared_ptr<ResolutionWindowKeeper> create(platform::System& system, WindowKeeperPlatform platform);

    // Main thread. The completion runs on the main thread after the capture.
    void rememberWindows(std::function<void()> completion);
    // Main thread. The first pass (final false) schedules the final one 0.25 s
    // later; the completion runs once, after the final pass.
    void restoreWindows(bool final, std::function<void()> completion);
    void trackMouseEvent(WindowKeeperPlatform::MouseEvent event, platform::Point location);
    void stopDragMonitors();

    // Counters of the last capture or restore; main thread.
    std::map<std::string, std::int64_t> lastReport;

    // A standard window's frame: not minimised, subrole "AXStandardWindow",
    // not full screen, finite, wider than 80 and taller than 40.
    static std::optional<platform::Rect> readStandardWindowFrame(const WindowKeeperPlatform& platform,
                                                                 const WindowKeeperPlatform::Element& window);
    static platform::Rect remapWindowFrame(const platform::Rect& frame, const platform::Rect& from,
                                           const platform::Rect& to);
    static bool framesMatch(const platform::Rect& a, const platform::Rect& b);

    // The serial queue "Vistrel.portrait-windows", where the portrait mode
    // moves windows with the two functions above; made on first use and kept
    // as long as the keeper. Main thread.
    std::shared_ptr<platform::DispatchQueue> portraitWindowsQueue();
    // Moves every standard window of other applications whose centre lies in
    // `from` into `to` (inset by 8 points across and 28 down), for at most
    // 1.5 seconds; a window that fails is skipped. Without Accessibility trust
    // nothing moves. Main thread; the completion runs on the main run loop.
    void movePortraitWindows(const platform::Rect& from, const platform::Rect& to, std::function<void()> completion);

private:
    ResolutionWindowKeeper(platform::System& system, WindowKeeperPlatform platform);
    // A pass for the capture of `generation`: the final one stays with the
    // capture its first pass restored, even when a new change has begun since.
    void restorePass(bool final, int generation, std::function<void()> completion);
    void capture(int generation, bool trusted, std::vector<std::pair<std::string, platform::Rect>> frames,
                 std::function<void()> completion);
    void restore(bool final, int generation, std::vector<std::pair<std::string, platform::Rect>> frames,
                 std::function<void()> completion);
    int currentGeneration();
    bool dragged(std::uint32_t window);

    // Where the keeper last put a window and the frame and screen it was
    // remembered with before the first of the changes since. A window still
    // where it was put when the next change begins is remembered by that
    // first frame again, so a round trip brings it back exactly instead of
    // compounding every change's loss (visible areas rarely keep their
    // aspect: the menu bar stays 24 points tall). The record goes when a
    // capture finds the window away from where it was put.
    struct Placement {
        Screen home;
        platform::Rect homeFrame;
        platform::Rect placed;
    };

    platform::System& system_;
    WindowKeeperPlatform platform_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<platform::DispatchQueue> portraitQueue_;
    std::mutex lock_;
    int generation_ = 0;                       // under lock_
    std::set<std::uint32_t> manuallyDragged_;  // under lock_
    std::vector<Entry> entries_;               // queue_ only
    std::map<std::uint32_t, Placement> placements_;  // queue_ only; by window number
    std::optional<std::uint32_t> downWindow_;  // main thread
    std::function<void()> removeMonitors_;     // main thread
};

}  // namespace vistrel
