/*
 * Builds a panel from the given frame, level and opacity plus fixed presentation settings. It is
 * not shown here: callers add the content and order it to the front.
 */
#include "Vistrel/restoration/PresentationWindow.h"

#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "platform/core/MainThread.h"

namespace vistrel {

std::unique_ptr<ClickThroughCaptureWindow> makePresentationWindow(const PresentationWindowOptions& options) {
    platform::assertMainThread();
    auto window = std::make_unique<ClickThroughCaptureWindow>(options.frame, platform::ui::style::nonactivatingPanel);
    window->setOpaque(options.opaque);
    window->setHasShadow(false);
    window->setIgnoresMouseEvents(true);
    // Panels may hide when their application loses focus; these must stay up while another one is
    // active.
    window->setHidesOnDeactivate(false);
    window->setLevel(options.level);
    window->setCollectionBehavior(kPresentationCollectionBehaviour);
    window->setSharingType(platform::ui::SharingType::none);
    return window;
}

}  // namespace vistrel
