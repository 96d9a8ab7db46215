/*
 * Holds the installed views in one function-local record together with the button widths measured
 * from them. A width is measured on first request by building a temporary button, and later
 * requests read the cached number.
 */
#include "Vistrel/ui/BetaKitViews.h"

#include <QWidget>
#include <array>
#include <cmath>

#include "platform/core/MainThread.h"

namespace vistrel {

namespace {
struct InstalledBetaKitViews {
    std::shared_ptr<BetaKitViews> views;
    std::array<std::optional<double>, 2> fittingWidths;  // label, icon only
};
InstalledBetaKitViews& installedBetaKitViews() {
    static InstalledBetaKitViews installed;
    return installed;
}
}  // namespace

void installBetaKitViews(std::shared_ptr<BetaKitViews> views) {
    platform::assertMainThread();
    // Replacing the whole record drops the old widths with the old views, so no width outlives the
    // button it was measured on.
    installedBetaKitViews() = InstalledBetaKitViews{std::move(views), {}};
}

BetaKitViews* betaKitViews() { return installedBetaKitViews().views.get(); }

std::optional<double> feedbackButtonFittingWidth(bool iconOnly) {
    platform::assertMainThread();
    InstalledBetaKitViews& installed = installedBetaKitViews();
    if (!installed.views) return std::nullopt;
    std::optional<double>& width = installed.fittingWidths[iconOnly ? 1 : 0];
    if (!width) {
        std::unique_ptr<QWidget> button = installed.views->makeFeedbackButton(iconOnly);
        // A null button is cached as 0, which callers can tell from the nullopt of no views.
        width = button ? std::ceil(static_cast<double>(button->sizeHint().width())) : 0.0;
    }
    return width;
}

}  // namespace vistrel
