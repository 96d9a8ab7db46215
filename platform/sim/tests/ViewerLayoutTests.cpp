// The viewer's geometry and input words: windows laid out like the
// arrangement, points in them as the world's points, host keys as the
// simulated keyboard's codes.
#include <gtest/gtest.h>

#include <QtCore/qnamespace.h>

#include "platform/sim/ViewerLayout.h"

namespace platform::sim {
namespace {

struct LayoutCase {
    const char* name;
    std::vector<ViewedDisplay> displays;
    Rect available;
    Size gap;
    std::vector<Rect> frames;  // expected, in the displays' order
};

class ViewerLayoutTable : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ViewerLayoutTable, WindowsFollowTheArrangementScaledToFit) {
    const LayoutCase& c = GetParam();
    std::vector<ViewerWindow> windows = layOutViewer(c.displays, c.available, c.gap);
    ASSERT_EQ(windows.size(), c.frames.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        EXPECT_EQ(windows[i].id, c.displays[i].id);
        EXPECT_EQ(windows[i].bounds, c.displays[i].bounds);
        const Rect& f = windows[i].frame;
        EXPECT_EQ(f, c.frames[i]) << "display " << c.displays[i].id << " at " << f.minX() << "," << f.minY() << " size "
                                  << f.width() << "x" << f.height();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Arrangements, ViewerLayoutTable,
    ::testing::Values(
        // Two 1000 x 500 displays side by side on a 1012-wide screen: half
        // size, 12 apart, centred from top to bottom.
        LayoutCase{"SideBySideHalved",
                   {{1, Rect(0, 0, 1000, 500)}, {2, Rect(1000, 0, 1000, 500)}},
                   Rect(0, 0, 1012, 600),
                   {12, 30},
                   {Rect(0, 175, 500, 250), Rect(512, 175, 500, 250)}},
        // A larger display above and right of the main one: half size, the
        // lower row one title bar further down, the right column one gap
        // further right, the whole centred in the free area at (100, 50).
        LayoutCase{"OneAboveAndAsideHalved",
                   {{1, Rect(0, 0, 800, 400)}, {2, Rect(200, -600, 1200, 600)}},
                   Rect(100, 50, 710, 630),
                   {10, 30},
                   {Rect(100, 430, 400, 200), Rect(210, 100, 600, 300)}},
        // Small displays are never enlarged.
        LayoutCase{"SmallDisplaysAtTheirSize",
                   {{1, Rect(0, 0, 160, 100)}, {2, Rect(160, 0, 200, 120)}},
                   Rect(0, 0, 1600, 1000),
                   {12, 36},
                   {Rect(614, 440, 160, 100), Rect(786, 440, 200, 120)}},
        // A mirror set shares its bounds: the second window is moved on both ways.
        LayoutCase{"AMirrorSetCascades",
                   {{1, Rect(0, 0, 800, 500)}, {3, Rect(0, 0, 800, 500)}},
                   Rect(0, 0, 820, 520),
                   {10, 20},
                   {Rect(0, 0, 800, 500), Rect(20, 20, 800, 500)}},
        // A third of the size: frames rounded to whole host units, edges shared.
        LayoutCase{"AThirdRoundedToWholeUnits",
                   {{1, Rect(0, 0, 1000, 600)}, {2, Rect(1000, 100, 500, 300)}},
                   Rect(0, 0, 500, 1000),
                   {0, 0},
                   {Rect(0, 400, 333, 200), Rect(333, 433, 167, 100)}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

struct PointCase {
    Point local;
    Point global;
};

TEST(ViewerPoints, APointInAScaledWindowIsThatPointOfTheDisplay) {
    // The upper display of "OneAboveAndAsideHalved": 1200 x 600 points in a
    // 600 x 300 window.
    const ViewerWindow window{2, Rect(200, -600, 1200, 600), Rect(210, 100, 600, 300)};
    for (const PointCase& c : std::vector<PointCase>{{{0, 0}, {200, -600}},
                                                     {{300, 150}, {800, -300}},
                                                     {{599.5, 299.5}, {1399, -1}},
                                                     {{600, 300}, {1400, 0}},
                                                     {{12.25, 0.5}, {224.5, -599}},
                                                     {{-10, 310}, {180, 20}}}) {  // a drag beyond the window
        const Point got = displayPointAt(window, c.local);
        EXPECT_DOUBLE_EQ(got.x, c.global.x) << c.local.x << "," << c.local.y;
        EXPECT_DOUBLE_EQ(got.y, c.global.y) << c.local.x << "," << c.local.y;
    }
    // A window that is not scaled maps one to one from its display's origin.
    const ViewerWindow unscaled{1, Rect(0, 0, 160, 100), Rect(614, 440, 160, 100)};
    EXPECT_EQ(displayPointAt(unscaled, {40, 60}), (Point{40, 60}));
    // Input events count y up from the main display's bottom (400 points high).
    EXPECT_EQ(inputPointOf({800, -300}, 400), (Point{800, 700}));
    EXPECT_EQ(inputPointOf({40, 60}, 100), (Point{40, 40}));
}

TEST(ViewerKeys, HostKeysAreTheSimulatedKeyboardsCodes) {
    struct KeyCase {
        int key;
        bool keypad;
        std::optional<std::uint16_t> code;
    };
    for (const KeyCase& c : std::vector<KeyCase>{{Qt::Key_A, false, 0x00},
                                                 {Qt::Key_Q, false, 0x0C},
                                                 {Qt::Key_Z, false, 0x06},
                                                 {Qt::Key_1, false, 0x12},
                                                 {Qt::Key_Exclam, false, 0x12},  // Shift-1
                                                 {Qt::Key_0, false, 0x1D},
                                                 {Qt::Key_Space, false, 0x31},
                                                 {Qt::Key_Return, false, 0x24},
                                                 {Qt::Key_Enter, true, 0x4C},
                                                 {Qt::Key_5, true, 0x57},
                                                 {Qt::Key_Tab, false, 0x30},
                                                 {Qt::Key_Backspace, false, 0x33},
                                                 {Qt::Key_Delete, false, 0x75},
                                                 {Qt::Key_Escape, false, 0x35},
                                                 {Qt::Key_Left, false, 0x7B},
                                                 {Qt::Key_Up, false, 0x7E},
                                                 {Qt::Key_Left, true, 0x7B},  // the keypad's arrows are the arrows
                                                 {Qt::Key_F1, false, 122},
                                                 {Qt::Key_F5, false, 96},
                                                 {Qt::Key_F12, false, 111},
                                                 {Qt::Key_Control, false, 0x37},  // the host's Control is Command
                                                 {Qt::Key_Meta, false, 0x3B},
                                                 {Qt::Key_Alt, false, 0x3A},
                                                 {Qt::Key_Shift, false, 0x38},
                                                 {Qt::Key_Launch0, false, std::nullopt}}) {
        EXPECT_EQ(macKeyCode(c.key, c.keypad), c.code) << "Qt key " << std::hex << c.key;
    }
    EXPECT_EQ(macModifierFlags(Qt::ShiftModifier | Qt::ControlModifier), (1u << 17) | (1u << 20));
    EXPECT_EQ(macModifierFlags(Qt::MetaModifier), 1u << 18);
    EXPECT_EQ(macModifierFlags(Qt::AltModifier), 1u << 19);
    EXPECT_EQ(macModifierFlags(Qt::NoModifier), 0u);
    EXPECT_EQ(macModifierFlagOfKey(0x37), 1u << 20);
    EXPECT_EQ(macModifierFlagOfKey(0x38), 1u << 17);
    EXPECT_EQ(macModifierFlagOfKey(0x00), 0u);
}

}  // namespace
}  // namespace platform::sim
