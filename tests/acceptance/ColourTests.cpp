// A display's colours: the live grade switched off and on from the status
// menu, and temperature, tint, brightness and contrast through the display's
// gamma table.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/acceptance/support/GradedDisplay.h"

namespace {

using acceptance::Json;

using Colours = acceptance::GradedDisplay;

TEST_F(Colours, SwitchedOffAndOnFromTheStatusMenuTheGradeGoesAndComesBack) {
    ASSERT_TRUE(person.chooseFromStatusMenu({"Colours"}));
    EXPECT_TRUE(waitUntilGraded("colours-off", false));
    EXPECT_FALSE(person.statusMenuItem({"Colours"}).value("checked", true)) << person.statusItem().dump();
    ASSERT_TRUE(person.chooseFromStatusMenu({"Colours"}));
    EXPECT_TRUE(waitUntilGraded("colours-on-again"));
    EXPECT_TRUE(person.statusMenuItem({"Colours"}).value("checked", false)) << person.statusItem().dump();
}

// What the external display's desktop shows, channel by channel (0-255):
// the mean over the patch the saturation is read from.
struct Channels {
    double red = -1, green = -1, blue = -1;
};
Channels desktopChannels(const QImage& shot) {
    Channels c;
    if (shot.isNull()) return c;
    double r = 0, g = 0, b = 0;
    int n = 0;
    for (int y = 100; y < 140; ++y)
        for (int x = 1500; x < 1540; ++x) {
            const QRgb p = shot.pixel(x, y);
            r += qRed(p), g += qGreen(p), b += qBlue(p);
            ++n;
        }
    return {r / n, g / n, b / n};
}
// The darkest and the lightest channel value anywhere in the picture.
std::pair<int, int> pictureRange(const QImage& shot) {
    int low = 255, high = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            const QRgb p = shot.pixel(x, y);
            low = std::min({low, qRed(p), qGreen(p), qBlue(p)});
            high = std::max({high, qRed(p), qGreen(p), qBlue(p)});
        }
    return {low, high};
}
std::string shown(const Channels& c) {
    return "rgb(" + std::to_string(c.red) + ", " + std::to_string(c.green) + ", " + std::to_string(c.blue) + ")";
}
double tableValue(const Json& gamma, const std::string& channel, double at) {
    const Json& values = gamma["table"][channel];
    return values[std::size_t(at * double(values.size() - 1) + 0.5)].get<double>();
}

// One adjustment of the hardware route on its own: what it does to the
// display's table, and what a person sees of it on the desktop.
struct HardwareAdjustment {
    const char* name;
    std::map<std::string, double> adjustment;
    std::function<bool(const Json& gamma)> table;
    // The picture with Vistrel's table beside the one before Vistrel ran.
    std::function<::testing::AssertionResult(const QImage& before, const QImage& now)> picture;
};

void PrintTo(const HardwareAdjustment& adjustment, std::ostream* out) { *out << adjustment.name; }

struct HardwareAlone : ::testing::TestWithParam<HardwareAdjustment> {
    acceptance::Person person;
    QImage before;
    void SetUp() override {
        ASSERT_TRUE(person.sitDownAt(acceptance::scenario("laptop-1080p")));
        before = person.screenshot(acceptance::kExternalUUID, "before-launch");
        ASSERT_FALSE(before.isNull());
        ASSERT_TRUE(person.rememberColours(acceptance::kExternalUUID, GetParam().adjustment));
        ASSERT_TRUE(person.launchVistrel());
    }
};

bool near(double a, double b, double tolerance) { return std::abs(a - b) <= tolerance; }

::testing::AssertionResult channelsMoved(const QImage& before, const QImage& now, double red, double green, double blue) {
    const Channels was = desktopChannels(before), is = desktopChannels(now);
    // A moved channel by at least that much (in its direction), an unmoved one within 2.
    auto moved = [](double from, double to, double by) { return by == 0 ? near(from, to, 2) : by > 0 ? to >= from + by : to <= from + by; };
    if (moved(was.red, is.red, red) && moved(was.green, is.green, green) && moved(was.blue, is.blue, blue))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the desktop went from " << shown(was) << " to " << shown(is);
}

// The display's table is Vistrel's adjustment and a person sees it on the
// desktop; the other display's table stays the identity; Quit puts the
// identity back and the desktop as it was.
TEST_P(HardwareAlone, IsTheDisplaysTableAndShowsOnTheDesktopUntilQuit) {
    const auto& adjustment = GetParam();
    ASSERT_TRUE(person.waitUntilGamma("2", [&](const Json& g) { return g.value("set", false) && adjustment.table(g); }, 60))
        << person.gammaTable("2").dump() << "\n" << person.vistrelLog();
    EXPECT_TRUE(acceptance::identityTable(person.gammaTable("1")));
    const QImage now = person.screenshot(acceptance::kExternalUUID, adjustment.name);
    ASSERT_FALSE(now.isNull());
    EXPECT_TRUE(adjustment.picture(before, now));

    auto end = person.quitVistrel();
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_TRUE(acceptance::identityTable(person.gammaTable("2"))) << person.gammaTable("2").dump();
    EXPECT_TRUE(channelsMoved(before, person.screenshot(acceptance::kExternalUUID, "after-quit"), 0, 0, 0));
}

