#pragma once
// The window server's windows: every window a process puts on the displays
// (screen surfaces, and the interface windows entered for them), the window
// list that every process reads, and the topmost window at a point.
//
// Geometry is in global points with the origin at the top-left corner of the
// main display and y growing downwards, as the display bounds and the window
// list's bounds are.
//
// Threads: a ServerWindow and its layers belong to the main thread. The
// window list and the point query may be asked from any thread (the Dock and
// Mission Control detector reads it on a queue of its own).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/display/DisplayTypes.h"
#include "platform/windows/Layer.h"

namespace platform {

using WindowNumber = std::uint32_t;

// Posted on the System's NotificationCenter (main thread) after a window's
// origin or size changed, by its owner or by the window server; the object is
// the window number in decimal.
inline constexpr const char* kWindowDidMoveNotification = "NSWindowDidMoveNotification";
inline constexpr const char* kWindowDidResizeNotification = "NSWindowDidResizeNotification";

// Window levels.
namespace window_level {
inline constexpr int desktop = -2147483623;      // desktop pictures (a desktop element)
inline constexpr int desktopIcon = -2147483603;  // desktop icons (a desktop element)
inline constexpr int normal = 0;
inline constexpr int floating = 3;
inline constexpr int missionControl = 18;        // the Dock's overview windows
inline constexpr int dock = 20;
inline constexpr int popUpMenu = 101;
inline constexpr int screenSaver = 1000;
}  // namespace window_level

// Collection behaviour bits.
namespace window_collection {
inline constexpr std::uint32_t canJoinAllSpaces = 1u << 0;
inline constexpr std::uint32_t moveToActiveSpace = 1u << 1;
inline constexpr std::uint32_t stationary = 1u << 4;
inline constexpr std::uint32_t ignoresCycle = 1u << 6;
inline constexpr std::uint32_t fullScreenAuxiliary = 1u << 8;
inline constexpr std::uint32_t canJoinAllApplications = 1u << 18;
}  // namespace window_collection

// Whether captures may read the window: `none` keeps it out of every
// capture (screenshots of what a person sees still show it).
enum class WindowSharingType : int { none = 0, readOnly = 1, readWrite = 2 };

// Options of the window list; combine with |.
namespace window_list {
inline constexpr std::uint32_t all = 0;
inline constexpr std::uint32_t onScreenOnly = 1u << 0;
inline constexpr std::uint32_t onScreenAboveWindow = 1u << 1;
inline constexpr std::uint32_t onScreenBelowWindow = 1u << 2;
inline constexpr std::uint32_t includingWindow = 1u << 3;
inline constexpr std::uint32_t excludeDesktopElements = 1u << 4;
}  // namespace window_list

// One window of the window list. Members the window server may leave out
// are optional: a reader treats a missing alpha as visible and a missing
// on-screen flag as on screen.
struct WindowDescription {
    WindowNumber number = 0;
    std::int64_t ownerPID = 0;
    std::string ownerName;
    int layer = 0;
    std::optional<double> alpha;
    std::optional<Rect> bounds;
    std::optional<bool> onScreen;
    std::string name;  // the title; empty for most windows
    WindowSharingType sharingState = WindowSharingType::readOnly;
};

struct WindowAttributes {
    Rect frame;
    int level = window_level::normal;
    double alpha = 1;
    bool ignoresMouseEvents = false;
    std::optional<LayerColour> backgroundColor;  // under the content; none: transparent
    std::uint32_t collectionBehavior = 0;
    WindowSharingType sharingType = WindowSharingType::readOnly;
    // The program's click-through windows (overlays and what is built on
    // them); `vistrel-sim screenshot --capture` leaves them out.
    bool clickThrough = false;
    std::string title;
    // An interface window (the interface kit's widgets) entered so the window
    // list, the point query and screenshots see it.
    bool interfaceWindow = false;
};

// A touch on a window, as a gesture recogniser reports it: a tap reports once
// (ended); a one-finger or two-finger pan begins, changes and ends.
enum class TouchGestureKind { tap, pan, twoFingerPan };
enum class TouchPhase { began, changed, ended, cancelled };
struct TouchGesture {
    TouchGestureKind kind = TouchGestureKind::tap;
    TouchPhase phase = TouchPhase::ended;
    Point location;     // window points from its top-left corner
    Point translation;  // pans: the movement since the gesture began
};

// One control of a window as a person finds it there: what it is, its
// visible label (or the accessibility label of an icon control), where it is
// drawn, whether it takes clicks, and its current value when it has one.
struct WindowControl {
    // "button", "checkbox", "radio", "tab", "slider", "popup", "textfield",
    // "menuitem", "text", or an accessibility role of the window's own.
    std::string role;
    std::string title;
    Rect frame;  // window points from its top-left corner (y down)
    bool enabled = true;
    // A slider's number, a checkbox's or menu item's state, a text field's
    // text, a pop-up button's selected item.
    std::optional<std::variant<bool, double, std::string>> value;
    bool operator==(const WindowControl&) const = default;
};

// A person's input that the window server hands to one of this process's
// windows (the topmost window that takes mouse events under the pointer; the
// window that got the mouse-down for the drags and the mouse-up), or to the
// application (keys go to its key window; a mouse-down elsewhere ends its
// menus).
enum class WindowInputKind {
    mouseDown,
    mouseUp,
    mouseMoved,    // no button held
    mouseDragged,  // a button held since its mouse-down in this window
    scrollWheel,
    entered,       // the pointer came over the window
    exited,        // the pointer left it (to another window, or the window stopped taking it)
    keyDown,
    keyUp,
    flagsChanged,
    mouseDownOutside,  // application input: a mouse-down on no window of this process
};
enum class WindowInputButton { left, right, other };
struct WindowInput {
    WindowInputKind kind = WindowInputKind::mouseMoved;
    WindowInputButton button = WindowInputButton::left;
    Point location;        // window points from its top-left corner (none for keys)
    Point screenLocation;  // global points, top-left origin of the main display, y down
    int clickCount = 0;
    std::uint64_t modifierFlags = 0;  // the window server's flags (shift 1 << 17 ... command 1 << 20)
    double scrollX = 0;               // scroll wheel: pixels, y > 0 moves the content down
    double scrollY = 0;
    std::int32_t scrollLines = 0;
    std::uint16_t keyCode = 0;  // the keyboard's virtual key code (US layout)
    bool isAutorepeat = false;
    Uptime timestamp{};
};

// One window of this process on the window server. Closing it (or the end of
// the process's connection) removes it from the displays and the window list.
// Changes (attributes, order, content, close) go to the window server without
// waiting for it, as a window server's transactions do: they take effect in
// the order made, before anything this process asks of it afterwards.
class ServerWindow {
public:
    virtual ~ServerWindow() = default;
    // Unique among every window of the window server; above 0.
    virtual WindowNumber windowNumber() const = 0;

