#pragma once
// The one owner of the per-display colour state (the selection, the edited
// adjustment, every display's adjustment, the display-to-preset ties, the
// preset library): selecting a display and editing an adjustment happen here
// and nowhere else; its storage in the app defaults, the preset popup's
// contents and the preset actions with their dialogs. The delegate owns one
// and forwards its same-named members. Main thread only; the dialogs run
// modally through the alert runner.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/controls/ControlsTypes.h"
#include "Vistrel/controls/PresetLibrary.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/recovery/AlertNearPointer.h"

namespace platform {
class Defaults;
}

namespace vistrel {

inline constexpr const char* kPresetIDsByDisplayKeyKey = "presetIDsByDisplayKey";
inline constexpr const char* kSelectedDisplayKeyKey = "selectedDisplayKey";
inline constexpr const char* kAdjustmentsByDisplayKeyKey = "adjustmentsByDisplayKey";

struct PresetMenuItem {
    std::string title;
    std::optional<std::string> representedObject;  // the preset id
    bool enabled = true;
    bool operator==(const PresetMenuItem&) const = default;
};

// The controls panel's preset popup and its management pull-down.
class PresetMenuHost {
public:
    virtual ~PresetMenuHost() = default;
    virtual bool presetPopupEnabled() const = 0;
    // Replaces the items; `selected` none leaves the selection to the popup.
    virtual void setPresetMenu(const std::vector<PresetMenuItem>& items, std::optional<std::size_t> selected) = 0;
    virtual void setPresetManagementEnabled(bool enabled) = 0;
    virtual void updatePresetTitle() = 0;
};

class DisplayColourSettings {
public:
    struct Hooks {
        // Rebuilds the delegate's display list; `displays` then reads it.
        std::function<void()> refreshDisplays;
        std::function<std::vector<DisplayInfo>()> displays;
        // Applies the edited colour to every display (and refreshes the panel).
        std::function<void()> applyColour;
        // Runs an alert modally near the pointer; writes the field's text.
        std::function<int(const AlertContent&, std::string* accessoryText)> runAlert;
        // The controls window's level; none when there is no window.
        std::function<std::optional<int>()> controlsWindowLevel;
        // The panel's preset popup; null when there is no controls window.
        std::function<PresetMenuHost*()> presetMenu;
    };

    DisplayColourSettings(platform::Defaults& defaults, Hooks hooks);
    DisplayColourSettings(const DisplayColourSettings&) = delete;
    DisplayColourSettings& operator=(const DisplayColourSettings&) = delete;

    platform::Defaults& defaults;
    // The selected display, its edited adjustment and every display's stored
    // one; `adjustment` and the selected key's entry change together.
    BoostSettings settings;
    std::map<std::string, std::string> presetIDsByDisplayKey;
    // The stored adjustments: the same map as `settings.adjustmentsByDisplayKey`.
    std::map<std::string, DisplayAdjustment>& adjustmentsByDisplayKey = settings.adjustmentsByDisplayKey;
    PresetLibrary presetLibrary;

    // Makes `key` (none: no display) the selected display: the edited
    // adjustment stays stored under the display it belonged to, the new one's
    // stored adjustment (else neutral) becomes the edited one; saved.
    void select(const std::optional<std::string>& key);
    // Changes the selected display's adjustment and stores it (saved while a
    // display is selected).
    void edit(const std::function<void(DisplayAdjustment&)>& change);
    // Replaces the adjustment of `key`, the edited one too when `key` is selected.
    void edit(const std::string& key, const DisplayAdjustment& adjustment);

    // Writes the ties, the selected key (removed when none) and every adjustment.
    void saveDisplaySettings();
    // Reads what saveDisplaySettings wrote: ties only when every one is text,
    // the selected key, and every adjustment (the selected one becomes `settings.adjustment`).
    void loadDisplaySettings();
    // The selected display's tie, else "neutral" for the neutral adjustment.
    std::optional<std::string> selectedPresetID() const;
    // The popup's items and the item to select, as refreshPresetMenu fills them.
    std::vector<PresetMenuItem> presetMenuItems(std::optional<std::size_t>* selected = nullptr) const;
    void refreshPresetMenu();
    AlertContent presetAlert(const std::string& message, const std::string& detail, const std::string& action) const;
    // The accepted name, or none (cancelled or refused, the refusal shown).
    std::optional<std::string> askPresetName(const BoostPreset* current, bool unsavedChanges);
    void performPresetAction(const PresetAction& action);

private:
    // The edited adjustment stored under the selected key and saved; nothing without a selection.
    void storeEdited();
    int level() const;
    int run(const AlertContent& alert, std::string* text = nullptr) const;
    // False when the action ended early (nothing to store or apply).
    bool perform(const PresetAction& action, const std::string& key);
    bool renamePreset(const BoostPreset& preset, const std::string& key);

    Hooks hooks_;
};

}  // namespace vistrel
