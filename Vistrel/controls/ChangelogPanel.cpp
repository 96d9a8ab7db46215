/*
 * Builds one window that holds the changelog as scrolling text and refills it on demand. show()
 * makes the window, the scroll view and the text view the first time, then goes on to render(),
 * which has Changelog group the entries into days and write them into the text view's document.
 * Layout follows the text: the scroll view's tile() wraps it to the current width and then sizes
 * the text view, so it has to run again after a refill. An appearance notification leads back into
 * render() while the window is visible.
 */
#include "Vistrel/controls/ChangelogPanel.h"

#include <cmath>

#include <QTextDocument>

#include "Vistrel/ui/AppTheme.h"
#include "platform/core/MainThread.h"
#include "platform/core/System.h"
#include "platform/display/Screens.h"
#include "platform/ui/Application.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TextView.h"
#include "platform/ui/Window.h"

namespace vistrel {

namespace changelog_panel_detail {

// The scroll view of the panel: the text view as wide as the clip and as
// high as its text needs.
class ChangelogScrollView final : public platform::ui::ScrollView {
public:
    // Null until show() sets it, so tile() has to cope with a scroll view that has no text yet.
    platform::ui::TextView* text = nullptr;
    void tile() override {
        // The container width goes in before usedHeight() is read, because wrapping decides the
        // height. A 520 wide view with insets of 28 wraps at 464. The frame is at least as high as
        // the view, so a short text still fills it.
        if (text) {
            const double width = std::max(bounds().width(), 1.0);
            text->setTextContainerWidth(width - 2 * text->textContainerInset.width());
            const double height = std::ceil(text->usedHeight()) + 2 * text->textContainerInset.height();
            text->setFrame(QRectF(0, 0, width, std::max(height, bounds().height())));
        }
        ScrollView::tile();
    }
};

}  // namespace changelog_panel_detail

ChangelogPanel::ChangelogPanel(platform::System& system) : system_(system) {
    calendar = [this] { return Changelog::Calendar::current(system_); };
}

// Expires the weak pointer held by the notification handler, which captures this.
ChangelogPanel::~ChangelogPanel() { alive_.reset(); }

void ChangelogPanel::show() {
    platform::assertMainThread();
    if (!panel_) {
        namespace style = platform::ui::style;
        panel_ = std::make_unique<platform::ui::Window>(platform::Rect(0, 0, kWidth, kHeight),
                                                        style::titled | style::closable | style::resizable);
        panel_->setTitle("Vistrel Changelog");
        panel_->setHidesOnDeactivate(false);
        panel_->setContentMinSize({380, 320});
        // Centres the panel in the first screen's visible area: one of 1440 x 900 at (0, 0) gives
        // an origin of (460, 130). With no Screens service or an empty list the frame from
        // construction stays.
        if (auto* screens = system_.find<platform::Screens>()) {
            auto list = screens->screens();
            if (!list.empty()) {
                const platform::Rect v = list.front().visibleFrame;
                panel_->setFrame(platform::Rect(v.minX() + (v.width() - kWidth) / 2, v.minY() + (v.height() - kHeight) / 2,
                                                kWidth, kHeight),
                                 false);
            }
        }
        auto* scroll = new changelog_panel_detail::ChangelogScrollView();
        scroll->drawsBackground = true;
        textView_ = new platform::ui::TextView();
        textView_->textContainerInset = QSizeF(28, 24);
        textView_->selectable = true;
        textView_->accessibilityLabel = "Vistrel Changelog";
        scroll->text = textView_;
        scroll->setDocumentView(textView_);
        scrollView_ = scroll;
        panel_->setContentView(scroll);
        // The handler gets a weak pointer, since a shared one would keep the count up and
        // expired() would never turn true.
        std::weak_ptr<int> alive = alive_;
        observer_ = system_.notificationCenter().addObserver(appearanceChangedNotification,
                                                             [this, alive](const platform::Notification&) {
                                                                 // A hidden panel can skip this, as show() renders
                                                                 // before bringing it forward.
                                                                 if (alive.expired() || !panel_ || !panel_->isVisible())
                                                                     return;
                                                                 render();
                                                             });
    }
    render();
    platform::ui::Application::shared().activate();
    panel_->makeKeyAndOrderFront();
}

void ChangelogPanel::render() {
    platform::assertMainThread();
    if (!panel_) return;
    const AppTheme theme = AppTheme::current();
    scrollView_->backgroundColour = theme.backgroundColour();
    // One calendar value serves both the grouping and the headings, so they agree on the day even
    // when midnight passes during the call. An emptied calendar function falls back to the
    // system's.
    const Changelog::Calendar now = calendar ? calendar() : Changelog::Calendar::current(system_);
    Changelog::render(textView_->document(), Changelog::days(Changelog::entries(), now), theme, now);
    // The new text has a new height, so the layout comes before the scroll to the top.
    scrollView_->tile();
    scrollView_->scrollToPoint({0, 0});
    scrollView_->setNeedsDisplay();
    textView_->setNeedsDisplay();
}

}  // namespace vistrel
