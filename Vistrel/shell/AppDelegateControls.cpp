// The delegate's side of the controls window: its state as the panel reads
// it, and its answers to the panel's edits (each goes to the colour state,
// which stores and saves it, and is then applied as colour only).
#include "Vistrel/shell/AppDelegate.h"

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/OverlayController.h"
#include "Vistrel/retro/FullscreenSpaceBezels.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/DisplayScalingSession.h"

namespace vistrel {

ControlsWindowOwner AppDelegate::makeControlsOwner() {
    std::weak_ptr<AppDelegate*> weak = self_;
    ControlsWindowOwner owner;
    owner.portrait = services_.portrait;
    owner.displays = [weak] {
        auto self = weak.lock();
        return self ? (*self)->displays : std::vector<DisplayInfo>{};
    };
    owner.colour.selectedDisplayKey = [weak] {
        auto self = weak.lock();
        return self ? (*self)->settings.selectedDisplayKey : std::nullopt;
    };
    // The panel shows the fullscreen Space's remembered frame choice; the delegate's own adjustment stays as it is.
    owner.colour.adjustment = [weak] {
        auto self = weak.lock();
        if (!self) return DisplayAdjustment();
        const BoostSettings& settings = (*self)->settings;
        if (!settings.selectedDisplayKey) return settings.adjustment;
        return FullscreenSpaceBezels::shared().shownAdjustment(*settings.selectedDisplayKey, settings.adjustment);
    };
    ControlsCallbacks& c = owner.callbacks;
    c.onPresetAction = [weak](const PresetAction& action) {
        if (auto self = weak.lock()) (*self)->performPresetAction(action);
    };
    c.onDisplayChanged = [weak](const std::string& key) {
        auto self = weak.lock();
        if (!self) return;
        (*self)->selectDisplay(key);
        (*self)->applySettings();
    };
    // Every edit changes the selected display's adjustment and commits it
    // (the fullscreen Space's remembered frame choice joins with the retro subsystem).
    setAdjustmentEdits(c, [weak](const std::function<void(DisplayAdjustment&)>& change) {
        if (auto self = weak.lock()) (*self)->commitEdit(change);
    });
    c.onRetroFramePreview = [weak](const std::optional<RetroSettings>& retro) {
        auto self = weak.lock();
        if (!self) return;
        AppDelegate& d = **self;
        const CaptureCPUMode mode = d.cpu().mode();
        const bool allowed = mode == CaptureCPUMode::normal || mode == CaptureCPUMode::medium;
        if (allowed && d.settings.selectedDisplayKey && retro)
            d.overlayController->framePreview = std::make_pair(*d.settings.selectedDisplayKey, *retro);
        else
            d.overlayController->framePreview.reset();
        d.applyOverlays();
    };
    c.onReset = [weak] {
        auto self = weak.lock();
        if (!self) return;
        AppDelegate& d = **self;
        d.commitEdit([](DisplayAdjustment& adjustment) { adjustment = DisplayAdjustment(); });
        const CaptureCPUMode mode = d.cpu().mode();
        DisplayScalingController* scaling = d.services_.scaling;
        if (!scaling || !d.settings.selectedDisplayKey || (mode != CaptureCPUMode::normal && mode != CaptureCPUMode::medium))
            return;
        auto session = scaling->session(*d.settings.selectedDisplayKey);
        if (!session) return;
        if (!session->retroActive || *session->retroActive) {
            session->retroActive = false;
            session->retroAttempted = false;
        }
        session->updateRetroResolution();
    };
    return owner;
}

}  // namespace vistrel
