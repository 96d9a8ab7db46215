/*
 * Drives DisplayColourSettings with no real screen or dialog: hooks hand it two displays, a
 * scripted alert runner and a recording popup, and the tests then check the alerts, the popup, the
 * public maps and the stored defaults. Answers must be queued before the action that raises the
 * alerts, because the alert hook takes them from the front of the queue while the action runs.
 * Persistence is checked by reading appDefaults() directly or by building a second object over it.
 */
#include <gtest/gtest.h>

#include <deque>

#include "Vistrel/controls/DisplayColourSettings.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "platform/core/Defaults.h"

namespace vistrel {
namespace {

// The panel's popup as the settings fill it.
class RecordingMenu final : public PresetMenuHost {
public:
    bool enabled = true;
    std::vector<PresetMenuItem> items;
    // Index into items, replaced together with them, so selectedTitle() indexes without a range
    // check and relies on the two matching.
    std::optional<std::size_t> selected;
    bool management = false;
    int titleUpdates = 0;
    bool presetPopupEnabled() const override { return enabled; }
    void setPresetMenu(const std::vector<PresetMenuItem>& i, std::optional<std::size_t> s) override {
        items = i;
        selected = s;
    }
    void setPresetManagementEnabled(bool e) override { management = e; }
    void updatePresetTitle() override { ++titleUpdates; }
    std::string selectedTitle() const { return selected ? items[*selected].title : "<none>"; }
};

// One scripted answer: the response and, for the name dialog, the typed name.
struct Answer {
    // 1000 presses the alert's first button and 1001 the second, as the button titles checked in
    // the tests show.
    int response;
    std::string text;
};

// The hooks capture this and read the members when called, so a test can change displays, menu or
// withWindow halfway and the next action sees the change.
class DisplayColourSettingsTest : public testing::KitTest {
protected:
    DisplayColourSettingsTest() {
        // "studio" is added last, so a later displays.pop_back() detaches exactly the display that
        // is selected below.
        for (auto [id, key] : {std::pair<std::uint32_t, const char*>{1, "laptop"}, {2, "studio"}}) {
            DisplayInfo display;
            display.id = id;
            display.key = key;
            displays.push_back(display);
        }
        DisplayColourSettings::Hooks hooks;
        hooks.refreshDisplays = [this] { ++refreshes; };
        hooks.displays = [this] { return displays; };
        // Refreshes the popup as well as counting, so a test can check the menu straight after an
        // applied action without refreshing it itself.
        hooks.applyColour = [this] {
            ++applies;
            state->refreshPresetMenu();
        };
        // With the queue empty it returns 0, which is neither button, so an alert the test gave no
        // answer for is still recorded but agrees to nothing. The typed name is handed over
        // whatever the response is, and only if the caller passed somewhere to put it.
        hooks.runAlert = [this](const AlertContent& alert, std::string* text) {
            alerts.push_back(alert);
            if (answers.empty()) return 0;
            Answer a = answers.front();
            answers.pop_front();
            if (text) *text = a.text;
            return a.response;
        };
        hooks.controlsWindowLevel = [] { return std::optional<int>(3); };
        hooks.presetMenu = [this]() -> PresetMenuHost* { return withWindow ? &menu : nullptr; };
        state = std::make_unique<DisplayColourSettings>(appDefaults(), hooks);
        // Preset actions need a selected display that is also attached, so one is chosen before a
        // test body runs.
        state->settings.selectedDisplayKey = "studio";
    }

    // Differs from the neutral adjustment in tint alone, so comparing two of these compares their
    // tints.
    static DisplayAdjustment tinted(float tint) {
        DisplayAdjustment a;
        a.tint = tint;
        return a;
    }
    // Accepts the name dialog, then finds the new preset's id through the tie that saving leaves
    // on "studio". at() throws if there is no tie, so call it with an unused name while "studio"
    // is selected.
    std::string savePreset(const std::string& name) {
        answers.push_back({1000, name});
        state->performPresetAction(PresetAction::make(PresetAction::Kind::save));
        return state->presetIDsByDisplayKey.at("studio");
    }

