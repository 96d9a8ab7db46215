/*
 * Checks how the stored CPU mode is read, written and announced, and what the lower modes take out
 * of a display's settings. The tests write the mode either through setMode() or straight into the
 * defaults, then look at mode(), the reduced settings or the number of notifications. Each test
 * gets a new fixture and so begins with no stored mode.
 */
#include "Vistrel/capture/CaptureCPUSettings.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/core/Defaults.h"
#include "platform/core/Notifications.h"
#include "platform/testing/TestSystem.h"

namespace vistrel {
namespace {

// The order of the members matters: the settings are built from the system and its defaults, and
// the observer counts into `posts`, which must exist before it. The observer itself checks that
// each notification arrives on the main thread and names the settings object.
struct CPUFixture : ::testing::Test {
    platform::testing::TestSystem system;
    std::shared_ptr<platform::Defaults> defaults = system.defaults("com.local.vistrel.tests");
    CaptureCPUSettings settings{*defaults, system.notificationCenter()};
    int posts = 0;
    platform::ObserverToken token = system.notificationCenter().addObserver(
        kCaptureCPUChangedNotification, [this](const platform::Notification& n) {
            EXPECT_TRUE(system.mainRunLoop().isMainThread());
            EXPECT_EQ(n.object, std::string(kCaptureCPUSettingsObject));
            ++posts;
        });
};

// Matching is exact and respects case, so "Medium" falls back to normal, just like a missing
// value, an empty string or a value of another type.
TEST_F(CPUFixture, StoredValueDecodesExactlyElseNormal) {
    const std::pair<const char*, CaptureCPUMode> rows[] = {{"medium", CaptureCPUMode::medium},
                                                           {"veryLowCPU", CaptureCPUMode::veryLowCPU},
                                                           {"Medium", CaptureCPUMode::normal},
                                                           {"", CaptureCPUMode::normal}};
    EXPECT_EQ(settings.mode(), CaptureCPUMode::normal);  // missing
    for (const auto& [stored, mode] : rows) {
        defaults->set(settings.key, platform::plist::Value(std::string(stored)));
        EXPECT_EQ(settings.mode(), mode) << stored;
    }
    defaults->set(settings.key, platform::plist::Value(3.0));
    EXPECT_EQ(settings.mode(), CaptureCPUMode::normal);
}

// Normal is already in effect when nothing is stored, so setting it neither posts nor writes the
// key. Lower CPU then posts once, and setting it again leaves the count at 1.
TEST_F(CPUFixture, SettingTheStoredModePostsNothing) {
    settings.setMode(CaptureCPUMode::normal);
    EXPECT_EQ(posts, 0);
    EXPECT_FALSE(defaults->contains(settings.key));
    settings.setMode(CaptureCPUMode::lowerCPU);
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(defaults->string(settings.key), "lowerCPU");
    settings.setMode(CaptureCPUMode::lowerCPU);
    EXPECT_EQ(posts, 1);
}

TEST_F(CPUFixture, BackgroundChangePostsOnTheMainThread) {
    std::thread([this] { settings.setMode(CaptureCPUMode::medium); }).join();
    // The thread has finished by now, yet nothing has been posted: the notification waits for the
    // main run loop, which runs in the next step.
    EXPECT_EQ(posts, 0);
    system.runUntilIdle();
    EXPECT_EQ(posts, 1);
}

// `graded` mixes values that need a capture with the four that the gamma route can show.
// `expected` starts from a neutral adjustment and gets just those four, so anything else that
// survived the reduction would make the comparison fail.
TEST_F(CPUFixture, LowerModesKeepOnlyTheGammaRoute) {
    DisplayAdjustment graded;
    graded.retro.filter = RetroFilter::custom;
    graded.setWheelPosition(1, 0.3, -0.2);
    graded.curvePoints = std::vector<float>(12, 0.5f);
    graded.saturationIndex = 4;
    graded.customColours.push_back(CustomSelectiveColour{});
    graded.temperature = 0.4f;
    graded.tint = -0.1f;
    graded.gammaBrightness = 0.2f;
    graded.gammaContrast = 0.3f;
    BoostSettings boost;
    boost.selectedDisplayKey = "A";
    boost.backdropMode = "dim";
    boost.adjustment = graded;
    boost.adjustmentsByDisplayKey["B"] = graded;

    defaults->set(settings.key, platform::plist::Value(std::string("medium")));
    // Medium is not one of the reducing modes: the settings must come back unchanged.
    EXPECT_EQ(settings.reduced(boost), boost);

    defaults->set(settings.key, platform::plist::Value(std::string("lowerCPU")));
    BoostSettings reduced = settings.reduced(boost);
    DisplayAdjustment expected;
    expected.temperature = 0.4f;
    expected.tint = -0.1f;
    expected.gammaBrightness = 0.2f;
    expected.gammaContrast = 0.3f;
    EXPECT_EQ(reduced.adjustment, expected);
    EXPECT_EQ(reduced.adjustmentsByDisplayKey.at("B"), expected);
    // The reduction touches the adjustments and leaves the choice of display and the backdrop
    // alone.
    EXPECT_EQ(reduced.selectedDisplayKey, "A");
    EXPECT_EQ(reduced.backdropMode, "dim");
    EXPECT_FALSE(reduced.adjustment.needsCapture());

    // The per-display list of a pass: every listed display, the selected one,
    // a stored one and one with nothing stored (neutral), reduced the same way.
    std::vector<DisplayInfo> displays(3);
    // The selected display is put second, so the results must follow the order of the list. B
    // takes its stored entry, A the adjustment of the selected display, and C has none and stays
    // neutral.
    displays[0].key = "B";
    displays[1].key = "A";
    displays[2].key = "C";
    const std::vector<DisplayColour> colours = settings.reducedColours(displays, boost);
    ASSERT_EQ(colours.size(), 3u);
    EXPECT_EQ(colours[0], (DisplayColour{displays[0], expected}));
    EXPECT_EQ(colours[1], (DisplayColour{displays[1], expected}));
    EXPECT_EQ(colours[2], (DisplayColour{displays[2], DisplayAdjustment()}));
    // Back in normal mode the selected display gets the full adjustment, which shows that the
    // reduction had not altered `boost`.
    defaults->set(settings.key, platform::plist::Value(std::string("normal")));
    EXPECT_EQ(settings.reducedColours(displays, boost)[1].adjustment, graded);
}

}  // namespace
}  // namespace vistrel

namespace vistrel {
namespace {

// A lower mode replaces the filter with off but keeps the `true` given as second argument. The
// last check ties the two paths together: reduced() must treat the retro settings exactly as
// effectiveRetroSettings() does.
TEST_F(CPUFixture, EffectiveRetroSettingsSwitchTheFilterOffInTheLowerModes) {
    RetroSettings terminal(RetroFilter::amberTerminal, true);
    terminal.automaticReflections = true;
    EXPECT_EQ(settings.effectiveRetroSettings(terminal), terminal);
    defaults->set(settings.key, platform::plist::Value(std::string("veryLowCPU")));
    EXPECT_EQ(settings.effectiveRetroSettings(terminal), RetroSettings(RetroFilter::off, true));
    BoostSettings boost;
    boost.adjustment.retro = terminal;
    EXPECT_EQ(settings.reduced(boost).adjustment.retro, settings.effectiveRetroSettings(terminal));
}

}  // namespace
}  // namespace vistrel
