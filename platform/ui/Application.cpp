/*
 * Holds the state shared by the program's windows: who is key, main and modal, the front order,
 * event monitors, held buttons and the cursor stack. Windows are kept as raw pointers in two
 * lists, one of all registered windows and one of ordered windows, and windows() merges them into
 * the front-to-back order that the key window choice, deactivation and hit lookup rely on. A quit
 * passes from terminate() through the delegate to finishTermination(), directly or after a later
 * reply. Pointer, screen and window lookups ask the current System's services first and then fall
 * back to Qt or the application's own list.
 */
#include "platform/ui/Application.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>

#include "platform/core/Notifications.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/windows/WindowServer.h"
#include "platform/cursor/CursorServices.h"
#include "platform/display/Screens.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowInput.h"
#include "platform/ui/WindowMirror.h"

namespace platform::ui {

namespace {
// The slot holds a pointer rather than the object itself so that resetShared() can swap in a new
// one.
std::unique_ptr<Application>& sharedSlot() {
    static std::unique_ptr<Application> app;
    return app;
}

// Without a current System the notification is dropped silently.
void post(const char* name, std::optional<std::string> object = std::nullopt) {
    if (System::hasCurrent()) System::current().notificationCenter().post(name, std::move(object));
}

bool hasGuiApplication() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr; }
}  // namespace

namespace {
// Every Qt application of a program on this layer enters its plain Qt
// windows (menus, panels, dialogs, tool tips) in the window server it finds.
void startWindowMirror() { windowmirror::install(); }
Q_COREAPP_STARTUP_FUNCTION(startWindowMirror)

int signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed, so it
// leaves a byte in the pipe and the notifier does the real work on the event loop.
void onTerminationSignal(int) {
    const char byte = 1;
    if (signalPipe[1] >= 0) (void)!::write(signalPipe[1], &byte, 1);
}
}  // namespace

void Application::terminate() {
    if (terminated_) return;
    TerminateReply reply = delegate_ ? delegate_->applicationShouldTerminate() : TerminateReply::now;
    switch (reply) {
        case TerminateReply::cancel: return;
        // Nothing ends here; the flag lets a later replyToApplicationShouldTerminate() through.
        case TerminateReply::later: awaitingReply_ = true; return;
        case TerminateReply::now: finishTermination(); return;
    }
}

void Application::replyToApplicationShouldTerminate(bool shouldTerminate) {
    if (!awaitingReply_ || terminated_) return;
    // Cleared first, so one request accepts one reply and further replies return early.
    awaitingReply_ = false;
    if (shouldTerminate) finishTermination();
}

void Application::finishTermination() {
    if (terminated_) return;
    // Set before the delegate and observers run, so a terminate() called from inside them returns
    // at once.
    terminated_ = true;
    if (delegate_) delegate_->applicationWillTerminate();
    if (System::hasCurrent()) System::current().notificationCenter().post(kApplicationWillTerminateNotification);
    if (terminationHandler_) terminationHandler_();
    else if (System::hasCurrent()) System::current().mainRunLoop().stop(0);
}

void Application::installTerminationSignals() {
    if (signalPipe[0] >= 0) return;
    // Non-blocking on both ends: a full pipe cannot stall the signal handler, and the drain loop
    // below ends once the pipe is empty.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char bytes[16];
        // Empties the pipe, since leftover bytes would fire the notifier again; several signals
        // that arrive together become one quit request.
        while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        Application::shared().terminate();
    });
}

void Application::handleReopen() {
    bool visible = false;
    for (Window* w : all_) visible = visible || w->isVisible();
    if (delegate_) (void)delegate_->applicationShouldHandleReopen(visible);
}

Application& Application::shared() {
    auto& slot = sharedSlot();
    if (!slot) slot.reset(new Application());
    return *slot;
}

