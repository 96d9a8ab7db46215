/*
 * Checks the path from a stored setting to what is drawn: raw values become theme, appearance and
 * text-size choices, these pick a palette, and fonts and labels follow from it. The table tests
 * call pure readers and palettes with plain values. The ThemeState tests go through the shared
 * defaults and application object, so they start by putting the settings or fonts they rely on in
 * place. Several count notifications to tell a real change from a request that had no effect.
 */
#include <QFontDatabase>
#include <QImage>
#include <QPainter>

#include "KitFixture.h"
#include "Vistrel/ui/ScalableLabel.h"

namespace vistrel {
namespace {

using testing::KitTest;

// HexRgb leaves alpha out, so translucent and opaque colours with the same RGB give the same text.
// Upper case matches the literals in the table.
QString hex(const QColor& c) { return c.name(QColor::HexRgb).toUpper(); }

struct PaletteCase {
    const char* name;
    ThemeChoice theme;
    bool dark;
    const char* title;
    int style;
    const char* accentColour;
    // Owns its text because the Moss and Tidal rows compute it from a temporary string; a const
    // char* would dangle after the row is built.
    std::string controlFill;
    const char* border;
};

class Palettes : public ::testing::TestWithParam<PaletteCase> {};

TEST_P(Palettes, RowsAndDerivedColours) {
    const auto& c = GetParam();
    const AppTheme t = AppTheme::palette(c.theme, c.dark);
    EXPECT_EQ(t.name, c.title);
    EXPECT_EQ(t.style, c.style);
    EXPECT_EQ(t.dark, c.dark);
    EXPECT_EQ(hex(t.accentColour()).toStdString(), c.accentColour);
    EXPECT_EQ(hex(t.controlFill()).toStdString(), c.controlFill);
    // Compares RGB only. The seagrass borders are translucent, and their alpha has a test of its
    // own below.
    EXPECT_EQ(hex(t.borderColour()).toStdString(), c.border);
    // The pressed fill always leans from inset toward the (possibly grey) accent.
    EXPECT_EQ(hex(t.pressedFill()), hex(blended(t.insetColour(), 0.22, t.accentColour())));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Palettes,
    ::testing::Values(
        PaletteCase{"moss", ThemeChoice::seagrass, false, "Moss", 6, "#447354", hex(blended(packedColour(0xF0F3E9), 0.75, packedColour(0xDEE6D8))).toStdString(), "#2D4638"},
        PaletteCase{"tidal", ThemeChoice::seagrass, true, "Tidal", 1, "#74D7C2", hex(blended(packedColour(0x19383E), 0.75, packedColour(0x102C31))).toStdString(), "#E4F1EC"},
        PaletteCase{"quenlixLight", ThemeChoice::quenlix, false, "Quenlix", 10, "#6D3BEE", "#FFFFFF", "#E4E4EE"},
        PaletteCase{"quenlixDark", ThemeChoice::quenlix, true, "Quenlix", 10, "#8B5CF6", "#16161F", "#2A2A3A"},
        PaletteCase{"softLight", ThemeChoice::quenlixSoft, false, "Quenlix Soft", 11, "#5C5C6F", "#FFFFFF", "#E4E4EE"},
        PaletteCase{"softDark", ThemeChoice::quenlixSoft, true, "Quenlix Soft", 11, "#B7B7C8", "#16161F", "#2A2A3A"}),
    [](const auto& info) { return std::string(info.param.name); });

// The tolerance of 1e-4 is finer than an 8-bit alpha: 0.13 stored as 33/255 is 0.1294, which is
// off by 0.0006 and would fail.
TEST(PaletteColours, ZodevizoBorderIsForegroundAtLowAlphaAndSoftPrimaryIsGrey) {
    EXPECT_NEAR(AppTheme::palette(ThemeChoice::seagrass, true).borderColour().alphaF(), 0.13, 1e-4);
    EXPECT_NEAR(AppTheme::palette(ThemeChoice::seagrass, false).borderColour().alphaF(), 0.10, 1e-4);
    EXPECT_EQ(hex(AppTheme::palette(ThemeChoice::quenlixSoft, true).primaryFill()), "#282833");
    EXPECT_EQ(hex(AppTheme::palette(ThemeChoice::quenlixSoft, false).primaryStroke()), "#D0D0DB");
    // In light Quenlix the primary button at rest has the fill of a pressed ordinary one.
    EXPECT_EQ(hex(AppTheme::palette(ThemeChoice::quenlix, false).primaryFill()),
              hex(AppTheme::palette(ThemeChoice::quenlix, false).pressedFill()));
}

struct ReadCase {
    const char* name;
    // An empty optional stands for a key that has no stored value.
    std::optional<platform::plist::Value> theme, appearance, step;
    ThemeChoice wantTheme;
    AppearanceChoice wantAppearance;
    int wantStep;
};

class SettingsReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SettingsReads, FallBackAndClamp) {
    const auto& c = GetParam();
    EXPECT_EQ(readThemeChoice(c.theme), c.wantTheme);
    EXPECT_EQ(readAppearanceChoice(c.appearance), c.wantAppearance);
    EXPECT_EQ(readTextSizeStep(c.step), c.wantStep);
}

using V = platform::plist::Value;
// Only exact raw values are accepted: "Quenlix Soft" and "Dark" are display spellings and fall
// back to the defaults. Steps are clamped to -1...3, so 7 gives 3 and -4 gives -1. A real number
// loses its fraction (2.9 gives 2), numeric text is read (1), and other text gives 0.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsReads,
    ::testing::Values(ReadCase{"absent", {}, {}, {}, ThemeChoice::quenlix, AppearanceChoice::system, 0},
                      ReadCase{"raw", V("zodevizo"), V("dark"), V(2), ThemeChoice::seagrass, AppearanceChoice::dark, 2},
                      ReadCase{"soft", V("quenlix-soft"), V("light"), V(-1), ThemeChoice::quenlixSoft, AppearanceChoice::light, -1},
                      ReadCase{"displayName", V("Quenlix Soft"), V("Dark"), V(7), ThemeChoice::quenlix, AppearanceChoice::system, 3},
                      ReadCase{"wrongTypes", V(3), V(true), V("x"), ThemeChoice::quenlix, AppearanceChoice::system, 0},
                      ReadCase{"belowRange", V("Moss"), V(""), V(-4), ThemeChoice::quenlix, AppearanceChoice::system, -1},
                      ReadCase{"realAndText", {}, {}, V(2.9), ThemeChoice::quenlix, AppearanceChoice::system, 2},
                      ReadCase{"numericText", {}, {}, V("1"), ThemeChoice::quenlix, AppearanceChoice::system, 1}),
    [](const auto& info) { return std::string(info.param.name); });

