#pragma once
// The one feedback window: its panel, its controller with the rule of
// reuse, the button hosts put in their views, the menu command, and drawing
// the form into a PNG without a window. Main thread.
#include <QAbstractButton>
#include <QWidget>
#include <memory>
#include <string>

#include "CorvaneBetaKit/core/FeedbackModel.h"

namespace platform::ui {
struct MenuItem;
}

namespace corvane {

class BetaFeedbackView;

// The kit's windows: titled, closable and resizable, never the main window.
class BetaPanel : public QWidget {
public:
    explicit BetaPanel(const QSize& contentSize);
    bool canBecomeMainWindow() const { return false; }
    // Centred on the main screen, shown in front, the application active.
    void present();
    // To the front, the application active.
    void bringForward();
    // Asked before a close; false keeps the window open.
    std::function<bool()> shouldClose;
    std::function<void()> willClose;

protected:
    void closeEvent(QCloseEvent* event) override;
};

class FeedbackWindowController {
public:
    explicit FeedbackWindowController(std::shared_ptr<FeedbackModel> model);
    ~FeedbackWindowController();

    // Opens the window, or brings the open one forward (an after-crash
    // request turns it into an after-crash problem report, keeping the text).
    static void show(const BetaConfiguration& configuration, const BetaFeedback& feedback);
    static FeedbackWindowController* current();
    // Closes and forgets the open window (tests).
    static void closeCurrent();

    const std::shared_ptr<FeedbackModel>& model() const { return model_; }
    BetaPanel* window() const { return panel_.get(); }
    BetaFeedbackView* view() const { return view_; }
    void windowWillClose();

private:
    std::shared_ptr<FeedbackModel> model_;
    std::unique_ptr<BetaPanel> panel_;
    BetaFeedbackView* view_ = nullptr;
};

// "Beta feedback" (or its symbol alone) in the compact secondary style; opens
// the feedback window.
class BetaFeedbackButton : public QAbstractButton {
public:
    explicit BetaFeedbackButton(bool iconOnly, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool iconOnly_;
};

// The command after the application's Help commands.
struct BetaFeedbackCommands {
    // "Send Beta Feedback…", opening the feedback window.
    std::unique_ptr<platform::ui::MenuItem> makeItem() const;
};

}  // namespace corvane
