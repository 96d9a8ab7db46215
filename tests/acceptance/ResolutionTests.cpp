// A display's size chosen with the resolution slider on a first launch: the
// panel shows the size, a drag applies a HiDPI size, Quit gives the display
// its own size back, a new launch puts the chosen size back, and the other
// applications' windows on that display keep their size all along. With
// Reduce Motion the change runs under a still picture of the display, and
// the display back under a new number gets the chosen size again and gives
// the windows their own size back at Quit.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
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

// The launch settled, the person opens the controls window's resolution
// panel for the 4K display; returns the size it shows.
std::string openResolutionPanelFor4K(Person& person) {
    if (!acceptance::pollUntil([&] { return person.launchesSettled() > 0; }, 90)) {
        ADD_FAILURE() << "the launch never settled\n" << person.vistrelLog();
        return {};
    }
    if (!person.openControls() || !person.click("Manage displays", "tab") ||
        !person.choose("Built-in Retina Display (HiDPI)", "LG UltraFine (HiDPI)") || !person.scrollControls(300))
        return {};
    std::string size;
    if (!acceptance::pollUntil([&] { return !(size = resolutionShown(person)).empty(); }, 30))
        ADD_FAILURE() << "the resolution panel shows no size\n" << person.vistrelLog();
    return size;
}

// More space: the knob dragged towards its right end until the panel shows
// another size than 1920 x 1080; that size (points), or {0, 0}.
std::pair<double, double> chooseMoreSpace(Person& person) {
    if (!person.dragSlider("Display resolution", 0.6)) return {0, 0};
    std::string chosen;
    if (!acceptance::pollUntil([&] {
            chosen = resolutionShown(person);
            return !chosen.empty() && chosen.find("1920 \u00d7 1080") == std::string::npos;
        }, 30)) {
        ADD_FAILURE() << "the panel still shows " << chosen << "\n" << person.vistrelLog();
        return {0, 0};
    }
    std::smatch parts;
    static const std::regex numbers(R"((\d+) × (\d+))");
    if (!std::regex_search(chosen, parts, numbers) || parts.size() != 3) {
        ADD_FAILURE() << "no size in " << chosen;
        return {0, 0};
    }
    return {std::stod(parts[1].str()), std::stod(parts[2].str())};
}

TEST(Resolution, AHiDPISizeChosenWithTheSliderIsAppliedForgottenAtQuitAndPutBackAtTheNextLaunch) {
    Person person;
    ASSERT_TRUE(person.sitDownAt("laptop-4k"));
    const auto others = othersOn4K(person);
    ASSERT_FALSE(others.empty());
    ASSERT_TRUE(person.launchVistrel());
    // A first launch: the panel shows the display's size at once.
    const std::string size = openResolutionPanelFor4K(person);
    EXPECT_NE(size.find("1920 × 1080"), std::string::npos) << size;

    const auto chosen = chooseMoreSpace(person);
    const double width = chosen.first, height = chosen.second;
    ASSERT_GT(width, 1920);
    EXPECT_TRUE(acceptance::pollUntil([&] { return boundsSized(boundsOf4K(person), width, height); }, 90))
        << width << " x " << height << ": " << person.display(acceptance::kExternalUUID).dump() << "\n" << person.vistrelLog();
    EXPECT_TRUE(person.waitForControl("(Current: HiDPI)", "button", 30));
    // The change ends with its notice; only a size whose change ended is the
    // one the next launch puts back.
    EXPECT_TRUE(person.waitUntilNoNotices(30));
    (void)person.screenshot(acceptance::kExternalUUID, "chosen");

    // Quit: the display's own size, every other window at its size.
    auto end = person.quitVistrel(90);
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_TRUE(acceptance::pollUntil([&] { return boundsSized(boundsOf4K(person), 1920, 1080); }, 30)) << boundsOf4K(person).dump();
    EXPECT_EQ(windowsResized(person, others), std::vector<std::string>{});

    // The next launch puts the chosen size back.
    ASSERT_TRUE(person.launchVistrel());
    EXPECT_TRUE(acceptance::pollUntil([&] { return boundsSized(boundsOf4K(person), width, height); }, 90))
        << width << " x " << height << ": " << person.display(acceptance::kExternalUUID).dump() << "\n" << person.vistrelLog();
    (void)person.screenshot(acceptance::kExternalUUID, "relaunched");
    end = person.quitVistrel(90);
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_TRUE(acceptance::pollUntil([&] { return boundsSized(boundsOf4K(person), 1920, 1080); }, 30)) << boundsOf4K(person).dump();
    EXPECT_EQ(windowsResized(person, others), std::vector<std::string>{});
}

