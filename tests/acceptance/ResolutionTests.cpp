// A display's size chosen with the resolution slider on a first launch: the
// panel shows the size, a drag applies a HiDPI size, Quit gives the display
// its own size back, a new launch puts the chosen size back, and the other
// applications' windows on that display keep their size all along.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "tests/acceptance/support/Person.h"

namespace {

using acceptance::Json;
using acceptance::Person;
using acceptance::Window;

// The size the resolution panel shows ("120% · 2304 × 1296"); empty when none.
std::string resolutionShown(const Person& person) {
    for (const auto& c : person.vistrelControls())
        if (c.role == "text" && c.title.find("% \u00b7 ") != std::string::npos && c.title.find(" \u00d7 ") != std::string::npos) return c.title;
    return {};
}

// The 4K display's bounds [x, y, width, height] (global points).
Json boundsOf4K(const Person& person) { return person.display(acceptance::kExternalUUID).value("bounds", Json()); }

bool boundsSized(const Json& bounds, double width, double height) {
    return bounds.is_array() && bounds.size() == 4 && std::abs(bounds[2].get<double>() - width) < 0.5 &&
           std::abs(bounds[3].get<double>() - height) < 0.5;
}

// Other applications' windows that stand on the 4K display at first.
std::vector<Window> othersOn4K(const Person& person) {
    std::vector<Window> list;
    for (const auto& w : person.windows())
        if (w.owner != "Vistrel" && w.owner != "Dock" && w.layer == 0 && w.x >= 1440 && w.width > 0) list.push_back(w);
    return list;
}

// The windows of `before` whose size is not what it was.
std::vector<std::string> windowsResized(const Person& person, const std::vector<Window>& before) {
    std::vector<std::string> changed;
    for (const auto& was : before) {
        bool same = false;
        std::string now = "gone";
        for (const auto& w : person.windows())
            if (w.number == was.number) {
                same = std::abs(w.width - was.width) < 0.5 && std::abs(w.height - was.height) < 0.5;
                now = std::to_string(w.width) + " x " + std::to_string(w.height);
            }
        if (!same) changed.push_back(was.title + ": " + std::to_string(was.width) + " x " + std::to_string(was.height) + " -> " + now);
    }
    return changed;
}

TEST(Resolution, AHiDPISizeChosenWithTheSliderIsAppliedForgottenAtQuitAndPutBackAtTheNextLaunch) {
    Person person;
    ASSERT_TRUE(person.sitDownAt("laptop-4k"));
    const auto others = othersOn4K(person);
    ASSERT_FALSE(others.empty());
    ASSERT_TRUE(person.launchVistrel());
    // The covers and cards of the launch gone, the person picks the display.
    ASSERT_TRUE(acceptance::pollUntil([&] { return person.launchesSettled() > 0; }, 90)) << person.vistrelLog();
    ASSERT_TRUE(person.openControls());
    ASSERT_TRUE(person.click("Manage displays", "tab"));
    ASSERT_TRUE(person.choose("Built-in Retina Display (HiDPI)", "LG UltraFine (HiDPI)"));
    ASSERT_TRUE(person.scrollControls(300));

    // A first launch: the panel shows the display's size at once.
    std::string size;
    ASSERT_TRUE(acceptance::pollUntil([&] { return !(size = resolutionShown(person)).empty(); }, 30)) << person.vistrelLog();
    EXPECT_NE(size.find("1920 × 1080"), std::string::npos) << size;

    // More space: the knob dragged towards its right end.
    ASSERT_TRUE(person.dragSlider("Display resolution", 0.6));
    std::string chosen;
    ASSERT_TRUE(acceptance::pollUntil([&] {
        chosen = resolutionShown(person);
        return !chosen.empty() && chosen.find("1920 \u00d7 1080") == std::string::npos;
    }, 30)) << size << "\n" << person.vistrelLog();
    const std::smatch parts = [&] {
        std::smatch m;
        static const std::regex numbers(R"((\d+) × (\d+))");
        std::regex_search(chosen, m, numbers);
        return m;
    }();
    ASSERT_EQ(parts.size(), 3u) << chosen;
    const double width = std::stod(parts[1].str()), height = std::stod(parts[2].str());
    EXPECT_GT(width, 1920) << chosen;
    EXPECT_TRUE(acceptance::pollUntil([&] { return boundsSized(boundsOf4K(person), width, height); }, 90))
        << chosen << ": " << person.display(acceptance::kExternalUUID).dump() << "\n" << person.vistrelLog();
    EXPECT_TRUE(person.waitForControl("(Current: HiDPI)", "button", 30)) << chosen;
    (void)person.screenshot("2", "chosen");

    // Quit: the display's own size, every other window at its size.
    auto end = person.quitVistrel(90);
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_TRUE(acceptance::pollUntil([&] { return boundsSized(boundsOf4K(person), 1920, 1080); }, 30)) << boundsOf4K(person).dump();
    EXPECT_EQ(windowsResized(person, others), std::vector<std::string>{});

    // The next launch puts the chosen size back.
    ASSERT_TRUE(person.launchVistrel());
    EXPECT_TRUE(acceptance::pollUntil([&] { return boundsSized(boundsOf4K(person), width, height); }, 90))
        << chosen << ": " << person.display(acceptance::kExternalUUID).dump() << "\n" << person.vistrelLog();
    (void)person.screenshot("2", "relaunched");
    end = person.quitVistrel(90);
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_TRUE(acceptance::pollUntil([&] { return boundsSized(boundsOf4K(person), 1920, 1080); }, 30)) << boundsOf4K(person).dump();
    EXPECT_EQ(windowsResized(person, others), std::vector<std::string>{});
}

}  // namespace