void Application::resetShared() {
    auto& slot = sharedSlot();
    if (!slot) return;
    // Windows outliving a reset keep working against the fresh state.
    auto windows = slot->all_;
    // The constructor is private, which rules out std::make_unique.
    auto fresh = std::unique_ptr<Application>(new Application());
    fresh->all_ = windows;
    // Numbering goes on from the old state, so a new window cannot get the number of a surviving
    // one.
    fresh->nextNumber_ = slot->nextNumber_;
    while (!slot->cursors_.empty()) slot->popCursor();
    slot = std::move(fresh);
}

void Application::activate() {
    if (active_) return;
    active_ = true;
    post(kApplicationDidBecomeActiveNotification);
}

void Application::deactivate() {
    if (!active_) return;
    active_ = false;
    post(kApplicationDidResignActiveNotification);
    // windows() returns a copy, so orderOut() may change the order list during the loop.
    for (Window* w : windows())
        if (w->isVisible() && w->hidesOnDeactivate()) w->orderOut();
}

std::vector<Window*> Application::windows() const {
    // The order list ends with the frontmost window, so it is reversed, and the stable sort keeps
    // that order within a level. Ordered A (level 0), B (level 3), C (level 0) gives C, B, A and
    // then B, C, A.
    std::vector<Window*> visible(order_.rbegin(), order_.rend());
    std::stable_sort(visible.begin(), visible.end(), [](Window* a, Window* b) { return a->level() > b->level(); });
    for (Window* w : all_)
        if (std::find(visible.begin(), visible.end(), w) == visible.end()) visible.push_back(w);
    return visible;
}

Window* Application::windowWithNumber(int number) const {
    for (Window* w : all_)
        if (w->windowNumber() == number) return w;
    return nullptr;
}

int Application::addLocalMonitor(std::uint64_t mask, Monitor handler) {
    const int token = nextMonitor_++;
    monitors_.push_back({token, mask, std::move(handler)});
    return token;
}

void Application::removeMonitor(int token) {
    std::erase_if(monitors_, [&](const MonitorEntry& m) { return m.token == token; });
}

bool Application::runMonitors(Event& event) {
    // A handler may add or remove monitors: run over a copy of the tokens.
    std::vector<int> tokens;
    for (const auto& m : monitors_) tokens.push_back(m.token);
    for (int token : tokens) {
        // Looked up again by token, so a monitor removed by an earlier handler is skipped; one
        // added meanwhile waits for the next event.
        auto it = std::find_if(monitors_.begin(), monitors_.end(), [&](const MonitorEntry& m) { return m.token == token; });
        if (it == monitors_.end() || !(it->mask & eventMaskBit(event.type))) continue;
        // Copied because the handler may remove its own entry or make the vector reallocate while
        // it runs.
        Monitor handler = it->handler;
        auto passed = handler(event);
        if (!passed) return false;
        // Later monitors and the caller see the replaced event, and the next mask test uses its
        // type.
        event = *passed;
    }
    return true;
}

void Application::pushCursor(CursorKind cursor) {
    cursors_.push_back(cursor);
    if (hasGuiApplication()) QGuiApplication::setOverrideCursor(QCursor(toQtCursor(cursor)));
}

void Application::popCursor() {
    if (cursors_.empty()) return;
    cursors_.pop_back();
    if (hasGuiApplication()) QGuiApplication::restoreOverrideCursor();
}

std::optional<CursorKind> Application::topCursor() const {
    if (cursors_.empty()) return std::nullopt;
    return cursors_.back();
}

Point Application::pointerLocation() const {
    if (System::hasCurrent())
        if (auto* cursor = System::current().find<CursorServices>()) return cursor->pointerLocation();
    const QPoint p = QCursor::pos();
    // Qt counts y downwards from the top, this layer upwards from the bottom: with a main screen
    // 900 high, Qt's y 100 becomes 800.
    return Point{static_cast<double>(p.x()), mainScreenHeight() - p.y()};
}

