/*
 * Runs a control's drag as one shared session that borrows window-wide state and gives it back.
 * begin() closes any earlier session, holds back the window's help texts, turns its cursor
 * rectangles off, pushes a cursor and installs observers plus a mouse-up monitor; end() undoes
 * each of these. The owner, a notification or the monitor may all end a session, so end() does
 * nothing unless one is active. The generation counter, raised at each start and end, tells a
 * delayed end whether its session is still the current one.
 */
#include "Vistrel/ui/ControlDragSession.h"

#include "Vistrel/ui/HoverHelp.h"
#include "platform/core/MainThread.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace vistrel {

using platform::ui::Application;
using platform::ui::View;
using platform::ui::Window;

namespace {
std::unique_ptr<ControlDragSession>& sharedDragSession() {
    static std::unique_ptr<ControlDragSession> session;
    return session;
}
}  // namespace

ControlDragSession& ControlDragSession::shared() {
    if (!sharedDragSession()) sharedDragSession() = std::make_unique<ControlDragSession>();
    return *sharedDragSession();
}

void ControlDragSession::resetShared() { sharedDragSession().reset(); }

Window* ControlDragSession::window() const {
    // The window is held by number and looked up on each use, so no window pointer is kept during
    // the drag; 0 stands for no window.
    return windowNumber_ ? Application::shared().windowWithNumber(windowNumber_) : nullptr;
}

void ControlDragSession::begin(View* owner) {
    platform::assertMainThread();
    // Must come first: the earlier session's cursor push, disabled rectangles and held texts are
    // undone before the fields describing them are overwritten.
    end();
    ++generation_;
    owner_ = owner;
    Window* w = owner ? owner->window() : nullptr;
    windowNumber_ = w ? w->windowNumber() : 0;
    active_ = true;
    if (w && w->contentView()) {
        suspendHoverHelp(w->contentView());
        w->disableCursorRects();
    }
    auto& app = Application::shared();
    app.pushCursor(platform::ui::CursorKind::closedHand);
    auto& centre = platform::System::current().notificationCenter();
    std::weak_ptr<int> alive = alive_;
    auto ender = [this, alive](std::optional<std::string> object) {
        // With a window number given, notifications from other windows are ignored; without one,
        // any sender ends the session. The weak token guards the captured this once the session
        // object is destroyed.
        return [this, alive, object](const platform::Notification& n) {
            if (alive.expired()) return;
            if (object && n.object != object) return;
            end();
        };
    };
    if (w) {
        const std::string number = std::to_string(w->windowNumber());
        observers_.push_back(centre.addObserver(platform::ui::kWindowDidResignKeyNotification, ender(number)));
        observers_.push_back(centre.addObserver(platform::ui::kWindowWillCloseNotification, ender(number)));
    }
    observers_.push_back(centre.addObserver(platform::ui::kApplicationDidResignActiveNotification, ender(std::nullopt)));
    releaseMonitor_ = app.addLocalMonitor(platform::ui::eventMaskBit(platform::ui::EventType::leftMouseUp),
                                          [this, alive](const platform::ui::Event& e) -> std::optional<platform::ui::Event> {
                                              if (alive.expired()) return e;
                                              return handleMouseUp(e);
                                          });
}

void ControlDragSession::end() {
    platform::assertMainThread();
    if (!active_) return;
    active_ = false;
    ++generation_;
    auto& app = Application::shared();
    if (releaseMonitor_) app.removeMonitor(*releaseMonitor_);
    releaseMonitor_.reset();
    observers_.clear();
    QPointer<View> owner = owner_;
    // Looked up before windowNumber_ is cleared, since window() depends on it.
    Window* w = window();
    owner_ = nullptr;
    windowNumber_ = 0;
    auto tips = std::move(tips_);
    tips_.clear();
    for (const Tip& tip : tips) {
        if (!tip.view) continue;
        if (hoverHelpText(tip.view)) continue;  // set again during the drag: keep the new text
        setHoverHelp(tip.text, tip.view);
    }
    app.popCursor();
    if (w) {
        w->enableCursorRects();
        if (owner) w->invalidateCursorRectsForView(owner);
    }
}

void ControlDragSession::setCursor(platform::ui::CursorKind cursor) {
    platform::assertMainThread();
    if (!active_) return;
    auto& app = Application::shared();
    if (app.topCursor() == cursor) return;
    // Replacing the top entry keeps the stack depth unchanged, so the single pop in end() still
    // balances the push in begin().
    app.popCursor();
    app.pushCursor(cursor);
}

platform::ui::Event ControlDragSession::handleMouseUp(const platform::ui::Event& event) {
    const int generation = generation_;
    std::weak_ptr<int> alive = alive_;
    // Example: a release in generation 1 posts this closure; if the owner then ends the session
    // (2) and a new one begins (3), 3 differs from 1 and the new drag is left running.
    platform::System::current().mainRunLoop().post([this, alive, generation] {
        if (alive.expired() || generation_ != generation) return;
        end();
    });
    return event;
}

void ControlDragSession::suspendHoverHelp(View* view) {
    platform::assertMainThread();
    if (!view) return;
    if (auto text = hoverHelpText(view)) {
        tips_.push_back({view, *text});
        setHoverHelp(std::nullopt, view);
    }
    for (View* sub : view->subviews()) suspendHoverHelp(sub);
}

}  // namespace vistrel