    std::vector<DisplayInfo> displays;
    std::unique_ptr<DisplayColourSettings> state;
    RecordingMenu menu;
    // When false, the presetMenu hook returns null, as if the panel had no window.
    bool withWindow = true;
    // Used front to back. An answer left over would go to the next alert, so queue as many as the
    // action will ask for.
    std::deque<Answer> answers;
    // Grows through the whole test, so clear it before checking a later action's alerts from index
    // 0.
    std::vector<AlertContent> alerts;
    int refreshes = 0;
    int applies = 0;
};

TEST_F(DisplayColourSettingsTest, PopupShowsNeutralCustomAndModifiedStates) {
    state->refreshPresetMenu();
    EXPECT_EQ(menu.selectedTitle(), "Neutral (no changes)");
    EXPECT_EQ(menu.items.size(), 1u);
    EXPECT_FALSE(menu.management);  // the neutral preset cannot be managed
    EXPECT_EQ(menu.titleUpdates, 1);

    // Written to the field directly, so no preset is tied; the refresh has to tell from the
    // adjustment alone that it is not neutral.
    state->settings.adjustment = tinted(0.3f);
    state->refreshPresetMenu();
    ASSERT_EQ(menu.items.size(), 2u);
    // The unsaved state gets an item of its own at the front, which takes the count from 1 to 2,
    // but showing it must not create a tie.
    EXPECT_EQ(menu.items[0], (PresetMenuItem{"Custom (unsaved)", std::nullopt, false}));
    EXPECT_EQ(menu.selected, 0u);
    EXPECT_TRUE(state->presetIDsByDisplayKey.empty());

    const std::string id = savePreset("Warm");
    EXPECT_EQ(menu.selectedTitle(), "Warm");
    EXPECT_TRUE(menu.management);
    state->settings.adjustment = tinted(-0.5f);  // an edit keeps the tie
    state->refreshPresetMenu();
    EXPECT_EQ(menu.selectedTitle(), "Warm (modified)");
    EXPECT_EQ(menu.items.size(), 2u);  // no custom item while tied
    // Tie and preset are unchanged, so the disabled popup alone has to switch management off.
    menu.enabled = false;
    state->refreshPresetMenu();
    EXPECT_FALSE(menu.management);

    // Selecting the preset that is already tied discards the edit: the tint goes from -0.5 back to
    // the saved 0.3. The popup is still disabled here, and the action works all the same.
    state->performPresetAction(PresetAction::select(id));
    EXPECT_EQ(state->settings.adjustment, tinted(0.3f));
    EXPECT_EQ(menu.selectedTitle(), "Warm");
    // Selecting stores the adjustment for the display too, and does not stop at the edited copy.
    EXPECT_EQ(state->adjustmentsByDisplayKey.at("studio"), tinted(0.3f));

    withWindow = false;  // without a window nothing is filled
    // This leaves selected at its old index, so selectedTitle() must not be called from here on.
    menu.items.clear();
    state->refreshPresetMenu();
    EXPECT_TRUE(menu.items.empty());
}

// Selection and edits have one owner: each display keeps its own adjustment
// across selections, and every edit is stored and saved at once.
TEST_F(DisplayColourSettingsTest, SelectingAndEditingKeepEachDisplaysOwnAdjustmentStoredAndSaved) {
    // This overload edits the selected display; the one with a key edits the named display,
    // selected or not.
    state->edit([](DisplayAdjustment& a) { a.tint = 0.3f; });
    EXPECT_EQ(state->settings.adjustmentsByDisplayKey.at("studio"), tinted(0.3f));  // one map, not a copy
    state->select("laptop");
    EXPECT_EQ(state->settings.adjustment, DisplayAdjustment());  // nothing stored for it yet: neutral
    state->edit("studio", tinted(0.6f));  // a frame's change on the other display
    EXPECT_EQ(state->settings.adjustment, DisplayAdjustment());
    state->edit("laptop", tinted(-0.2f));  // on the selected one, it is the edited adjustment
    EXPECT_EQ(state->settings.adjustment, tinted(-0.2f));
    state->select("studio");
    EXPECT_EQ(state->settings.adjustment, tinted(0.6f));

    // A second owner over the same defaults reads back exactly this state.
    DisplayColourSettings reread(appDefaults(), {});
    // It was built with empty hooks, so the selection and both adjustments have to come from the
    // defaults alone.
    reread.loadDisplaySettings();
    EXPECT_EQ(reread.settings.selectedDisplayKey, "studio");
    EXPECT_EQ(reread.settings.adjustment, tinted(0.6f));
    EXPECT_EQ(reread.adjustmentsByDisplayKey.at("laptop"), tinted(-0.2f));

    // Without a selection an edit changes only the edited adjustment.
    state->select(std::nullopt);
    state->edit([](DisplayAdjustment& a) { a.tint = 0.9f; });
    EXPECT_EQ(state->adjustmentsByDisplayKey.size(), 2u);
    // Clearing the selection removes the stored key, and both displays keep their map entries.
    EXPECT_FALSE(appDefaults().string(kSelectedDisplayKeyKey));
    EXPECT_EQ(applies, 0);  // applying is the owner's caller's step
}

TEST_F(DisplayColourSettingsTest, SavingAsksForAUniqueNameAndStoresEverything) {
    state->settings.adjustment = tinted(0.3f);
    // The bare word is refused as well, in lower case, although the title shown for the built-in
    // preset is longer.
    answers.push_back({1000, "neutral"});
    state->performPresetAction(PresetAction::make(PresetAction::Kind::save));
    // One answer serves two alerts: the refusal finds the queue empty and gets 0, and the save
    // ends there without asking for a name again.
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].messageText, "Save Preset");
    EXPECT_EQ(alerts[0].buttons[0].title, "Save");
    ASSERT_TRUE(alerts[0].accessory);
    EXPECT_EQ(alerts[0].accessory->text, "");
    EXPECT_EQ(alerts[0].accessory->placeholder, "Preset name");
    // The 3 comes from the controlsWindowLevel hook, so the alert is placed relative to the
    // controls window.
    EXPECT_EQ(alerts[0].level, 3);
    EXPECT_EQ(alerts[1].messageText, "Please use a unique preset name");
    EXPECT_EQ(alerts[1].informativeText,
              "The name must be 1\u201380 characters and cannot duplicate another preset, including Neutral (no changes).");
    EXPECT_TRUE(alerts[1].buttons.empty());
    EXPECT_EQ(applies, 0);
    EXPECT_TRUE(state->presetLibrary.saved.empty());

