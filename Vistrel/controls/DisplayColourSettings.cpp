/*
 * Keeps one working adjustment in settings.adjustment, backed by a map of adjustments by display
 * key and a map of ties from display keys to preset ids. Edits change the working adjustment or a
 * map entry, then pass through storeEdited, which copies the working adjustment into the selected
 * key's entry and saves. A preset action runs from performPresetAction through perform and the
 * dialogs, and is stored and applied when perform returns true. A tie records which preset a
 * display came from, not its values, so the two can differ and the menu then marks the preset as
 * modified.
 */
#include "Vistrel/controls/DisplayColourSettings.h"

#include <algorithm>

#include "platform/core/Defaults.h"
#include "platform/core/MainThread.h"

namespace vistrel {
namespace plist = platform::plist;

// Hooks may be left empty: the methods test each one before calling it and fall back to no
// displays, level 0 or response 0.
DisplayColourSettings::DisplayColourSettings(platform::Defaults& store, Hooks hooks)
    : defaults(store), presetLibrary(store), hooks_(std::move(hooks)) {}

void DisplayColourSettings::select(const std::optional<std::string>& key) {
    platform::assertMainThread();
    // The outgoing adjustment goes into the map before the key changes; afterwards it would land
    // under the new display. Selecting the current key again simply reads back the value just
    // stored.
    if (settings.selectedDisplayKey) adjustmentsByDisplayKey[*settings.selectedDisplayKey] = settings.adjustment;
    settings.selectedDisplayKey = key;
    // A key without an entry starts from a default adjustment. Its entry is written later, by
    // storeEdited or by the next select.
    auto it = key ? adjustmentsByDisplayKey.find(*key) : adjustmentsByDisplayKey.end();
    settings.adjustment = it != adjustmentsByDisplayKey.end() ? it->second : DisplayAdjustment();
    saveDisplaySettings();
}

void DisplayColourSettings::edit(const std::function<void(DisplayAdjustment&)>& change) {
    platform::assertMainThread();
    // Without a selection the change still reaches settings.adjustment, but storeEdited then
    // returns before storing or saving it.
    change(settings.adjustment);
    storeEdited();
}

void DisplayColourSettings::edit(const std::string& key, const DisplayAdjustment& adjustment) {
    platform::assertMainThread();
    // For the selected key the working adjustment must be replaced, not the map entry: storeEdited
    // copies the working adjustment over that entry, so a value written to the map alone would be
    // lost.
    if (settings.selectedDisplayKey == key) settings.adjustment = adjustment;
    else adjustmentsByDisplayKey[key] = adjustment;
    storeEdited();
}

void DisplayColourSettings::storeEdited() {
    if (!settings.selectedDisplayKey) return;
    adjustmentsByDisplayKey[*settings.selectedDisplayKey] = settings.adjustment;
    saveDisplaySettings();
}

void DisplayColourSettings::saveDisplaySettings() {
    platform::assertMainThread();
    plist::Dictionary ties;
    // The dictionary is rebuilt from scratch on each save, so ties erased in memory disappear from
    // the defaults too.
    for (const auto& [key, id] : presetIDsByDisplayKey) ties[key] = plist::Value(id);
    defaults.set(kPresetIDsByDisplayKeyKey, plist::Value(std::move(ties)));
    if (settings.selectedDisplayKey) defaults.set(kSelectedDisplayKeyKey, plist::Value(*settings.selectedDisplayKey));
    else defaults.remove(kSelectedDisplayKeyKey);
    plist::Dictionary adjustments;
    for (const auto& [key, adjustment] : adjustmentsByDisplayKey) adjustments[key] = adjustment.propertyList();
    defaults.set(kAdjustmentsByDisplayKeyKey, plist::Value(std::move(adjustments)));
}

void DisplayColourSettings::loadDisplaySettings() {
    platform::assertMainThread();
    presetIDsByDisplayKey.clear();
    if (auto stored = defaults.dictionary(kPresetIDsByDisplayKeyKey)) {
        std::map<std::string, std::string> ids;
        bool whole = true;
        for (const auto& [key, value] : *stored) {
            if (const std::string* text = value.asString()) ids[key] = *text;
            else whole = false;
        }
        // One value that is not text discards all the stored ties, whereas a stored adjustment
        // that is not a dictionary is skipped by itself.
        if (whole) presetIDsByDisplayKey = std::move(ids);
    }
    // Read before the adjustments, because the lookup below needs the key to choose the working
    // adjustment. When no adjustments are stored, the map and the working adjustment keep what
    // they held.
    settings.selectedDisplayKey = defaults.string(kSelectedDisplayKeyKey);
    if (auto stored = defaults.dictionary(kAdjustmentsByDisplayKeyKey)) {
        std::map<std::string, DisplayAdjustment> adjustments;
        for (const auto& [key, value] : *stored)
            if (const auto* d = value.asDictionary()) adjustments[key] = DisplayAdjustment::fromPropertyList(*d);
        adjustmentsByDisplayKey = std::move(adjustments);
        auto it = settings.selectedDisplayKey ? adjustmentsByDisplayKey.find(*settings.selectedDisplayKey)
                                              : adjustmentsByDisplayKey.end();
        settings.adjustment = it != adjustmentsByDisplayKey.end() ? it->second : DisplayAdjustment();
    }
}

std::optional<std::string> DisplayColourSettings::selectedPresetID() const {
    platform::assertMainThread();
    if (settings.selectedDisplayKey) {
        // A tie wins even when the adjustment no longer equals the preset's. An untied display
        // counts as neutral if its values match the neutral preset, and otherwise has no id.
        auto tie = presetIDsByDisplayKey.find(*settings.selectedDisplayKey);
        if (tie != presetIDsByDisplayKey.end()) return tie->second;
    }
    if (settings.adjustment == PresetLibrary::neutralPreset().adjustment) return std::string(kNeutralPresetID);
    return std::nullopt;
}

std::vector<PresetMenuItem> DisplayColourSettings::presetMenuItems(std::optional<std::size_t>* selected) const {
    platform::assertMainThread();
    const std::optional<std::string> selectedID = selectedPresetID();
    const std::vector<BoostPreset> presets = presetLibrary.presets();
    // A tied id that matches no preset counts as not found, just like having no id, and brings in
    // the disabled custom row.
    const bool found = selectedID && std::any_of(presets.begin(), presets.end(),
                                                 [&](const BoostPreset& p) { return p.id == *selectedID; });
    std::vector<PresetMenuItem> items;
    if (!found) items.push_back({"Custom (unsaved)", std::nullopt, false});
    for (const BoostPreset& preset : presets) {
        std::string title = preset.name;
        // For example, a display tied to a preset named "Film" and edited since shows "Film
        // (modified)", while the row still carries the preset's id.
        if (selectedID && preset.id == *selectedID && preset.adjustment != settings.adjustment) title += " (modified)";
        items.push_back({title, preset.id, true});
    }
    if (selected) {
        *selected = std::nullopt;
        for (std::size_t i = 0; i < items.size(); ++i) {
            // Without an id the custom row matches, being the one row with no representedObject.
            // An id that no preset has matches no row, and the selection stays none.
            const bool match = selectedID ? items[i].representedObject == selectedID : !items[i].representedObject;
            if (match) {
                *selected = i;
                break;
            }
        }
    }
    return items;
}

void DisplayColourSettings::refreshPresetMenu() {
    platform::assertMainThread();
    PresetMenuHost* host = hooks_.presetMenu ? hooks_.presetMenu() : nullptr;
    if (!host) return;
    std::optional<std::size_t> selected;
    std::vector<PresetMenuItem> items = presetMenuItems(&selected);
    host->setPresetMenu(items, selected);
    const std::optional<std::string> id = selectedPresetID();
    // The custom row has no saved preset behind it, so there is nothing to manage. Neutral is
    // excluded as well, because perform refuses to update, rename or delete it.
    const bool presetFound = selected.has_value() && items[*selected].representedObject.has_value();
    host->setPresetManagementEnabled(host->presetPopupEnabled() && presetFound && id != kNeutralPresetID);
    host->updatePresetTitle();
}

int DisplayColourSettings::level() const {
    std::optional<int> level = hooks_.controlsWindowLevel ? hooks_.controlsWindowLevel() : std::nullopt;
    return level.value_or(0);
}

int DisplayColourSettings::run(const AlertContent& alert, std::string* text) const {
    return hooks_.runAlert ? hooks_.runAlert(alert, text) : 0;
}

AlertContent DisplayColourSettings::presetAlert(const std::string& message, const std::string& detail,
                                                const std::string& action) const {
    platform::assertMainThread();
    AlertContent alert;
    alert.messageText = message;
    alert.informativeText = detail;
    // The action comes first, so callers read kAlertFirstButtonReturn as consent and other
    // responses as a cancel.
    alert.buttons = {action, "Cancel"};
    alert.level = level();
    return alert;
}

std::optional<std::string> DisplayColourSettings::askPresetName(const BoostPreset* current, bool unsavedChanges) {
    platform::assertMainThread();
    AlertContent alert;
    alert.messageText = current ? "Rename Preset" : "Save Preset";
    alert.informativeText =
        unsavedChanges ? "This preset has unsaved adjustments. Enter a name (up to 80 characters), then choose whether "
                         "to keep or replace the original."
                       : "Presets include saturation, colour wheels, selective colour and gamma. Choose a unique name "
                         "(up to 80 characters).";
    alert.buttons = {current ? (unsavedChanges ? "Continue" : "Rename") : "Save", "Cancel"};
    alert.accessory = AlertTextField{current ? current->name : std::string(), "Preset name", 320, 24};
    alert.level = level();
    // Seeded with the field's initial text, so a runner that writes nothing back leaves the
    // current name, or an empty one for a new preset.
    std::string typed = alert.accessory->text;
    if (run(alert, &typed) != kAlertFirstButtonReturn) return std::nullopt;
    // When renaming, the preset's own id goes along so that its present name is not refused as a
    // duplicate. A refused name leads to one more alert and ends the action; the question is not
    // asked again.
    auto accepted =
        presetLibrary.validatedName(typed, current ? std::optional<std::string>(current->id) : std::nullopt);
    if (accepted) return accepted;
    AlertContent refusal;
    refusal.messageText = "Please use a unique preset name";
    refusal.informativeText = "The name must be 1\u201380 characters and cannot duplicate another preset, including " +
                              PresetLibrary::neutralPreset().name + ".";
    refusal.level = level();
    run(refusal);
    return std::nullopt;
}

void DisplayColourSettings::performPresetAction(const PresetAction& action) {
    platform::assertMainThread();
    // The refresh comes first so that the check below sees the current displays. If the selected
    // one is not among them, the action stops before a dialog opens.
    if (hooks_.refreshDisplays) hooks_.refreshDisplays();
    if (!settings.selectedDisplayKey) return;
    const std::string key = *settings.selectedDisplayKey;
    const std::vector<DisplayInfo> displays = hooks_.displays ? hooks_.displays() : std::vector<DisplayInfo>{};
    if (std::none_of(displays.begin(), displays.end(), [&](const DisplayInfo& d) { return d.key == key; })) return;
    if (!perform(action, key)) return;
    storeEdited();  // the action may have changed the edited adjustment
    if (hooks_.applyColour) hooks_.applyColour();
}

bool DisplayColourSettings::perform(const PresetAction& action, const std::string& key) {
    // A copy, so it stays usable while dialogs run and the library changes. An untied display
    // leaves it empty, and update, rename and delete then return false.
    std::optional<BoostPreset> selected;
    if (auto tie = presetIDsByDisplayKey.find(key); tie != presetIDsByDisplayKey.end())
        for (const BoostPreset& preset : presetLibrary.presets())
            if (preset.id == tie->second) selected = preset;
    const bool editable = selected && selected->id != kNeutralPresetID;
    switch (action.kind) {
        case PresetAction::Kind::select:
            for (const BoostPreset& preset : presetLibrary.presets()) {
                if (preset.id != action.id) continue;
                // The preset's values are copied, so later edits to the display leave the preset
                // as it is.
                settings.adjustment = preset.adjustment;
                presetIDsByDisplayKey[key] = preset.id;
                return true;
            }
            return false;
        case PresetAction::Kind::save: {
            auto name = askPresetName(nullptr, false);
            if (!name) return false;
            auto id = presetLibrary.save(*name, settings.adjustment);
            if (!id) return false;
            // Tied after the save has succeeded; a refused save leaves the earlier tie in place.
            presetIDsByDisplayKey[key] = *id;
            return true;
        }
        case PresetAction::Kind::update: {
            if (!editable) return false;
            AlertContent alert = presetAlert("Update \u201C" + selected->name + "\u201D?",
                                             "Replace this saved preset with the current adjustments. Other displays "
                                             "keep their current settings.",
                                             "Update");
            if (run(alert) != kAlertFirstButtonReturn) return false;
            // Changes the library entry alone. Other displays tied to this id keep their own
            // adjustments and show as modified where these now differ.
            presetLibrary.update(selected->id, settings.adjustment);
            return true;
        }
        case PresetAction::Kind::rename:
            return editable && renamePreset(*selected, key);
        case PresetAction::Kind::deletePreset: {
            if (!editable) return false;
            AlertContent alert = presetAlert("Delete \u201C" + selected->name + "\u201D?",
                                             "The saved preset will be removed. Current display adjustments will stay "
                                             "as they are.",
                                             "Delete");
            if (run(alert) != kAlertFirstButtonReturn) return false;
            const std::string id = selected->id;
            presetLibrary.deletePreset(id);
            // Drops the ties of every display to this id, not just the selected one's. Their
            // adjustments remain, so they then show as custom, or as neutral if the values match.
            std::erase_if(presetIDsByDisplayKey, [&](const auto& tie) { return tie.second == id; });
            return true;
        }
    }
    return false;
}

bool DisplayColourSettings::renamePreset(const BoostPreset& preset, const std::string& key) {
    // Without pending edits the name is the only thing to change, so the second dialog is skipped.
    const bool unchanged = preset.adjustment == settings.adjustment;
    auto name = askPresetName(&preset, !unchanged);
    if (!name) return false;
    if (unchanged) {
        presetLibrary.rename(preset.id, *name);
        return true;
    }
    // A separate preset needs a name no preset has, the renamed one included.
    const bool canSaveAsNew = presetLibrary.validatedName(*name).has_value();
    AlertContent alert = makePresetSaveAlert(preset.name, *name, canSaveAsNew);
    alert.level = level();
    const int response = run(alert);
    // The first button saves a separate preset and the second replaces the renamed one; other
    // responses change nothing.
    if (response != kAlertFirstButtonReturn && response != kAlertFirstButtonReturn + 1) return false;
    // Checked again after the modal dialog: the preset must still be saved and the name still
    // acceptable for it. The replacing branch relies on this when it dereferences validatedName.
    if (!presetLibrary.savedPreset(preset.id) || !presetLibrary.validatedName(*name, preset.id)) return false;
    if (response == kAlertFirstButtonReturn) {
        auto id = presetLibrary.save(*name, settings.adjustment);
        if (!id) return false;
        // The original preset stays as it was, and this display alone moves to the new one.
        presetIDsByDisplayKey[key] = *id;
        return true;
    }
    // Name and values change in place under the same id, so existing ties stay correct. The loop
    // writes to the library's list directly, which is why persist has to follow.
    for (BoostPreset& stored : presetLibrary.saved) {
        if (stored.id != preset.id) continue;
        stored.name = *presetLibrary.validatedName(*name, preset.id);
        stored.adjustment = settings.adjustment;
        break;
    }
    presetLibrary.persist();
    return true;
}

}  // namespace vistrel
