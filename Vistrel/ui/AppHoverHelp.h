#pragma once
// The one hover help of the application: after the pointer has rested 0.7 s
// on a control with a help text, a small bubble shows the text; any move,
// click, scroll or key hides it and it stays away for that control until the
// pointer has been over something else. Menus' highlighted items and help
// texts that views set for regions they draw themselves are served too.
// Main thread only; ticks every 0.05 s on the main run loop while the
// application is active.
//
// One per process: the program's composition root makes it and hands it to
// the menus and windows that start it or feed it external help, all of which
// it outlives. Once started it holds the platform's one
// Menu::trackingObserver and an event monitor of the Application, so it
// must be destroyed before the Application; its destructor releases both.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>

#include "platform/core/Duration.h"
#include "platform/core/Notifications.h"
#include "platform/core/RunLoop.h"
#include "platform/display/DisplayTypes.h"
#include "platform/ui/Event.h"
#include "platform/ui/View.h"

namespace platform::ui {
class Window;
struct Menu;
}  // namespace platform::ui

namespace vistrel {

class ClickThroughCaptureWindow;

struct HoverHelpGate {
    const void* identity = nullptr;
    std::optional<std::string> tip;
    bool shown = false;
    bool blocked = false;
    std::optional<platform::Point> point;
    platform::HostTime stillSince{};
};

class AppHoverHelp {
public:
    AppHoverHelp();  // out of line: the members own types this header only names
    ~AppHoverHelp();
    AppHoverHelp(const AppHoverHelp&) = delete;
    AppHoverHelp& operator=(const AppHoverHelp&) = delete;

    void start();
    void scan();
    void activate();
    void deactivate();
    void menuBegan(platform::ui::Menu* menu);
    void menuEnded(platform::ui::Menu* menu);
    void startTimer();
    platform::ui::Event handleMonitoredEvent(const platform::ui::Event& event);
    void setExternalHelp(const std::string& text, platform::ui::View* view, platform::ui::Window* window);
    void clearExternalHelp();
    void update();
    void fadeOut();
    // Shows `text` in the bubble below (or above) `anchor` (screen coordinates).
    void showBubble(const std::string& text, int level, bool dark, platform::Rect anchor);

    const HoverHelpGate& gate() const { return gate_; }
    ClickThroughCaptureWindow* panel() const { return panel_.get(); }
    const std::string& bubbleText() const { return bubbleText_; }
    int generation() const { return generation_; }
    bool hidePending() const { return hideTimer_ != nullptr; }
    bool started() const { return started_; }

private:
    struct Candidate {
        const void* identity = nullptr;
        std::optional<std::string> tip;
        platform::ui::Window* anchorWindow = nullptr;
        platform::ui::View* view = nullptr;  // view mode
        bool menuMode = false;
    };
    Candidate findCandidate(platform::Point pointer, platform::HostTime now);
    void blockShown();
    platform::HostTime now() const;

    HoverHelpGate gate_;
    std::shared_ptr<platform::Timer> timer_;
    std::shared_ptr<platform::Timer> hideTimer_;
    std::shared_ptr<platform::Timer> fadeTimer_;
    std::unique_ptr<ClickThroughCaptureWindow> panel_;
    int generation_ = 0;
    QPointer<platform::ui::View> externalView_;
    int externalWindow_ = 0;
    std::optional<std::string> externalText_;
    std::optional<platform::HostTime> externalAt_;  // none: no external help yet
    bool started_ = false;
    bool scanning_ = false;
    std::optional<int> eventMonitor_;
    std::vector<platform::ui::Menu*> trackingMenus_;
    std::vector<platform::ObserverToken> observers_;
    std::string bubbleText_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vistrel
