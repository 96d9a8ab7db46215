#pragma once
// The application object of the interface: active state, key and main
// window, the window list, local event monitors, the cursor stack, the
// application's appearance and the pointer. Process-wide (shared()); main
// thread only. The pointer comes from the System's CursorServices when one is
// provided, else from Qt.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/display/DisplayTypes.h"
#include "platform/ui/Event.h"
#include "platform/ui/Menu.h"
#include "platform/ui/View.h"

namespace platform::ui {

class Window;

inline constexpr const char* kApplicationDidBecomeActiveNotification = "NSApplicationDidBecomeActiveNotification";
inline constexpr const char* kApplicationDidResignActiveNotification = "NSApplicationDidResignActiveNotification";
inline constexpr const char* kMenuDidBeginTrackingNotification = "NSMenuDidBeginTrackingNotification";
inline constexpr const char* kMenuDidEndTrackingNotification = "NSMenuDidEndTrackingNotification";
// Posted on the current System's notification centre once the delegate was
// told that the application ends, before the run loop stops.
inline constexpr const char* kApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";

// The terminate replies: cancel the quit, quit now, or later (the delegate
// calls replyToApplicationShouldTerminate once it has finished its work).
enum class TerminateReply { cancel, now, later };

// Regular: a normal application with menu bar and Dock icon; accessory: no
// Dock icon; prohibited: no interface at all.
enum class ActivationPolicy { regular, accessory, prohibited };

// What the application tells its delegate, on the main thread.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    // Once, when the run loop has started.
    virtual void applicationDidFinishLaunching() = 0;
    // A quit was asked for (the Quit command, a signal, the system).
    virtual TerminateReply applicationShouldTerminate() { return TerminateReply::now; }
    // Just before the run loop ends.
    virtual void applicationWillTerminate() {}
    // The user opened the running application again.
    virtual bool applicationShouldHandleReopen(bool /*hasVisibleWindows*/) { return true; }
};

class Application {
public:
    static Application& shared();
    // A fresh application state (tests): forgets windows, monitors and cursors.
    static void resetShared();

    // ---- The delegate, termination and activation -----------------------
    void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
    ApplicationDelegate* delegate() const { return delegate_; }
    // Asks the delegate; quits now, never, or when it replies. A request while
    // a later reply is awaited is passed to the delegate again (it decides).
    void terminate();
    // The delegate's answer to a later reply: true quits, false goes on running.
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    bool awaitsTerminationReply() const { return awaitingReply_; }
    bool hasTerminated() const { return terminated_; }
    // What ends the process once the delegate was told: by default stops the
    // current System's main run loop with 0.
    void setTerminationHandler(std::function<void()> handler) { terminationHandler_ = std::move(handler); }
    // SIGINT and SIGTERM ask for termination on the main thread (once the
    // Qt event loop runs), so Ctrl-C quits through the delegate.
    static void installTerminationSignals();
    // The reopen request (the running application opened again).
    void handleReopen();

    ActivationPolicy activationPolicy() const { return activationPolicy_; }
    void setActivationPolicy(ActivationPolicy policy) { activationPolicy_ = policy; }

    // ---- The main menu -----------------------------------------------------
    void setMainMenu(std::unique_ptr<Menu> menu) { mainMenu_ = std::move(menu); }
    Menu* mainMenu() const { return mainMenu_.get(); }
    Menu* servicesMenu = nullptr;
    Menu* windowsMenu = nullptr;
    Menu* helpMenu = nullptr;

    bool isActive() const { return active_; }
    // Post the did-become / did-resign-active notifications on a change.
    void activate();
    void deactivate();

    Window* keyWindow() const { return key_; }
    Window* mainWindow() const { return main_; }
    Window* modalWindow() const { return modal_; }
    void setModalWindow(Window* window) { modal_ = window; }
    // Every window of the application, visible ones front to back (higher
    // level first, then most recently ordered), then the hidden ones.
    std::vector<Window*> windows() const;
    Window* windowWithNumber(int number) const;

    // Local event monitors: a handler sees each event of its mask before the
    // window routes it and returns the event to pass on, or nullopt to swallow it.
    using Monitor = std::function<std::optional<Event>(const Event&)>;
    int addLocalMonitor(std::uint64_t mask, Monitor handler);
    void removeMonitor(int token);
    // Runs the monitors; false when one swallowed the event.
    bool runMonitors(Event& event);

    // The cursor stack (Qt's override cursors).
    void pushCursor(CursorKind cursor);
    void popCursor();
    std::size_t cursorStackDepth() const { return cursors_.size(); }
    std::optional<CursorKind> topCursor() const;
    // Sets the current cursor (below the stack).
    void setCursor(CursorKind cursor) { current_ = cursor; }
    CursorKind currentCursor() const { return cursors_.empty() ? current_ : cursors_.back(); }

    // The application's appearance: nullopt follows the system.
    std::optional<bool> appearanceDark() const { return appearanceDark_; }
    void setAppearanceDark(std::optional<bool> dark) { appearanceDark_ = dark; }
    // The system's own dark state, as the appearance service reports it.
    void setSystemDarkProvider(std::function<bool()> provider) { systemDark_ = std::move(provider); }
    bool hasSystemDarkProvider() const { return static_cast<bool>(systemDark_); }
    bool systemIsDark() const { return systemDark_ ? systemDark_() : false; }
    bool effectiveAppearanceIsDark() const { return appearanceDark_ ? *appearanceDark_ : systemIsDark(); }

    Point pointerLocation() const;
    // Mouse buttons held, as the last routed events left them.
    bool isMouseButtonPressed() const { return pressedButtons_ != 0; }
    void noteEvent(const Event& event);

    // The number of the topmost window at a screen point, counting windows of
    // other applications (0 when none). By default the visible windows of this
    // application; the window server's query replaces it.
    int topmostWindowNumber(Point screenPoint) const;
    void setWindowListQuery(std::function<int(Point)> query) { windowListQuery_ = std::move(query); }

    // Height of the main screen (the origin of the screens' convention).
    double mainScreenHeight() const;
    // Screen frames and visible frames (the System's Screens, else Qt's screens).
    struct ScreenArea {
        Rect frame;
        Rect visibleFrame;
    };
    std::vector<ScreenArea> screens() const;

    // Window bookkeeping (Window calls these).
    int registerWindow(Window* window);
    void unregisterWindow(Window* window);
    void windowOrderedFront(Window* window);
    void windowOrderedOut(Window* window);
    void makeKey(Window* window);

private:
    Application() = default;
    void finishTermination();
    ApplicationDelegate* delegate_ = nullptr;
    bool awaitingReply_ = false;
    bool terminated_ = false;
    std::function<void()> terminationHandler_;
    ActivationPolicy activationPolicy_ = ActivationPolicy::regular;
    std::unique_ptr<Menu> mainMenu_;
    bool active_ = true;
    Window* key_ = nullptr;
    Window* main_ = nullptr;
    Window* modal_ = nullptr;
    std::vector<Window*> all_;
    std::vector<Window*> order_;  // visible, most recently ordered front last
    int nextNumber_ = 1;
    struct MonitorEntry {
        int token;
        std::uint64_t mask;
        Monitor handler;
    };
    std::vector<MonitorEntry> monitors_;
    int nextMonitor_ = 1;
    std::vector<CursorKind> cursors_;
    CursorKind current_ = CursorKind::arrow;
    std::optional<bool> appearanceDark_;
    std::function<bool()> systemDark_;
    std::function<int(Point)> windowListQuery_;
    unsigned pressedButtons_ = 0;
};

}  // namespace platform::ui
