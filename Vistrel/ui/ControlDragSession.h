#pragma once
// The one drag session every draggable control runs its drag in: the
// closed-hand cursor on the cursor stack, the window's cursor rectangles off
// and its hover help texts held back, until the button is released, the
// window closes or resigns key, or the application resigns active. A control
// ends the session only when it owns it. Main thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>

#include "platform/core/Notifications.h"
#include "platform/ui/Event.h"
#include "platform/ui/View.h"

namespace platform::ui {
class Window;
}

namespace vistrel {

class ControlDragSession {
public:
    struct Tip {
        QPointer<platform::ui::View> view;
        std::string text;
    };

    static ControlDragSession& shared();
    // A fresh shared session (tests).
    static void resetShared();

    // Ends any running session, then starts one for `owner`.
    void begin(platform::ui::View* owner);
    // Ends the running session; nothing when none runs.
    void end();
    // The cursor the running session shows in place of the closed hand (an
    // edge drag shows its resize cursor); nothing when none runs.
    void setCursor(platform::ui::CursorKind cursor);
    // The release monitor: ends the session on the next turn of the main
    // loop unless a newer session began meanwhile; the event passes on.
    platform::ui::Event handleMouseUp(const platform::ui::Event& event);
    // Moves the hover help texts of a view tree into the tips.
    void suspendHoverHelp(platform::ui::View* view);

    platform::ui::View* owner() const { return owner_; }
    platform::ui::Window* window() const;
    const std::vector<Tip>& tips() const { return tips_; }
    int generation() const { return generation_; }
    bool active() const { return active_; }

private:
    QPointer<platform::ui::View> owner_;
    int windowNumber_ = 0;
    std::vector<Tip> tips_;
    std::vector<platform::ObserverToken> observers_;
    std::optional<int> releaseMonitor_;
    int generation_ = 0;
    bool active_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vistrel
