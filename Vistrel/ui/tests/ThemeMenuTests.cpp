/*
 * Drives the theme menu by calling the items' own actions and the chooser directly, then compares
 * three outcomes: the stored theme, the check marks and the number of appearance notifications. A
 * choice that changes nothing must post nothing.
 */
#include "KitFixture.h"
#include "Vistrel/ui/AppThemeMenu.h"

namespace vistrel {
namespace {

class ThemeMenu : public testing::KitTest {};

TEST_F(ThemeMenu, ChoosingAppliesOnceAndKeepsTheCheckMark) {
    setTheme(ThemeChoice::quenlix, AppearanceChoice::light);
    platform::ui::Menu menu;
    AppThemeMenu::populate(menu);
    ASSERT_EQ(menu.items.size(), 3u);
    EXPECT_FALSE(menu.autoenablesItems);
    EXPECT_EQ(menu.items[0]->title, "Zodevizo");
    EXPECT_EQ(menu.items[2]->representedObject, std::optional<std::string>("quenlix-soft"));
    EXPECT_TRUE(menu.items[1]->stateOn);
    int* posts = count(appearanceChangedNotification);
    // Choosing the theme already in use must repair this mark without posting.
    menu.items[1]->stateOn = false;  // a stale check mark
    menu.items[1]->action(*menu.items[1]);
    EXPECT_EQ(*posts, 0);
    // Passes when the key is absent or holds "quenlix", since an absent key also reads as that
    // theme.
    EXPECT_FALSE(appDefaults().contains(kThemeKey) && *appDefaults().string(kThemeKey) != "quenlix");
    EXPECT_TRUE(menu.items[1]->stateOn);
    menu.items[0]->action(*menu.items[0]);
    EXPECT_EQ(*posts, 1);
    EXPECT_EQ(appDefaults().string(kThemeKey), std::optional<std::string>("zodevizo"));
    EXPECT_TRUE(menu.items[0]->stateOn);
    EXPECT_FALSE(menu.items[1]->stateOn);
    // "Moss" is a palette's display name, not a stored value, so the choice is ignored.
    platform::ui::MenuItem stranger;
    stranger.representedObject = "Moss";
    AppThemeMenu::choose(stranger);
    EXPECT_EQ(storedThemeChoice(), ThemeChoice::seagrass);
    EXPECT_EQ(*posts, 1);
}

}  // namespace
}  // namespace vistrel
