#pragma once
// The Theme menu's controller: fills a menu with the three themes, keeps the
// check mark on the stored one and applies a chosen theme. Main thread only.
#include "platform/ui/Menu.h"

namespace vistrel {

class AppThemeMenu {
public:
    static AppThemeMenu& shared();
    // Automatic enabling off, the shared controller as delegate, the three items.
    void populate(platform::ui::Menu& menu);
    void menuNeedsUpdate(platform::ui::Menu& menu);
    void choose(platform::ui::MenuItem& sender);
};

}  // namespace vistrel