// Vistrel's still cover over the 4K display (one of its windows, drawn
// opaque over the whole display), or none.
std::optional<Window> stillCover(const Person& person) {
    const Json bounds = boundsOf4K(person);
    if (!bounds.is_array() || bounds.size() != 4) return std::nullopt;
    for (const auto& w : person.windows())
        if (w.owner == "Vistrel" && w.onScreen && w.layer > 0 && w.alpha > 0.99 && std::abs(w.x - bounds[0].get<double>()) < 1 &&
            std::abs(w.y - bounds[1].get<double>()) < 1 && w.width >= 1919 && w.height >= 1079)
            return w;
    return std::nullopt;
}

// How much of a picture two screenshots of one display share: the share of
// a 48 x 27 grid of patches whose mean colours differ by at most 16 levels
// in every channel.
double alike(const QImage& a, const QImage& b) {
    if (a.isNull() || b.isNull()) return 0;
    constexpr int columns = 48, rows = 27;
    auto patch = [](const QImage& image, int column, int row) {
        std::array<double, 3> sum{};
        const int x0 = image.width() * column / columns, x1 = image.width() * (column + 1) / columns;
        const int y0 = image.height() * row / rows, y1 = image.height() * (row + 1) / rows;
        int n = 0;
        for (int y = y0; y < y1; y += 2)
            for (int x = x0; x < x1; x += 2) {
                const QRgb p = image.pixel(x, y);
                sum[0] += qRed(p), sum[1] += qGreen(p), sum[2] += qBlue(p);
                ++n;
            }
        for (auto& v : sum) v /= std::max(n, 1);
        return sum;
    };
    int same = 0;
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column) {
            const auto pa = patch(a, column, row), pb = patch(b, column, row);
            if (std::abs(pa[0] - pb[0]) <= 16 && std::abs(pa[1] - pb[1]) <= 16 && std::abs(pa[2] - pb[2]) <= 16) ++same;
        }
    return double(same) / (columns * rows);
}

// Where a window stands on the 4K display, as fractions of the display [x, y, width, height].
struct Place {
    double x = 0, y = 0, width = 0, height = 0;
};
std::optional<Place> placeOn4K(const Person& person, const std::string& owner, const std::string& title) {
    const Json b = boundsOf4K(person);
    const auto w = person.windowOf(owner, title);
    if (!w || !b.is_array() || b.size() != 4) return std::nullopt;
    const double left = b[0].get<double>(), top = b[1].get<double>(), width = b[2].get<double>(), height = b[3].get<double>();
    return Place{(w->x - left) / width, (w->y - top) / height, w->width / width, w->height / height};
}

// Whether the picture inside `place` differs between two screenshots (more
// than 1 % of its pixels by more than 16 levels).
bool movedWithin(const QImage& a, const QImage& b, const Place& place) {
    if (a.isNull() || b.isNull() || a.size() != b.size()) return true;
    const int x0 = int(place.x * a.width()) + 4, x1 = int((place.x + place.width) * a.width()) - 4;
    const int y0 = int(place.y * a.height()) + 4, y1 = int((place.y + place.height) * a.height()) - 4;
    int changed = 0, n = 0;
    for (int y = std::max(y0, 0); y < std::min(y1, a.height()); y += 3)
        for (int x = std::max(x0, 0); x < std::min(x1, a.width()); x += 3) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            changed += std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))}) > 16;
            ++n;
        }
    return n > 0 && changed * 100 > n;
}