    virtual Rect frame() const = 0;
    // Posts the did-move and did-resize notifications for what changed.
    virtual void setFrame(const Rect& frame) = 0;
    virtual int level() const = 0;
    virtual void setLevel(int level) = 0;
    virtual double alphaValue() const = 0;
    // Stops an alpha animation that runs (its completion still runs).
    virtual void setAlphaValue(double alpha) = 0;
    // Moves the alpha to `alpha` over `duration` on the main run loop,
    // one step per display frame; `completion` runs once on the main thread,
    // when the animation ends or another alpha change stops it.
    virtual void animateAlpha(double alpha, Seconds duration, AnimationCurve curve,
                              std::function<void()> completion = nullptr) = 0;
    virtual bool ignoresMouseEvents() const = 0;
    virtual void setIgnoresMouseEvents(bool ignores) = 0;
    virtual std::optional<LayerColour> backgroundColor() const = 0;
    virtual void setBackgroundColor(std::optional<LayerColour> colour) = 0;
    virtual std::uint32_t collectionBehavior() const = 0;
    virtual void setCollectionBehavior(std::uint32_t behaviour) = 0;
    virtual WindowSharingType sharingType() const = 0;
    virtual void setSharingType(WindowSharingType type) = 0;
    virtual bool isClickThrough() const = 0;
    virtual void setClickThrough(bool clickThrough) = 0;
    virtual std::string title() const = 0;
    virtual void setTitle(const std::string& title) = 0;

    // Puts the window in front of the others of its level (also while the
    // application is not active).
    virtual void orderFront() = 0;
    virtual void orderOut() = 0;
    virtual bool isVisible() const = 0;
    virtual void close() = 0;
    virtual bool isClosed() const = 0;

    // The root of the window's content: its bounds follow the frame's size,
    // its position is the frame's top-left corner. Changes to the tree are
    // sent on the next pass of the main run loop (or at display()).
    virtual std::shared_ptr<Layer> contentLayer() = 0;
    // Sends pending content changes now.
    virtual void display() = 0;

    // Touches on the window (those that begin on it) go to `handler`, on the
    // main thread; none: they are dropped.
    virtual void setTouchHandler(std::function<void(const TouchGesture&)> handler) = 0;

    // Mouse input the window server routes to the window goes to `handler`,
    // on the main thread, in order; none: it is dropped.
    virtual void setInputHandler(std::function<void(const WindowInput&)> handler) { (void)handler; }
    // The window's controls, for those who look for them by name (a person's
    // eyes, a test's steps); sent on only when the list changed.
    virtual void setControls(std::vector<WindowControl> controls) { (void)controls; }
};

class WindowServer {
public:
    virtual ~WindowServer() = default;
    // A new window of this process, ordered out. None when the window server
    // is gone.
    virtual std::shared_ptr<ServerWindow> makeWindow(const WindowAttributes& attributes) = 0;

    // The window-number list function, front to back. None when the
    // function is not available (a knob of the simulation removes it).
    virtual std::optional<std::vector<WindowNumber>> windowNumbers(std::uint32_t options,
                                                                    WindowNumber relativeTo = 0) = 0;
    // The descriptions of the listed windows, front to back.
    virtual std::vector<WindowDescription> windowDescriptions(std::uint32_t options, WindowNumber relativeTo = 0) = 0;
    // The descriptions of these windows, in the order given; windows that no
    // longer exist are left out.
    virtual std::vector<WindowDescription> describeWindows(const std::vector<WindowNumber>& numbers) = 0;
    // The topmost window at a point that takes mouse events (of any process),
    // 0 when none.
    virtual WindowNumber topmostWindowAt(Point point) = 0;

    // Input for the application rather than one window (keys while it is the
    // active application; a mouse-down on none of its windows), on the main
    // thread, in order with the windows' input.
    virtual void setApplicationInputHandler(std::function<void(const WindowInput&)> handler) { (void)handler; }
};

}  // namespace platform