class ThemeState : public KitTest {};

TEST_F(ThemeState, SystemAppearanceFollowsTheSystemAtEveryRead) {
    setTheme(ThemeChoice::seagrass, AppearanceChoice::system);
    bool systemDark = true;
    // The provider captures the local by reference, so flipping the variable below changes the
    // system's answer without any notification.
    platform::ui::Application::shared().setSystemDarkProvider([&] { return systemDark; });
    applyAppearanceAndTheme();
    EXPECT_EQ(AppTheme::current().name, "Tidal");
    systemDark = false;
    EXPECT_EQ(AppTheme::current().name, "Moss");
    // The palette changed with the read above, but the last applied value stays dark because
    // applyAppearanceAndTheme did not run again.
    EXPECT_EQ(lastAppliedThemeDark(), std::optional<bool>(true));
}

TEST_F(ThemeState, TextSizeStepsStopAtTheBoundsWithoutPosting) {
    // Starts at the upper bound, 3, so the first increase has nowhere to go and must stay silent.
    setTheme(ThemeChoice::quenlix, AppearanceChoice::light, 3);
    int* posts = count(appearanceChangedNotification);
    changeTextSize(+1);
    EXPECT_EQ(*posts, 0);
    changeTextSize(-1);
    EXPECT_EQ(*posts, 1);
    EXPECT_EQ(appDefaults().integer(kTextSizeStepKey), std::optional<std::int64_t>(2));
    // Jumps to the lower bound. The count still being 1 afterwards shows that neither this setup
    // call nor the refused decrease posted.
    setTheme(ThemeChoice::quenlix, AppearanceChoice::light, -1);
    changeTextSize(-1);
    EXPECT_EQ(*posts, 1);
    EXPECT_DOUBLE_EQ(textSizeScale(), 0.9);
}

// The cycle runs light, dark, system. Returning to system must clear the application's override,
// hence nullopt and not false; each of the two steps posts once.
TEST_F(ThemeState, CycleAppearanceStoresAndApplies) {
    setTheme(ThemeChoice::quenlix, AppearanceChoice::light);
    int* posts = count(appearanceChangedNotification);
    cycleAppearance();
    EXPECT_EQ(storedAppearanceChoice(), AppearanceChoice::dark);
    EXPECT_EQ(platform::ui::Application::shared().appearanceDark(), std::optional<bool>(true));
    cycleAppearance();
    EXPECT_EQ(appDefaults().string(kAppearanceKey), std::optional<std::string>("system"));
    EXPECT_EQ(platform::ui::Application::shared().appearanceDark(), std::nullopt);
    EXPECT_EQ(*posts, 2);
}

// Ink (dark pixels) of a word drawn black on white.
double inkOf(const QFont& font) {
    QImage image(400, 80, QImage::Format_ARGB32);
    image.fill(Qt::white);
    {
        // The inner scope ends the painter before the pixels are read, so all drawing has reached
        // the image.
        QPainter p(&image);
        p.setFont(font);
        p.setPen(Qt::black);
        p.drawText(QPointF(10, 55), "Vistrel Display");
    }
    // White adds 0, black adds 1 and a mid grey about 0.5, so antialiased edges count in part and
    // small differences in weight still show in the sum.
    double ink = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ink += 1.0 - qGray(image.pixel(x, y)) / 255.0;
    return ink;
}

