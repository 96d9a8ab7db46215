#include "CorvaneBetaKit/core/FeedbackWindowController.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include "CorvaneBetaKit/core/BetaFeedbackView.h"
#include "CorvaneBetaKit/core/BetaStyles.h"
#include "CorvaneBetaKit/core/CorvaneBeta.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Symbols.h"

namespace corvane {

namespace {

std::unique_ptr<FeedbackWindowController>& currentSlot() {
    static std::unique_ptr<FeedbackWindowController> slot;
    return slot;
}

// The open window goes with the application object (its post routines run
// first in its destructor), never after it with the process's statics.
void releaseCurrentWindow() { currentSlot().reset(); }

}  // namespace

BetaPanel::BetaPanel(const QSize& contentSize) : QWidget(nullptr, Qt::Window) {
    // Close and resize, no minimise.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    resize(contentSize);
}

void BetaPanel::present() {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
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

FeedbackWindowController* FeedbackWindowController::current() { return currentSlot().get(); }

void FeedbackWindowController::windowWillClose() {
    // Released once the close has finished; the next opening starts afresh.
    if (currentSlot().get() != this) return;
    FeedbackWindowController* closing = currentSlot().release();
    QMetaObject::invokeMethod(qApp, [closing] { delete closing; }, Qt::QueuedConnection);
}

void FeedbackWindowController::closeCurrent() {
    if (auto* controller = current()) controller->window()->close();
}

void FeedbackWindowController::show(const BetaConfiguration& configuration, const BetaFeedback& feedback) {
    if (FeedbackWindowController* open = current()) {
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
    currentSlot() = std::move(controller);
    qRemovePostRoutine(releaseCurrentWindow);
    qAddPostRoutine(releaseCurrentWindow);
    panel->present();
}

BetaFeedbackButton::BetaFeedbackButton(bool iconOnly, QWidget* parent) : QAbstractButton(parent), iconOnly_(iconOnly) {
    const auto& stored = CorvaneBeta::storedConfiguration();
    std::string maker = stored ? stored->maker.name : BetaMaker::corvaneWorkshop().name;
    setToolTip(QString::fromStdString("Tell " + maker + " about a problem, an idea or something you like"));
    if (!iconOnly_) setText("Beta feedback");
    connect(this, &QAbstractButton::clicked, this, [] { CorvaneBeta::openFeedbackWindow(); });
}

QSize BetaFeedbackButton::sizeHint() const {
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