bool warm(const Json& gamma) { return acceptance::tableTop(gamma, "red") > acceptance::tableTop(gamma, "blue") + 0.05; }

INSTANTIATE_TEST_SUITE_P(
    HardwareRoute, HardwareAlone,
    ::testing::Values(
        // Warmer: red kept, blue lowered.
        HardwareAdjustment{"warmth", {{"temperature", 0.8}}, warm,
                           [](const QImage& before, const QImage& now) { return channelsMoved(before, now, 0, -1, -8); }},
        // Towards magenta: green alone lowered, red and blue kept.
        HardwareAdjustment{"tint", {{"tint", 1.0}},
                           [](const Json& g) {
                               return near(acceptance::tableTop(g, "red"), 1, 0.002) && near(acceptance::tableTop(g, "blue"), 1, 0.002) &&
                                      acceptance::tableTop(g, "green") < 0.9;
                           },
                           [](const QImage& before, const QImage& now) { return channelsMoved(before, now, 0, -6, 0); }},
        // Less contrast: every channel alike, black lifted and white lowered,
        // so nothing on the display is as dark or as light as before.
        HardwareAdjustment{"contrast", {{"gammaContrast", -0.6}},
                           [](const Json& g) {
                               for (const char* c : {"red", "green", "blue"})
                                   if (!near(tableValue(g, c, 0), 0.225, 0.02) || !near(tableValue(g, c, 1), 0.775, 0.02) ||
                                       !near(tableValue(g, c, 0.5), 0.5, 0.02))
                                       return false;
                               return true;
                           },
                           [](const QImage& before, const QImage& now) -> ::testing::AssertionResult {
                               const auto [wasLow, wasHigh] = pictureRange(before);
                               const auto [low, high] = pictureRange(now);
                               if (wasLow < 50 && wasHigh > 205 && low >= 55 && high <= 200) return ::testing::AssertionSuccess();
                               return ::testing::AssertionFailure() << "the picture's channels went from " << wasLow << "-" << wasHigh
                                                                    << " to " << low << "-" << high;
                           }}),
    [](const ::testing::TestParamInfo<HardwareAdjustment>& info) { return std::string(info.param.name); });

struct HardwareRoute : acceptance::GradedDisplay {
    void SetUp() override { start({{"temperature", 0.8}, {"gammaBrightness", -0.5}}); }
    // Vistrel's table: warmer (red above blue) and darker (every channel's top lowered).
    static bool warmAndDark(const Json& gamma) {
        return warm(gamma) && acceptance::tableTop(gamma, "red") < 0.85 && acceptance::tableTop(gamma, "green") < 0.85;
    }
    static bool identity(const Json& gamma) { return acceptance::identityTable(gamma); }
};

// Warmth and brightness together are one table; a table another program
// writes over it is put back; Colours off gives the display its own table
// and on takes Vistrel's back.
TEST_F(HardwareRoute, WarmthAndBrightnessAreOneTableThatVistrelKeepsAndColoursOffTakesAway) {
    ASSERT_TRUE(person.waitUntilGamma("2", warmAndDark, 60)) << person.gammaTable("2").dump() << "\n" << person.vistrelLog();
    EXPECT_TRUE(acceptance::identityTable(person.gammaTable("1")));
    (void)person.screenshot("2", "warm-and-dark");

    // Another program sets its own (bluish) table: Vistrel's comes back.
    ASSERT_TRUE(person.sim({"set-gamma", "2", "--gain", "0.6,0.8,1"}));
    EXPECT_TRUE(person.waitUntilGamma("2", warmAndDark, 20)) << person.gammaTable("2").dump() << "\n" << person.vistrelLog();

    ASSERT_TRUE(person.chooseFromStatusMenu({"Colours"}));
    EXPECT_TRUE(person.waitUntilGamma("2", identity, 20)) << person.gammaTable("2").dump();
    ASSERT_TRUE(person.chooseFromStatusMenu({"Colours"}));
    EXPECT_TRUE(person.waitUntilGamma("2", warmAndDark, 20)) << person.gammaTable("2").dump();

    auto end = person.quitVistrel();
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_TRUE(identity(person.gammaTable("2"))) << person.gammaTable("2").dump();
}

}  // namespace
