/*
 * Puts up the single feedback window, reuses it while it is open, and provides the button and the
 * menu command that lead to it. A controller owns the panel, the panel holds the form as its
 * child, and controller and form share one model. show() either brings the window in the slot
 * forward or builds a controller, holds it in the slot and then presents its panel. Closing runs
 * the other way: the panel's close event calls willClose, which empties the slot and queues the
 * controller's deletion.
 */
#include "CorvaneBetaKit/core/FeedbackWindowController.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "CorvaneBetaKit/core/BetaFeedbackView.h"
#include "CorvaneBetaKit/core/BetaStyles.h"
#include "CorvaneBetaKit/core/CorvaneBeta.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Symbols.h"

namespace corvane {

using FeedbackWindowSlot = KitWindowSlot<FeedbackWindowController>;

BetaPanel::BetaPanel(const QSize& contentSize) : QWidget(nullptr, Qt::Window) {
    // Close and resize, no minimise.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    resize(contentSize);
}

QRect BetaPanel::frameOnMainScreen(const QSize& size, const QSize& minimum) {
    // The part of the main screen that the menu bar and the Dock leave, in
    // Qt's top-left coordinates; Qt's own screens do not know either.
    QRect area;
    const auto screens = platform::ui::Application::shared().screens();
    if (!screens.empty()) {
        const platform::Rect& v = screens.front().visibleFrame;
        // visibleFrame counts upwards from the bottom edge, so its top is turned into a distance
        // from the screen's top: with a screen 900 high and maxY() at 875, the area starts at y
        // 25.
        const double top = screens.front().frame.height() - v.maxY();
        area = QRect(static_cast<int>(std::lround(v.minX())), static_cast<int>(std::lround(top)),
                     static_cast<int>(std::lround(v.width())), static_cast<int>(std::lround(v.height())));
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
        area = screen->availableGeometry();
    }
    // With no usable area known, the wanted size is kept as it is, at the origin.
    if (area.isEmpty()) return QRect(QPoint(0, 0), size);
    // As the window server does for a resizable window: one taller or wider
    // than the free area shrinks to it (never below its minimum), so the
    // bottom row is not left under the Dock or off the screen; the title
    // bar stays below the menu bar.
    QSize fitted(std::max(minimum.width(), std::min(size.width(), area.width())),
                 std::max(minimum.height(), std::min(size.height(), area.height())));
    // A minimum wider than the area pushes x to the left of it (area 400, window 520: 60 to the
    // left), while the vertical offset is held at 0 or more, so the title bar does not rise above
    // the area.
    int x = area.x() + (area.width() - fitted.width()) / 2;
    int y = area.y() + std::max(0, (area.height() - fitted.height()) / 2);
    return QRect(QPoint(x, y), fitted);
}

void BetaPanel::present() {
    setGeometry(frameOnMainScreen(size(), minimumSize()));
    show();
    raise();
    platform::ui::Application::shared().activate();
}

void BetaPanel::bringForward() {
    raise();
    activateWindow();
    platform::ui::Application::shared().activate();
}

void BetaPanel::closeEvent(QCloseEvent* event) {
    // An unset shouldClose lets the close go ahead. willClose runs inside the panel's own event
    // handler, so its receiver must not destroy the panel there; releaseAfterClose() queues the
    // deletion for that reason.
    if (shouldClose && !shouldClose()) {
        event->ignore();
        return;
    }
    event->accept();
    if (willClose) willClose();
}

FeedbackWindowController::FeedbackWindowController(std::shared_ptr<FeedbackModel> model)
    : model_(std::move(model)), panel_(std::make_unique<BetaPanel>(QSize(580, 760))) {
    panel_->setWindowTitle(QString::fromStdString("Beta Feedback \u00b7 " + model_->config.appName));
    panel_->setMinimumSize(520, 520);
    auto* layout = new QVBoxLayout(panel_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    QWidget* panel = panel_.get();
    view_ = new BetaFeedbackView(model_, [panel] { panel->close(); }, panel);
    layout->addWidget(view_);
    panel_->willClose = [this] { windowWillClose(); };
    panel_->resize(580, 760);
}

FeedbackWindowController::~FeedbackWindowController() = default;

FeedbackWindowController* FeedbackWindowController::current() { return FeedbackWindowSlot::current(); }

void FeedbackWindowController::windowWillClose() { FeedbackWindowSlot::releaseAfterClose(this); }

void FeedbackWindowController::closeCurrent() {
    if (auto* controller = current()) controller->window()->close();
}

void FeedbackWindowController::show(const BetaConfiguration& configuration, const BetaFeedback& feedback) {
    if (FeedbackWindowController* open = current()) {
        // Of a second request just the crash flag counts: its configuration and its other fields
        // are dropped in favour of what the open form holds.
        if (feedback.afterCrash) {
            open->model()->edit([](BetaFeedback& f) {
                f.afterCrash = true;
                f.kind = BetaFeedback::Kind::problem;
            });
        }
        open->window()->bringForward();
        return;
    }
    auto controller = std::make_unique<FeedbackWindowController>(std::make_shared<FeedbackModel>(configuration, feedback));
    BetaPanel* panel = controller->window();
    FeedbackWindowSlot::hold(std::move(controller));
    panel->present();
}

BetaFeedbackButton::BetaFeedbackButton(bool iconOnly, QWidget* parent) : QAbstractButton(parent), iconOnly_(iconOnly) {
    const auto& stored = CorvaneBeta::storedConfiguration();
    std::string maker = stored ? stored->maker.name : BetaMaker::corvaneWorkshop().name;
    setToolTip(QString::fromStdString("Tell " + maker + " about a problem, an idea or something you like"));
    // Icon-only buttons keep an empty text(), which sizeHint() and paintEvent() hand to the style.
    if (!iconOnly_) setText("Beta feedback");
    connect(this, &QAbstractButton::clicked, this, [] { CorvaneBeta::openFeedbackWindow(); });
}

QSize BetaFeedbackButton::sizeHint() const {
    // toSize() rounds to the nearest pixel, so a width of 80.4 would become 80 and cut the
    // drawing; the extra pixel makes it 81.
    return BKSecondaryButtonStyle{true}.sizeFor(text(), true).toSize() + QSize(1, 0);
}

void BetaFeedbackButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    BKSecondaryButtonStyle{true}.draw(painter, QRectF(rect()), text(), isEnabled(), isDown(), drawsDark(this),
                                      "exclamationmark.bubble");
}

std::unique_ptr<platform::ui::MenuItem> BetaFeedbackCommands::makeItem() const {
    auto item = std::make_unique<platform::ui::MenuItem>();
    item->title = "Send Beta Feedback\u2026";
    item->actionName = "openFeedbackWindow";
    item->action = [](platform::ui::MenuItem&) { CorvaneBeta::openFeedbackWindow(); };
    return item;
}

}  // namespace corvane