    // The name itself would be accepted, so this shows that the response decides and typed text is
    // ignored on Cancel.
    answers.push_back({1001, "Night"});  // Cancel
    state->performPresetAction(PresetAction::make(PresetAction::Kind::save));
    EXPECT_EQ(applies, 0);

    // The blanks around the name are trimmed before storing, and the cancelled attempt has not
    // used the name up.
    const std::string id = savePreset(" Night ");
    EXPECT_EQ(applies, 1);
    // Refreshes add up over the refused, the cancelled and the successful save, while applies has
    // risen only for the one that stored something.
    EXPECT_EQ(refreshes, 3);
    EXPECT_EQ(state->presetLibrary.saved.at(0).name, "Night");
    // Read from the raw defaults rather than through state, so a change held only in memory would
    // fail here.
    auto& defaults = appDefaults();
    EXPECT_EQ(*defaults.dictionary(kPresetIDsByDisplayKeyKey)->at("studio").asString(), id);
    EXPECT_EQ(*defaults.string(kSelectedDisplayKeyKey), "studio");
    EXPECT_EQ(DisplayAdjustment::fromPropertyList(*defaults.dictionary(kAdjustmentsByDisplayKeyKey)->at("studio").asDictionary()),
              tinted(0.3f));
    // A missing selection is saved by removing the key, not by leaving the old "studio" behind.
    state->settings.selectedDisplayKey.reset();
    state->saveDisplaySettings();
    EXPECT_FALSE(defaults.contains(kSelectedDisplayKeyKey));
}