// With Reduce Motion on, a size chosen with the slider changes under a still
// picture of the display: while the change runs the person sees the display
// as it was, the player's animation standing still; then the cover goes and
// the desktop shows at its new size, the animation running again. The
// display unplugged and plugged in under a new number gets that size again,
// and Quit leaves the other applications' windows at their own size.
TEST(ChosenSize, ChangesUnderAStillOfTheDisplayWithReduceMotionAndComesBackUnderANewDisplayNumber) {
    Person person;
    ASSERT_TRUE(person.sitDownAt("laptop-4k"));
    ASSERT_TRUE(person.sim({"appearance", "set", "--reduce-motion", "on"}));
    const auto others = othersOn4K(person);
    ASSERT_FALSE(others.empty());
    ASSERT_TRUE(person.launchVistrel());
    ASSERT_FALSE(openResolutionPanelFor4K(person).empty());
    const auto player = placeOn4K(person, "Player", "Now Playing");
    ASSERT_TRUE(player);
    const QImage before = person.screenshot(acceptance::kExternalUUID, "before-the-change");
    ASSERT_FALSE(before.isNull());

    const auto chosen = chooseMoreSpace(person);
    const double width = chosen.first, height = chosen.second;
    ASSERT_GT(width, 1920);
    ASSERT_TRUE(acceptance::pollUntil([&] { return stillCover(person).has_value(); }, 30, 0.05)) << person.vistrelLog();
    // The person looks while the cover stands. On a loaded machine a 4K
    // screenshot can outlast a short change, and the cover can stand a
    // moment before its still is drawn in it: some look under the cover must
    // show the display as it was; a second one is judged only while the
    // cover still stands.
    QImage still;
    int looks = 0;
    while (stillCover(person) && looks < 8) {
        const QImage look = person.screenshot(acceptance::kExternalUUID, "during-the-change");
        ++looks;
        if (alike(look, before) > 0.9) {
            still = look;
            break;
        }
    }
    EXPECT_FALSE(still.isNull()) << "no look under the cover showed the display as it was (" << looks << " looks)";
    if (!still.isNull()) {
        const QImage stillLater = person.screenshot(acceptance::kExternalUUID, "later-during-the-change");
        // Judged only while the display still has the size it had: the cover
        // keeps its frame until the change settles, so once the display takes
        // its new size the still stands smaller in its corner, and the
        // player's place in the picture moves with the scale.
        if (stillCover(person) && boundsSized(boundsOf4K(person), 1920, 1080)) {
            EXPECT_FALSE(movedWithin(still, stillLater, *player)) << "the player moves under the cover";
        }
    }

    EXPECT_TRUE(acceptance::pollUntil([&] { return boundsSized(boundsOf4K(person), width, height); }, 90))
        << width << " x " << height << ": " << person.display(acceptance::kExternalUUID).dump() << "\n" << person.vistrelLog();
    EXPECT_TRUE(acceptance::pollUntil([&] { return !stillCover(person); }, 30)) << person.vistrelLog();
    EXPECT_TRUE(person.waitUntilNoNotices(30));
    // The desktop, its windows kept in place on the larger desktop, and live.
    const auto playerNow = placeOn4K(person, "Player", "Now Playing");
    ASSERT_TRUE(playerNow);
    const QImage after = person.screenshot(acceptance::kExternalUUID, "after-the-change");
    EXPECT_GT(alike(after, before), 0.8) << "alike " << alike(after, before);
    const QImage later = person.waitUntilDisplayShows(
        acceptance::kExternalUUID, "later-after-the-change", [&](const QImage& s) { return movedWithin(after, s, *playerNow); }, 20);
    EXPECT_TRUE(movedWithin(after, later, *playerNow)) << "the player stands still after the change";

    // Unplugged, and back under a new display number: Vistrel knows the
    // display by its identity and gives it the chosen size again; the person
    // waits for the reconnection's notices to end, as for "Ready.".
    const Json plugged = person.display(acceptance::kExternalUUID);
    const std::size_t settled = person.launchesSettled();
    ASSERT_TRUE(person.sim({"unplug", "2"}));
    EXPECT_TRUE(acceptance::pollUntil([&] { return !person.display(acceptance::kExternalUUID).value("online", true); }, 10));
    ASSERT_TRUE(person.sim({"plug", "2", "--new-id"}));
    EXPECT_NE(person.display(acceptance::kExternalUUID).value("id", Json()), plugged.value("id", Json()));
    EXPECT_TRUE(acceptance::pollUntil([&] { return person.launchesSettled() > settled; }, 90)) << person.vistrelLog();
    EXPECT_TRUE(person.waitUntilNoNotices(30));
    EXPECT_TRUE(boundsSized(boundsOf4K(person), width, height))
        << width << " x " << height << ": " << person.display(acceptance::kExternalUUID).dump() << "\n" << person.vistrelLog();
    (void)person.screenshot(acceptance::kExternalUUID, "back-under-a-new-number");
    // Quit: the display's own size, every other window at its size.
    auto end = person.quitVistrel(90);
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_TRUE(acceptance::pollUntil([&] { return boundsSized(boundsOf4K(person), 1920, 1080); }, 30)) << boundsOf4K(person).dump();
    EXPECT_EQ(windowsResized(person, others), std::vector<std::string>{}) << person.vistrelLog();
}

}  // namespace
