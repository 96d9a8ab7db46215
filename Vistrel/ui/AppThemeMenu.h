#pragma once
// The Theme menu: fills a menu with the three themes, keeps the check mark on
// the stored one and applies a chosen theme. It keeps no state of its own:
// the stored theme is the one truth, so every Theme menu works alike.
// Main thread only.
#include "platform/ui/Menu.h"

namespace vistrel::AppThemeMenu {

// Automatic enabling off, the update hook, the three items.
void populate(platform::ui::Menu& menu);
void menuNeedsUpdate(platform::ui::Menu& menu);
void choose(platform::ui::MenuItem& sender);

}  // namespace vistrel::AppThemeMenu
