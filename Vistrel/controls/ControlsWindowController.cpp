#include "Vistrel/controls/ControlsWindowController.h"

#include <algorithm>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/scaling/ResolutionStableWindow.h"
#include "Vistrel/ui/AppHoverHelp.h"
#include "Vistrel/ui/AppTheme.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/Screens.h"
#include "platform/ui/Window.h"

namespace vistrel {

double controlsWindowHeight(std::optional<double> mainVisibleHeight) {
    const double height = mainVisibleHeight ? std::max(*mainVisibleHeight - 70, 500.0) : 830;
    return std::min(height, 860.0);
}

namespace {

std::optional<platform::ScreenInfo> mainScreen(platform::System& system) {
    auto* screens = system.find<platform::Screens>();
    if (!screens) return std::nullopt;
    auto list = screens->screens();
    if (list.empty()) return std::nullopt;
    return list.front();
}

}  // namespace

ControlsWindowController::ControlsWindowController(platform::System& system, const std::vector<DisplayInfo>& displays,
                                                   const BoostSettings& settings, ControlsCallbacks callbacks,
                                                   ControlsParts parts)
    : system_(system) {
    // 2. The panel, filled and switched to Manage displays.
    controlsView_ = new ControlsView(displays, settings, std::move(callbacks), std::move(parts));

    // 3-4. The window.
    const auto screen = mainScreen(system);
    const double height =
        controlsWindowHeight(screen ? std::optional<double>(screen->visibleFrame.height()) : std::nullopt);
    namespace style = platform::ui::style;
    window_ = std::make_unique<ResolutionStableWindow>(
        platform::Rect(0, 0, kControlsWindowWidth, height),
        style::titled | style::closable | style::miniaturizable | style::resizable, system.clock());
    window_->setTitle("Vistrel");
    window_->setCollectionBehavior(platform::ui::collection::moveToActiveSpace | platform::ui::collection::fullScreenAuxiliary |
                                   platform::ui::collection::canJoinAllApplications);
    window_->setContentMinSize({560, 540});
    window_->setContentMaxSize({1440, 1180});

    // 5. The scrolled panel.
    scrollView_ = new ControlsScrollView();
    window_->setContentView(scrollView_);
    controlsView_->setFrame(QRectF(0, 0, kControlsWindowWidth, 860));
    scrollView_->setDocumentView(controlsView_);
    controlsView_->viewDidMoveToWindow();
    controlsView_->update(controlsView_->displays, controlsView_->settings);
    controlsView_->setMode(ControlsMode::manage, false);
    scrollView_->tile();
    scrollView_->scrollToPoint({0, 0});
    std::weak_ptr<int> alive = alive_;
    window_->scrollContentToTop = [this, alive] {
        if (!alive.expired()) scrollView_->scrollToPoint({0, 0});
    };

    // 6. Level, sharing, centred on the main screen.
    window_->setLevel(0);
    window_->setSharingType(platform::ui::SharingType::readOnly);
    if (screen) {
        const platform::Rect v = screen->visibleFrame;
        window_->setFrame(platform::Rect(v.origin.x + (v.width() - kControlsWindowWidth) / 2,
                                         v.origin.y + (v.height() - height) / 2, kControlsWindowWidth, height),
                          false);
    }

    // 7. Match state, hover help, observers.
    matchDisplays = displays;
    matchSelectedKey = settings.selectedDisplayKey;
    AppHoverHelp::shared().start();
    controlsView_->onImageMatch = [this, alive] {
        if (!alive.expired()) enterImageMatch();
    };
    observers_.push_back(system.notificationCenter().addObserver(
        kCaptureCPUChangedNotification, [this, alive](const platform::Notification&) {
            if (!alive.expired()) cpuModeChanged();
        }));
    const std::string number = std::to_string(window_->windowNumber());
    observers_.push_back(system.notificationCenter().addObserver(
        platform::ui::kWindowWillCloseNotification, [this, alive, number](const platform::Notification& n) {
            if (!alive.expired() && n.object == number) windowWillClose();
        }));
    window_->onMatchEscape = [this, alive] {
        if (!alive.expired()) leaveImageMatch();
    };
    refreshImageMatch();
}

ControlsWindowController::~ControlsWindowController() {
    alive_.reset();
    observers_.clear();
}

void ControlsWindowController::showWindow() {
    window_->makeKeyAndOrderFront();
    window_->fitToBestScreen();
    if (controlsView_->hasPresentedTemperatureIntroduction) return;
    controlsView_->hasPresentedTemperatureIntroduction = true;
    if (controlsView_->controlsMode == ControlsMode::detailed) controlsView_->introduceFineLabels();
}

void ControlsWindowController::update(const std::vector<DisplayInfo>& displays, const BoostSettings& settings) {
    controlsView_->update(displays, settings);
    matchDisplays = displays;
    matchSelectedKey = settings.selectedDisplayKey;
    refreshImageMatch();
}

void ControlsWindowController::windowWillClose() { leaveImageMatch(); }

void ControlsWindowController::cpuModeChanged() { refreshImageMatch(); }

// The match board and its windows come with the side-by-side match.
void ControlsWindowController::enterImageMatch() {}
void ControlsWindowController::leaveImageMatch() { matchReferenceKey.reset(); }

void ControlsWindowController::refreshImageMatch() {
    controlsView_->updateImageMatchButton(matchSelectedDisplay().has_value(), isMatching());
}

std::optional<DisplayInfo> ControlsWindowController::matchReferenceDisplay() const {
    auto byKey = [&](const std::string& key) -> std::optional<DisplayInfo> {
        for (const DisplayInfo& d : matchDisplays)
            if (d.key == key) return d;
        return std::nullopt;
    };
    if (matchReferenceKey) return byKey(*matchReferenceKey);
    if (matchDisplays.empty()) return std::nullopt;
    if (auto* services = system_.find<platform::DisplayServices>()) {
        for (const DisplayInfo& d : matchDisplays)
            if (services->isBuiltin(d.id)) return d;
        const platform::DisplayID main = services->mainDisplayID();
        for (const DisplayInfo& d : matchDisplays)
            if (d.captureID.value_or(d.id) == main) return d;
    }
    return matchDisplays.front();
}

std::optional<DisplayInfo> ControlsWindowController::matchSelectedDisplay() const {
    if (!matchSelectedKey) return std::nullopt;
    const auto reference = matchReferenceDisplay();
    for (const DisplayInfo& d : matchDisplays)
        if (d.key == *matchSelectedKey) {
            if (reference && reference->key == d.key) return std::nullopt;
            return d;
        }
    return std::nullopt;
}

}  // namespace vistrel
