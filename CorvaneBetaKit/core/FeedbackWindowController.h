#pragma once
// The one feedback window: its panel, its controller with the rule of
// reuse, the button hosts put in their views, the menu command, and drawing
// the form into a PNG without a window. Main thread.
#include <QAbstractButton>
#include <QCoreApplication>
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
    // Centred in the main screen's free area (without the menu bar and the
    // Dock) and fitted into it, shown in front, the application active.
    void present();
    // Where present() puts a window of `size`: the free area's middle, the
    // size shrunk to fit it but not below `minimum`.
    static QRect frameOnMainScreen(const QSize& size, const QSize& minimum);
    // To the front, the application active.
    void bringForward();
    // Asked before a close; false keeps the window open.
    std::function<bool()> shouldClose;
    std::function<void()> willClose;

protected:
    void closeEvent(QCloseEvent* event) override;
};

// The one open window of a kind (its controller). The window goes with the
// application object, whose destructor runs its post routines first, never
// later with the process's statics, when no widget can be destroyed any
// more. Main thread.
template <class Controller>
class KitWindowSlot {
public:
    static Controller* current() { return slot().get(); }
    // Keeps `controller` as the open window, releasing any earlier one.
    static void hold(std::unique_ptr<Controller> controller) {
        slot() = std::move(controller);
        qRemovePostRoutine(&release);
        qAddPostRoutine(&release);
    }
    // Lets go of the open window once its close has finished, when it is
    // `closing`; the next opening starts afresh.
    static void releaseAfterClose(const Controller* closing) {
        if (slot().get() != closing) return;
        Controller* released = slot().release();
        QMetaObject::invokeMethod(qApp, [released] { delete released; }, Qt::QueuedConnection);
    }

private:
    static std::unique_ptr<Controller>& slot() {
        static std::unique_ptr<Controller> held;
        return held;
    }
    static void release() { slot().reset(); }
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
