#pragma once
// The changelog panel: one window for the process, made on the first
// showing and kept (closing only hides it), holding the changelog as
// read-only, selectable text in the theme's colours. Each showing renders
// afresh; an appearance change renders again while it is visible. Main thread only.
#include <functional>
#include <memory>

#include "Vistrel/controls/Changelog.h"
#include "platform/core/Notifications.h"

namespace platform::ui {
class ScrollView;
class TextView;
class Window;
}  // namespace platform::ui

namespace vistrel {

class ChangelogPanel {
public:
    static constexpr double kWidth = 520;
    static constexpr double kHeight = 640;

    explicit ChangelogPanel(platform::System& system);
    ~ChangelogPanel();
    ChangelogPanel(const ChangelogPanel&) = delete;
    ChangelogPanel& operator=(const ChangelogPanel&) = delete;

    // Makes the panel on first use, renders, activates the application and
    // brings the panel to the front as the key window.
    void show();
    // Re-themes and refills the text, scrolled to its top.
    void render();

    // The calendar the panel renders with (tests fix the zone and the moment).
    std::function<Changelog::Calendar()> calendar;

    platform::ui::Window* panel() const { return panel_.get(); }
    platform::ui::TextView* textView() const { return textView_; }
    platform::ui::ScrollView* scrollView() const { return scrollView_; }

private:
    platform::System& system_;
    std::unique_ptr<platform::ui::Window> panel_;
    platform::ui::ScrollView* scrollView_ = nullptr;
    platform::ui::TextView* textView_ = nullptr;
    platform::ObserverToken observer_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vistrel