TEST_F(DisplayColourSettingsTest, RenameWithChangesToItsOwnNameOnlyReplaces) {
    state->settings.adjustment = tinted(0.3f);
    const std::string id = savePreset("Cinema");
    alerts.clear();
    state->settings.adjustment = tinted(0.6f);
    // Differs from "Cinema" only in case. A preset may take its own name again, so this is not
    // refused as a duplicate.
    answers.push_back({1000, "CINEMA"});
    answers.push_back({1001, ""});  // Replace Original
    state->performPresetAction(PresetAction::make(PresetAction::Kind::rename));
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].messageText, "Rename Preset");
    EXPECT_EQ(alerts[0].buttons[0].title, "Continue");
    EXPECT_EQ(alerts[0].accessory->text, "Cinema");
    EXPECT_TRUE(alerts[0].informativeText.starts_with("This preset has unsaved adjustments."));
    const AlertContent& choice = alerts[1];
    // The literal is in two pieces so that the C of the name does not read as part of the escape;
    // adjacent literals join, so the text is the same.
    EXPECT_EQ(choice.messageText, "Save changes as \u201C" "CINEMA\u201D?");
    // Saving as new would leave two presets whose names differ only in case, so that choice is off
    // and replacing remains.
    EXPECT_FALSE(choice.buttons[0].enabled);
    EXPECT_EQ(choice.defaultButton, 2u);
    EXPECT_EQ(choice.level, 3);
    ASSERT_EQ(state->presetLibrary.saved.size(), 1u);
    // Replacing keeps the id and changes name and adjustment, which is why the tie checked next
    // still holds.
    EXPECT_EQ(state->presetLibrary.saved[0], (BoostPreset{id, "CINEMA", tinted(0.6f)}));
    EXPECT_EQ(state->presetIDsByDisplayKey.at("studio"), id);
    // A second library over the same defaults shows that the new name was stored.
    EXPECT_EQ(PresetLibrary(appDefaults()).saved[0].name, "CINEMA");

    // A new name with changes can keep both presets.
    state->settings.adjustment = tinted(0.9f);
    alerts.clear();
    answers.push_back({1000, "Evening"});
    answers.push_back({1000, ""});  // Save as New
    state->performPresetAction(PresetAction::make(PresetAction::Kind::rename));
    EXPECT_TRUE(alerts[1].buttons[0].enabled);
    ASSERT_EQ(state->presetLibrary.saved.size(), 2u);
    // The original keeps 0.6 and its name, the new preset is appended with the edited adjustment,
    // and the display's tie moves to the new one.
    EXPECT_EQ(state->presetLibrary.saved[0].adjustment, tinted(0.6f));
    EXPECT_EQ(state->presetIDsByDisplayKey.at("studio"), state->presetLibrary.saved[1].id);

    // Unchanged adjustments are only renamed, without the second question.
    alerts.clear();
    // The display is now tied to the second preset and still has its 0.9, so there is no change to
    // ask about.
    answers.push_back({1000, "Late"});
    state->performPresetAction(PresetAction::make(PresetAction::Kind::rename));
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].buttons[0].title, "Rename");
    EXPECT_EQ(state->presetLibrary.saved[1].name, "Late");
}

TEST_F(DisplayColourSettingsTest, DeleteClearsEveryTieAndKeepsAdjustments) {
    state->settings.adjustment = tinted(0.3f);
    const std::string id = savePreset("Shared");
    state->presetIDsByDisplayKey["laptop"] = id;
    // This display is not attached and its tie has another id. Deleting must go by preset id, so
    // the entry has to survive.
    state->presetIDsByDisplayKey["elsewhere"] = "other";
    state->adjustmentsByDisplayKey["laptop"] = tinted(0.3f);
    alerts.clear();
    answers.push_back({1000, ""});
    state->performPresetAction(PresetAction::make(PresetAction::Kind::deletePreset));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].messageText, "Delete \u201C" "Shared\u201D?");
    EXPECT_EQ(alerts[0].informativeText, "The saved preset will be removed. Current display adjustments will stay as they are.");
    EXPECT_EQ(alerts[0].buttons[0].title, "Delete");
    EXPECT_EQ(alerts[0].buttons[1].title, "Cancel");
    EXPECT_TRUE(state->presetLibrary.saved.empty());
    EXPECT_EQ(state->presetIDsByDisplayKey, (std::map<std::string, std::string>{{"elsewhere", "other"}}));
    EXPECT_EQ(state->adjustmentsByDisplayKey.at("laptop"), tinted(0.3f));
    EXPECT_EQ(state->settings.adjustment, tinted(0.3f));
    // The tint is still 0.3 with no tie left, so the popup falls back to the custom item and not
    // to Neutral.
    EXPECT_EQ(menu.selectedTitle(), "Custom (unsaved)");
}

