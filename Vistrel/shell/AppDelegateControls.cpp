// The delegate's side of the controls window: its state as the panel reads
// it, and its answers to the panel's edits (each goes to the colour state,
// which stores and saves it, and is then applied as colour only).
#include "Vistrel/shell/AppDelegate.h"

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/retro/FullscreenSpaceBezels.h"
#include "Vistrel/scaling/DisplayScalingController.h"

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
        return (*self)->services_.spaceBezels->shownAdjustment(*settings.selectedDisplayKey, settings.adjustment);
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
        if (auto self = weak.lock()) (*self)->colour_->edit(change);
    });
    c.onRetroFramePreview = [weak](const std::optional<RetroSettings>& retro) {
        if (auto self = weak.lock()) (*self)->colour_->previewRetroFrame(retro);
    };
    c.onReset = [weak] {
        if (auto self = weak.lock()) (*self)->colour_->resetSelected();
    };
    return owner;
}

}  // namespace vistrel
