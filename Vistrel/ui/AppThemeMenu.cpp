/*
 * Each menu item carries its theme as the string from toString, and that string ties the three
 * functions together. populate writes it, menuNeedsUpdate compares it with the stored choice, and
 * choose parses it back before storing and applying the theme.
 */
#include "Vistrel/ui/AppThemeMenu.h"

#include "Vistrel/ui/AppTheme.h"
#include "platform/core/MainThread.h"

namespace vistrel::AppThemeMenu {

void populate(platform::ui::Menu& menu) {
    platform::assertMainThread();
    menu.autoenablesItems = false;
    menu.menuNeedsUpdate = [](platform::ui::Menu& m) { menuNeedsUpdate(m); };
    const std::pair<const char*, ThemeChoice> items[] = {
        {"Zodevizo", ThemeChoice::seagrass}, {"Quenlix", ThemeChoice::quenlix}, {"Quenlix Soft", ThemeChoice::quenlixSoft}};
    for (const auto& [title, choice] : items) {
        auto& item = menu.addItem(title);
        item.representedObject = toString(choice);
        item.action = [](platform::ui::MenuItem& sender) { choose(sender); };
        item.stateOn = choice == storedThemeChoice();
    }
}

void menuNeedsUpdate(platform::ui::Menu& menu) {
    platform::assertMainThread();
    const std::string stored = toString(storedThemeChoice());
    // An item without a represented object loses its check mark.
    for (auto& item : menu.items) item->stateOn = item->representedObject && *item->representedObject == stored;
}

void choose(platform::ui::MenuItem& sender) {
    platform::assertMainThread();
    if (!sender.representedObject) return;
    const auto choice = themeChoiceFromString(*sender.representedObject);
    if (!choice) return;
    // Picking the theme already stored skips the save and the re-theming; the marks are refreshed
    // below in both cases.
    if (*choice != storedThemeChoice()) {
        setStoredThemeChoice(*choice);
        applyAppearanceAndTheme();
    }
    if (sender.menu) menuNeedsUpdate(*sender.menu);
}

}  // namespace vistrel::AppThemeMenu