TEST_F(ThemeState, InstanceWeightsDrawBetweenTheirNeighbours) {
    resetThemeFontsForTesting();
    // Stops here when the fonts are missing, because one fallback face could not show the
    // differences between weights.
    ASSERT_TRUE(themeFontsAvailable()) << "the build's theme fonts are missing";
    const double w300 = inkOf(interFont(28, 300)), w340 = inkOf(interFont(28, 340));
    const double w432 = inkOf(interFont(28, 432)), w500 = inkOf(interFont(28, 500));
    // The comparisons are strict: an in-between weight such as 340 that was drawn with the 300 or
    // 500 face would tie with or overshoot a neighbour.
    EXPECT_LT(w300, w340);
    EXPECT_LT(w340, w432);
    EXPECT_LT(w432, w500);
    EXPECT_TRUE(isInterFont(interFont(12, 340)));
}

TEST_F(ThemeState, ThemeFontsMapWeightsAndPassInter) {
    setTheme(ThemeChoice::quenlix, AppearanceChoice::light);
    resetThemeFontsForTesting();
    // The named weights map to their own instances under Quenlix: regular is 340 and semibold 517,
    // for example, not the usual 400 and 600.
    EXPECT_EQ(themeFont(12, fontWeight::regular).family().toStdString(), "InterVariable W340");
    EXPECT_EQ(themeFont(12, fontWeight::bold).family().toStdString(), "InterVariable W600");
    EXPECT_EQ(themeFont(12, fontWeight::light).family().toStdString(), "InterVariable W300");
    EXPECT_EQ(themeFont(12, fontWeight::medium).family().toStdString(), "InterVariable W500");
    EXPECT_EQ(themeFont(12, fontWeight::semibold).family().toStdString(), "InterVariable W517");
    const QFont inter = interFont(9, 432);
    // A font that is already Inter passes through untouched, keeping its size of 9 and weight of
    // 432.
    EXPECT_EQ(themedFont(inter), inter);
    setTheme(ThemeChoice::seagrass, AppearanceChoice::light);
    EXPECT_EQ(themeFont(12, fontWeight::bold).family().toStdString(), "DejaVu Sans");
}

TEST_F(ThemeState, WithoutTheFontQuenlixUsesTheSystemFont) {
    setTheme(ThemeChoice::quenlix, AppearanceChoice::light);
    // Searches a folder under the test root instead of the usual ones, so loading finds nothing
    // and the fallback is used. The size asked for must survive the fallback.
    resetThemeFontsForTesting({system.root() + "/no-fonts"}, true);
    EXPECT_FALSE(themeFontsAvailable());
    EXPECT_EQ(themeFont(12, fontWeight::bold).family().toStdString(), "DejaVu Sans");
    EXPECT_NEAR(fontPointSize(interFont(13, 432)), 13, 1e-6);
    // Goes back to the normal search, since the loaded font state outlives this test.
    resetThemeFontsForTesting();
}

TEST_F(ThemeState, ScalableLabelScalesAndFollowsTheTheme) {
    setTheme(ThemeChoice::quenlix, AppearanceChoice::light, 1);
    resetThemeFontsForTesting();
    ScalableLabel label;
    label.setFont(systemFont(12));
    // Step 1 scales by 1.1, so 12 points become 13.2.
    EXPECT_NEAR(fontPointSize(label.font()), 13.2, 1e-3);
    EXPECT_EQ(label.font().family().toStdString(), "InterVariable W340");
    // The label is not touched here; it has to follow the change by itself. The new size comes
    // from the kept base, 12 × 1.2 = 14.4, and not from the scaled 13.2, which would make sizes
    // drift with every step.
    changeTextSize(+1);
    EXPECT_NEAR(fontPointSize(label.font()), 14.4, 1e-3);
    EXPECT_NEAR(fontPointSize(*label.baseFont()), 12, 1e-6);
}

}  // namespace
}  // namespace vistrel

namespace vistrel {
namespace {

TEST_F(ThemeState, SystemAppearanceReadsTheInterfaceStyleAndTestFontsCountForLocalBuilds) {
    setTheme(ThemeChoice::quenlix, AppearanceChoice::system);
    EXPECT_FALSE(AppTheme::current().dark);
    appDefaults().set("AppleInterfaceStyle", "Dark");
    EXPECT_TRUE(systemAppearanceIsDark());
    EXPECT_TRUE(AppTheme::current().dark);
    // The match is case-sensitive: "dark" in lower case counts as light.
    appDefaults().set("AppleInterfaceStyle", "dark");
    EXPECT_FALSE(systemAppearanceIsDark());
    // The environment belongs to the whole process, so the variable is set just for this one call
    // and removed before any assertion can leave the test.
    setenv("VISTREL_THEME_TEST_FONTS", "/tmp/theme-test-fonts", 1);
    const auto folders = themeFontCandidateFolders();
    unsetenv("VISTREL_THEME_TEST_FONTS");
    ASSERT_GE(folders.size(), 2u);
    EXPECT_TRUE(folders[0].ends_with("/Quenlix/Fonts"));
    EXPECT_EQ(folders[1], "/tmp/theme-test-fonts");
}

}  // namespace
}  // namespace vistrel
