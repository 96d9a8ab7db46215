// The section's "+ Add Sidecar iPad" button, its menu of iPads and the
// alert of a failed connect.
#include <QString>
#include <algorithm>

#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "Vistrel/wallpaper/GiantWallpaperView.h"
#include "Vistrel/wallpaper/WallpaperHoverPresenter.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace vistrel {

namespace ui = platform::ui;

// Title, visibility and enabled state are all recomputed here from sidecarAdd and active, then
// layout() runs because the new title may need another width.
void GiantWallpaperView::updateAddSidecarButton() {
    platform::assertMainThread(system_.mainRunLoop());
    const bool busy = sidecarAdd->busy;
    addSidecarButton->setTitle(busy ? "Connecting…" : "+ Add Sidecar iPad");
    // A connect under way keeps the button visible even if candidates has become empty, so
    // "Connecting…" still shows; an inactive section hides it in both cases.
    addSidecarButton->setHidden(!(active && (!sidecarAdd->candidates.empty() || busy)));
    // An unset mayConnect counts as permission.
    addSidecarButton->setEnabled(!busy && (!sidecarAdd->mayConnect || sidecarAdd->mayConnect()));
    layout();
}

void GiantWallpaperView::addSidecar() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!active || !isReachableThroughOverlay(this) || !isApplicationActiveAndKey()) return;
    // The enabled state is only as fresh as the last updateAddSidecarButton, so busy and
    // mayConnect are asked again at the click.
    if (sidecarAdd->busy || (sidecarAdd->mayConnect && !sidecarAdd->mayConnect())) return;
    endHoverAudition();
    hoverPresenter_->dismiss();
    // One copy, taken after the hover preview is gone, serves the size tests, the direct connect
    // and the menu.
    const std::vector<SidecarAddController::Candidate> candidates = sidecarAdd->candidates;
    if (candidates.empty()) return;
    if (candidates.size() == 1) return connectSidecar(candidates.front().id);
    // Set before popUp, so a didClose that arrives during that call is not overwritten by a late
    // true.
    sidecarMenuOpen = true;
    sidecarMenu_ = makeSidecarMenu(candidates);
    std::weak_ptr<int> alive = alive_;
    sidecarMenu_->didClose = [this, alive](ui::Menu&) {
        if (alive.lock()) sidecarMenuOpen = false;
    };
    sidecarMenu_->popUp(addSidecarButton->mapToGlobal(QPoint(0, int(addSidecarButton->bounds().bottom() + 3))));
}

std::unique_ptr<ui::Menu> GiantWallpaperView::makeSidecarMenu(const std::vector<SidecarAddController::Candidate>& candidates) {
    platform::assertMainThread(system_.mainRunLoop());
    auto menu = std::make_unique<ui::Menu>();
    std::weak_ptr<int> alive = alive_;
    for (const SidecarAddController::Candidate& candidate : candidates) {
        const QString name = QString::fromStdString(candidate.name);
        // The count includes the candidate itself, so above 1 means a real namesake: "Studio" and
        // "studio" both get kind and model added, a lone "Desk" stays plain.
        const auto namesake = std::count_if(candidates.begin(), candidates.end(), [&](const auto& other) {
            return QString::fromStdString(other.name).compare(name, Qt::CaseInsensitive) == 0;
        });
        std::string title = candidate.name;
        if (namesake > 1) title += " — " + candidate.kind + " (" + candidate.model + ")";
        ui::MenuItem& item = menu->addItem(title, "chooseSidecar:", [this, alive](ui::MenuItem& sender) {
            if (alive.lock()) chooseSidecar(sender);
        });
        item.target = this;
        // The id travels with the item and chooseSidecar reads it back, so equal titles cannot mix
        // up two iPads.
        item.representedObject = candidate.id;
    }
    return menu;
}

void GiantWallpaperView::chooseSidecar(ui::MenuItem& item) {
    platform::assertMainThread(system_.mainRunLoop());
    if (item.representedObject) connectSidecar(*item.representedObject);
}

void GiantWallpaperView::connectSidecar(const std::string& id) {
    platform::assertMainThread(system_.mainRunLoop());
    // A menu choice comes some time after addSidecar's checks, so the view's state is tested
    // again.
    if (!active || !isReachableThroughOverlay(this) || !isApplicationActiveAndKey()) return;
    std::weak_ptr<int> alive = alive_;
    // The answer may come after the view has gone; the weak token is tested before this is used.
    sidecarAdd->connect(id, [this, alive](std::optional<std::string> message) {
        if (alive.lock()) finishSidecarConnect(message);
    });
}

void GiantWallpaperView::finishSidecarConnect(const std::optional<std::string>& message) {
    platform::assertMainThread(system_.mainRunLoop());
    showSidecarAlert(message);
}

void GiantWallpaperView::showSidecarAlert(const std::optional<std::string>& message) {
    platform::assertMainThread(system_.mainRunLoop());
    ui::Window* w = window();
    // No message means nothing to report, and the sheet needs a visible window to attach to. An
    // unset scalingClosing_ counts as not closing.
    if (!message || !w || !w->isVisible() || (scalingClosing_ && scalingClosing_())) return;
    ui::Alert alert;
    alert.messageText = "iPad could not connect";
    alert.informativeText = *message;
    alert.buttons = {"OK"};
    alert.beginSheetModal(*w, [](int) {});
}

}  // namespace vistrel