void Application::noteEvent(const Event& event) {
    auto bit = [](EventType t) -> unsigned {
        switch (t) {
            case EventType::leftMouseDown:
            case EventType::leftMouseUp: return 1;
            case EventType::rightMouseDown:
            case EventType::rightMouseUp: return 2;
            case EventType::otherMouseDown:
            case EventType::otherMouseUp: return 4;
            default: return 0;
        }
    };
    // Left down then right down gives 3, and left up leaves 2. Events of other types have bit 0
    // and change nothing.
    if (event.isMouseDown()) pressedButtons_ |= bit(event.type);
    else pressedButtons_ &= ~bit(event.type);
}

int Application::topmostWindowNumber(Point screenPoint) const {
    if (windowListQuery_) return windowListQuery_(screenPoint);
    if (System::hasCurrent())
        if (auto* server = System::current().find<WindowServer>())
            return static_cast<int>(server->topmostWindowAt({screenPoint.x, mainScreenHeight() - screenPoint.y}));
    for (Window* w : windows())
        if (w->isVisible() && w->alphaValue() > 0 && w->frame().contains(screenPoint)) return w->windowNumber();
    return 0;
}

double Application::mainScreenHeight() const {
    auto list = screens();
    return list.empty() ? 0.0 : list.front().frame.height();
}

std::vector<Application::ScreenArea> Application::screens() const {
    std::vector<ScreenArea> out;
    if (System::hasCurrent())
        if (auto* service = System::current().find<Screens>()) {
            // A Screens service decides alone: even its empty list is returned without asking Qt.
            for (const auto& s : service->screens()) out.push_back({s.frame, s.visibleFrame});
            return out;
        }
    if (!hasGuiApplication()) return out;
    const auto qtScreens = QGuiApplication::screens();
    if (qtScreens.isEmpty()) return out;
    const double mainHeight = qtScreens.front()->geometry().height();
    for (QScreen* s : qtScreens) {
        const QRect g = s->geometry();
        const QRect v = s->availableGeometry();
        // QRect::bottom() is y + height - 1, hence the extra 1. With a main height of 900, a
        // screen at y 100 and 600 high has bottom 699 and gets y 200.
        out.push_back({Rect(g.x(), mainHeight - g.bottom() - 1, g.width(), g.height()),
                       Rect(v.x(), mainHeight - v.bottom() - 1, v.width(), v.height())});
    }
    return out;
}

int Application::registerWindow(Window* window) {
    all_.push_back(window);
    return nextNumber_++;
}

// Drops every pointer to the window, but unlike windowOrderedOut() posts nothing and picks no new
// key window.
void Application::unregisterWindow(Window* window) {
    std::erase(all_, window);
    std::erase(order_, window);
    if (key_ == window) key_ = nullptr;
    if (main_ == window) main_ = nullptr;
    if (modal_ == window) modal_ = nullptr;
}

void Application::windowOrderedFront(Window* window) {
    // Erased first, so a window ordered front again moves instead of being listed twice.
    std::erase(order_, window);
    order_.push_back(window);
}

void Application::windowOrderedOut(Window* window) {
    std::erase(order_, window);
    if (key_ == window) {
        // Cleared before posting, so observers find no key window and makeKey() below posts no
        // second resign notification.
        key_ = nullptr;
        post(kWindowDidResignKeyNotification, std::to_string(window->windowNumber()));
        for (Window* w : windows())
            if (w->isVisible() && w->canBecomeKeyWindow()) {
                makeKey(w);
                break;
            }
    }
    if (main_ == window) main_ = nullptr;
}

void Application::makeKey(Window* window) {
    // An interface window taking the key status takes it from the plain Qt windows too.
    if (window) windowinput::setKeyWidget(nullptr);
    if (key_ == window) return;
    Window* old = key_;
    key_ = window;
    // A key window that cannot be main leaves the previous main window in place, as does a null
    // window.
    if (window && window->canBecomeMainWindow()) main_ = window;
    if (old) post(kWindowDidResignKeyNotification, std::to_string(old->windowNumber()));
    if (window) post(kWindowDidBecomeKeyNotification, std::to_string(window->windowNumber()));
}

}  // namespace platform::ui