TEST_F(DisplayColourSettingsTest, UpdateReplacesTheStoredAdjustmentAfterAsking) {
    state->settings.adjustment = tinted(0.3f);
    const std::string id = savePreset("Warm");
    state->settings.adjustment = tinted(0.7f);
    alerts.clear();
    answers.push_back({1001, ""});  // Cancel
    state->performPresetAction(PresetAction::make(PresetAction::Kind::update));
    EXPECT_EQ(state->presetLibrary.saved[0].adjustment, tinted(0.3f));
    answers.push_back({1000, ""});
    state->performPresetAction(PresetAction::make(PresetAction::Kind::update));
    // The first alert belongs to the cancelled attempt; it was recorded before its answer was
    // taken.
    EXPECT_EQ(alerts[0].messageText, "Update \u201C" "Warm\u201D?");
    EXPECT_EQ(alerts[0].informativeText,
              "Replace this saved preset with the current adjustments. Other displays keep their current settings.");
    EXPECT_EQ(state->presetLibrary.saved[0].adjustment, tinted(0.7f));
    // The stored and the current tint are both 0.7 now, so the title loses its "(modified)"
    // ending.
    EXPECT_EQ(menu.selectedTitle(), "Warm");
}

TEST_F(DisplayColourSettingsTest, NothingChangesWithoutAnAttachedSelectedDisplayOrForNeutral) {
    state->settings.adjustment = tinted(0.3f);
    const std::string id = savePreset("Warm");
    // savePreset() has already applied once, so the check below compares with this count and not
    // with 0.
    const int appliedBefore = applies;
    alerts.clear();
    const auto storedBefore = appDefaults().dictionary(kAdjustmentsByDisplayKeyKey);

    displays.pop_back();  // the studio display is detached
    for (auto kind : {PresetAction::Kind::save, PresetAction::Kind::update, PresetAction::Kind::rename,
                      PresetAction::Kind::deletePreset})
        state->performPresetAction(PresetAction::make(kind));
    // Neutral would normally reset the tint to 0, so an unchanged 0.3 below proves the action was
    // ignored, first for a detached display and then for no selection.
    state->performPresetAction(PresetAction::select("neutral"));
    state->settings.selectedDisplayKey.reset();
    state->performPresetAction(PresetAction::select("neutral"));
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(applies, appliedBefore);
    EXPECT_EQ(state->settings.adjustment, tinted(0.3f));
    EXPECT_EQ(appDefaults().dictionary(kAdjustmentsByDisplayKeyKey), storedBefore);

    // The neutral preset is selected but never updated, renamed or deleted.
    state->settings.selectedDisplayKey = "laptop";
    state->performPresetAction(PresetAction::select("neutral"));
    // Choosing neutral records a tie under the id "neutral", unlike a display that was never given
    // a preset, which has no entry.
    EXPECT_EQ(state->presetIDsByDisplayKey.at("laptop"), "neutral");
    EXPECT_EQ(state->settings.adjustment, DisplayAdjustment());
    for (auto kind : {PresetAction::Kind::update, PresetAction::Kind::rename, PresetAction::Kind::deletePreset})
        state->performPresetAction(PresetAction::make(kind));
    EXPECT_TRUE(alerts.empty());
    // An unknown id must leave the existing tie alone rather than clear it or store a dead id.
    state->performPresetAction(PresetAction::select("no such preset"));
    EXPECT_EQ(state->presetIDsByDisplayKey.at("laptop"), "neutral");
}

}  // namespace
}  // namespace vistrel
