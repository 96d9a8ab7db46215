/*
 * Keeps one update window on screen: show() reuses the controller held in the window slot, or
 * makes a model and a controller, puts the controller in the slot and presents its panel. The
 * lambdas set in the constructor carry control back: the panel asks whether it may close and
 * reports its closing, and the model reports when the height must change. Closing cancels the
 * running task and records a standing offer as declined before the slot is given up.
 */
#include "CorvaneBetaKit/updates/UpdateWindowController.h"

#include <QCoreApplication>
#include <QVBoxLayout>

#include "CorvaneBetaKit/core/FeedbackWindowController.h"
#include "CorvaneBetaKit/updates/UpdateView.h"
#include "platform/ui/Menu.h"

namespace corvane {

namespace {

using UpdateWindowSlot = KitWindowSlot<UpdateWindowController>;

int heightFor(bool compact) { return compact ? kUpdateCompactHeight : kUpdateTallHeight; }

}  // namespace

UpdateWindowController::UpdateWindowController(std::shared_ptr<UpdateModel> model)
    : model_(std::move(model)),
      panel_(std::make_unique<BetaPanel>(QSize(kUpdateWindowWidth, kUpdateTallHeight))) {
    panel_->setWindowTitle(QString::fromStdString("Beta Update \u00b7 " + model_->config.appName));
    auto* layout = new QVBoxLayout(panel_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    QWidget* panel = panel_.get();
    // The panel is the view's parent and so outlives it, which is why the view may hold the raw
    // pointer.
    view_ = new UpdateView(model_, [panel] { panel->close(); }, panel);
    layout->addWidget(view_);
    panel_->shouldClose = [this] { return windowShouldClose(); };
    panel_->willClose = [this] { windowWillClose(); };
    // The panel was made tall and onResize isn't set yet, so a compact first stage is brought to
    // its height here.
    panel_->resize(kUpdateWindowWidth, heightFor(model_->stage().isCompact()));
    model_->onResize = [this](bool compact) { fitWindowHeight(compact); };
}

UpdateWindowController::~UpdateWindowController() {
    // The model is shared and may outlive the controller; a callback left in it would hold a dead
    // `this`.
    if (model_->onResize) model_->onResize = nullptr;
}

UpdateWindowController* UpdateWindowController::current() { return UpdateWindowSlot::current(); }

void UpdateWindowController::closeCurrent() {
    if (auto* controller = current()) controller->window()->close();
}

std::shared_ptr<UpdateModel> UpdateWindowController::show(const BetaConfiguration& configuration,
                                                          UpdateModel::Stage stage) {
    if (UpdateWindowController* open = current()) {
        auto kind = open->model()->stage().kind;
        // Work under way keeps its stage, and the `stage` passed in is then dropped.
        if (kind != UpdateModel::Stage::Kind::downloading && kind != UpdateModel::Stage::Kind::installing)
            open->model()->setStage(std::move(stage));
        open->window()->bringForward();
        return open->model();
    }
    auto model = UpdateModel::create(configuration, std::move(stage));
    UpdateWindowSlot::hold(std::make_unique<UpdateWindowController>(model));
    current()->window()->present();
    return model;
}

bool UpdateWindowController::windowShouldClose() const {
    return model_->stage().kind != UpdateModel::Stage::Kind::installing;
}

void UpdateWindowController::windowWillClose() {
    if (const auto& task = model_->task()) task->cancel();
    if (const auto& offer = model_->offered()) recordDeclinedOffer(*offer);
    // A controller that isn't the one in the slot has cancelled and recorded by now, but must not
    // release another's slot.
    if (current() != this) return;
    model_->onResize = nullptr;
    UpdateWindowSlot::releaseAfterClose(this);
}

void UpdateWindowController::fitWindowHeight(bool compact) {
    if (!panel_) return;
    // Qt's frames grow downwards: keeping y keeps the top edge.
    QRect frame = panel_->geometry();
    panel_->setGeometry(frame.x(), frame.y(), kUpdateWindowWidth, heightFor(compact));
}

std::unique_ptr<platform::ui::MenuItem> BetaUpdateCommands::makeItem() const {
    auto item = std::make_unique<platform::ui::MenuItem>();
    item->title = "Check for Beta Update\u2026";
    item->actionName = "checkForUpdate";
    item->action = [](platform::ui::MenuItem&) { checkForUpdate(); };
    return item;
}

}  // namespace corvane
