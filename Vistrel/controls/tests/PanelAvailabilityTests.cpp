/*
 * Checks two pieces of logic behind the controls panel without any window. The first test runs a
 * table of display lists, selections and capture modes through panelAvailability() and compares
 * which controls may be used. The second writes a colour shift into a DisplayAdjustment and reads
 * it back as a wheel position.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Vistrel/controls/PanelAvailability.h"

namespace vistrel {
namespace {

DisplayInfo display(const char* key) {
    DisplayInfo d;
    d.key = key;
    return d;
}

// A display counts as attached only if the selected key is in the list, so a stale key, an empty
// list and no selection all end the same way. Filters also need the normal or medium mode: "a" in
// lowerCPU gives sliders of true, true, false, true, true.
TEST(PanelAvailability, AttachedFiltersAndSaturationByListAndMode) {
    struct Case {
        const char* name;
        std::vector<DisplayInfo> displays;
        std::optional<std::string> selected;
        CaptureCPUMode mode;
        bool attached, filters;
    };
    const std::vector<DisplayInfo> two = {display("a"), display("b")};
    const Case cases[] = {
        {"attached, normal", two, "b", CaptureCPUMode::normal, true, true},
        {"attached, medium", two, "a", CaptureCPUMode::medium, true, true},
        {"attached, lower CPU", two, "a", CaptureCPUMode::lowerCPU, true, false},
        {"attached, very low CPU", two, "a", CaptureCPUMode::veryLowCPU, true, false},
        {"detached", two, "gone", CaptureCPUMode::normal, false, false},
        {"no displays", {}, "a", CaptureCPUMode::normal, false, false},
        {"nothing selected", two, std::nullopt, CaptureCPUMode::normal, false, false},
    };
    for (const Case& c : cases) {
        const PanelAvailability a = panelAvailability(c.displays, c.selected, c.mode);
        EXPECT_EQ(a.attached, c.attached) << c.name;
        EXPECT_EQ(a.filtersAllowed, c.filters) << c.name;
        // Brightness, contrast, temperature and tint need only the display; saturation needs filters.
        EXPECT_EQ(a.globalSliders(), (std::array<bool, 5>{c.attached, c.attached, c.filters, c.attached, c.attached}))
            << c.name;
    }
    EXPECT_EQ(PanelAvailability::alpha(false), 0.35);
}

// Setting the group shift from the wheel and reading the wheel back agree,
// with and without tone offsets of the other wheels.
TEST(PanelAvailability, ColourShiftWheelIsTheInverseOfSettingTheShift) {
    EXPECT_EQ(colourShiftWheelPosition(DisplayAdjustment()), ColourOffset{});
    for (ColourOffset dark : {ColourOffset{0, 0}, ColourOffset{0.3, -0.2}}) {
        for (ColourOffset target : {ColourOffset{0.2, 0.1}, ColourOffset{-0.5, 0.4}, ColourOffset{0, -0.9}}) {
            DisplayAdjustment a;
            // The offset on wheel 0 goes in before the group shift. With 0.3, -0.2 there and a
            // target of 0.2, 0.1, the wheel must still read 0.2, 0.1, free of the earlier offset.
            a.setWheelPosition(0, dark.x, dark.y);
            a.setColourGroupShift(target.x, target.y);
            const ColourOffset back = colourShiftWheelPosition(a);
            EXPECT_NEAR(back.x, target.x, 1e-6) << dark.x << " " << target.x;
            EXPECT_NEAR(back.y, target.y, 1e-6) << dark.x << " " << target.y;
        }
    }
}

}  // namespace
}  // namespace vistrel
