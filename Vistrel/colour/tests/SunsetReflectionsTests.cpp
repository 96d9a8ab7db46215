/*
 * Checks the sun times and the reflection amount that follows from them: reading coordinates and
 * the zone table, finding a place for a time zone, computing sunrise and sunset, and turning these
 * into an amount between 0.4 and 0.6. The later tests move a virtual clock and a zone by hand,
 * which the object under test reads through its environment. Several tests read the system's own
 * zone data under /usr/share/zoneinfo and depend on it being installed.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "Vistrel/colour/RetroSettings.h"
#include "Vistrel/colour/SunsetReflections.h"
#include "platform/core/Files.h"
#include "platform/testing/TestSystem.h"

namespace vistrel {
namespace {

using Location = SunsetReflections::Location;

// The clock is a plain pointer, so it has to outlive the object that gets this environment. Tests
// that ask for a location alone can pass a null clock and an empty zone function.
SunsetReflections::Environment environment(const platform::Clock* clock, std::function<QTimeZone()> zone,
                                           std::string table = "/usr/share/zoneinfo/zone.tab",
                                           std::string folder = "/usr/share/zoneinfo") {
    SunsetReflections::Environment e;
    e.clock = clock;
    e.currentTimeZone = std::move(zone);
    e.zoneTablePath = std::move(table);
    e.zoneinfoFolder = std::move(folder);
    return e;
}

// Turns a local clock time into seconds since the epoch with the offset in force on that day, so
// noon in New York in June is 16:00 UTC and in December 17:00 UTC.
double at(int y, int m, int d, int hour, int minute, const char* zone) {
    return double(QDateTime(QDate(y, m, d), QTime(hour, minute), QTimeZone(zone)).toSecsSinceEpoch());
}

struct CoordinateCase {
    const char* name;
    const char* text;
    // The number of degree digits before the minutes: 2 for a latitude, 3 for a longitude. Without
    // it the text could not be split.
    int digits;
    std::optional<double> expected;
};

class Coordinates : public ::testing::TestWithParam<CoordinateCase> {};

TEST_P(Coordinates, ReadAsTheTableWritesThem) {
    const auto& c = GetParam();
    auto v = SunsetReflections::parseCoordinate(c.text, c.digits);
    ASSERT_EQ(v.has_value(), c.expected.has_value());
    if (v) {
        EXPECT_NEAR(*v, *c.expected, 1e-12);
    }
}

// With two degree digits, +404251 splits into 40, 42 and 51, which is 40 + 42/60 + 51/3600 =
// 40.714. The five digits of +40300 leave three after the degrees, neither minutes nor minutes
// with seconds, so they are refused. The names become part of the test names, so they have to be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, Coordinates,
    ::testing::Values(CoordinateCase{"shortLatitude", "+4030", 2, 40.5}, CoordinateCase{"shortLongitude", "-07400", 3, -74.0},
                      CoordinateCase{"longLatitude", "+404251", 2, 40 + 42 / 60.0 + 51 / 3600.0},
                      CoordinateCase{"longLongitude", "-0740023", 3, -(74 + 0 / 60.0 + 23 / 3600.0)},
                      CoordinateCase{"onlyDegrees", "+40", 2, std::nullopt}, CoordinateCase{"minutesOf60", "+4060", 2, std::nullopt},
                      CoordinateCase{"secondsOf60", "+404260", 2, std::nullopt},
                      CoordinateCase{"letters", "+40a0", 2, std::nullopt}, CoordinateCase{"fiveDigits", "+40300", 2, std::nullopt},
                      CoordinateCase{"empty", "", 2, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZoneTable, LinesAreReadOrSkipped) {
    const char* text =
        "# comment\tline\twith tabs\n"
        "US\t+404251-0740023\tAmerica/New_York\tEastern (most areas)\n"
        "\n"
        "XX\t+4030-07400\tTest/Short\n"
        "XX\t+40-07400\tTest/TwoDigitLatitude\n"
        "XX\t4030-07400\tTest/NoSign\n"
        "XX\t+4030-07400+1\tTest/ThreeSigns\n"
        "XX\t+9130+00000\tTest/Beyond\n"
        "XX\t+4030-07400\n"
        "GB\t\t+513030-0000731\t\tEurope/London\n";
    auto table = SunsetReflections::parseZoneTable(text);
    // New York, Test/Short and London remain. The London line has doubled tabs, so empty fields
    // are passed over, and the +9130 line drops out because its latitude is past 90 degrees.
    EXPECT_EQ(table.size(), 3u);
    EXPECT_NEAR(table.at("America/New_York").latitude, 40.714166666666667, 1e-9);
    EXPECT_NEAR(table.at("America/New_York").longitude, -74.006388888888889, 1e-9);
    EXPECT_EQ(table.at("Test/Short"), (Location{40.5, -74}));
    EXPECT_NEAR(table.at("Europe/London").latitude, 51.508333333333333, 1e-9);
    EXPECT_FALSE(table.count("Test/TwoDigitLatitude"));
}

TEST(ZoneTable, LocationsFromTheLineAnAliasOrTheOffset) {
    auto root = platform::files::makeTemporaryFolder("sunset");
    ASSERT_TRUE(root.ok());
    const std::string zoneinfo = *root + "/zoneinfo";
    std::filesystem::create_directories(zoneinfo + "/America");
    std::filesystem::create_directories(zoneinfo + "/US");
    std::ofstream(zoneinfo + "/America/New_York") << "TZif";
    // The link's target is relative to the US folder. US/Eastern has no line in the table, so its
    // location has to be found by following the link to America/New_York.
    std::filesystem::create_symlink("../America/New_York", zoneinfo + "/US/Eastern");
    std::ofstream(zoneinfo + "/zone.tab") << "US\t+4030-07400\tAmerica/New_York\n";
    SunsetReflections sun(environment(nullptr, {}, zoneinfo + "/zone.tab", zoneinfo));
    const double date = at(2026, 1, 15, 12, 0, "UTC");
    EXPECT_EQ(sun.location(QTimeZone("America/New_York"), date), (Location{40.5, -74}));
    EXPECT_EQ(sun.location(QTimeZone("US/Eastern"), date), (Location{40.5, -74}));
    EXPECT_EQ(sun.location(QTimeZone::utc(), date), (Location{0, 0}));
    // Tokyo has neither a line nor a file here, so its offset decides: 9 hours times 15 degrees
    // gives longitude 135 on the equator.
    EXPECT_EQ(sun.location(QTimeZone("Asia/Tokyo"), date), (Location{0, 135}));
    SunsetReflections unreadable(environment(nullptr, {}, zoneinfo + "/missing.tab", zoneinfo));
    EXPECT_TRUE(unreadable.zoneLocations().empty());
    EXPECT_EQ(unreadable.location(QTimeZone("America/New_York"), date), (Location{0, -75}));
    std::filesystem::remove_all(*root);
}

// Published times for New York City (40.71 N, 74.01 W), local clock time.
struct PublishedDay {
    const char* name;
    int year, month, day;
    int riseHour, riseMinute, setHour, setMinute;
};

class NewYork : public ::testing::TestWithParam<PublishedDay> {};

TEST_P(NewYork, SunriseAndSunsetWithinTwoMinutes) {
    const auto& c = GetParam();
    const QTimeZone zone("America/New_York");
    auto d = SunsetReflections::day(at(c.year, c.month, c.day, 12, 0, "America/New_York"), zone, 40.714166666666667,
                                    -74.006388888888889);
    ASSERT_TRUE(d.sunrise && d.sunset);
    EXPECT_FALSE(d.polarDay);
    EXPECT_NEAR(*d.sunrise, at(c.year, c.month, c.day, c.riseHour, c.riseMinute, "America/New_York"), 120);
    EXPECT_NEAR(*d.sunset, at(c.year, c.month, c.day, c.setHour, c.setMinute, "America/New_York"), 120);
}

INSTANTIATE_TEST_SUITE_P(Published, NewYork,
                         ::testing::Values(PublishedDay{"midsummer", 2024, 6, 21, 5, 25, 20, 31},
                                           PublishedDay{"midwinter", 2024, 12, 21, 7, 17, 16, 32}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SunPosition, PolarDayAndNight) {
    const QTimeZone zone("Arctic/Longyearbyen");
    auto summer = SunsetReflections::day(at(2026, 6, 21, 12, 0, "Arctic/Longyearbyen"), zone, 78, 16);
    EXPECT_FALSE(summer.sunrise || summer.sunset);
    // Neither time exists on either of these days, so polarDay is what tells a sun that stays up
    // from one that stays down.
    EXPECT_TRUE(summer.polarDay);
    auto winter = SunsetReflections::day(at(2026, 12, 21, 12, 0, "Arctic/Longyearbyen"), zone, 78, 16);
    EXPECT_FALSE(winter.sunrise || winter.sunset);
    EXPECT_FALSE(winter.polarDay);
}

// The New York zone with its own table line; the clock moves by hand.
struct Fixture {
    platform::testing::VirtualClock clock;
    QTimeZone zone{"America/New_York"};
    // Members are initialised in the order they are declared, so clock and zone have to stand
    // above sun, whose environment refers to both. The lambda holds this object's address, so a
    // copied Fixture would still read the zone of the first one.
    SunsetReflections sun{environment(&clock, [this] { return zone; })};
    // Gives the sunset of the day the clock shows, so the clock has to be set first. The unchecked
    // read relies on New York having a sunset every day.
    double sunset() {
        auto d = SunsetReflections::day(clock.now(), zone, sun.location(zone, clock.now()).latitude,
                                        sun.location(zone, clock.now()).longitude);
        return *d.sunset;
    }
};

TEST(AutomaticAmount, FollowsTheDayOncePerMinute) {
    Fixture f;
    f.clock.setWallClock(platform::testing::wallTimeAt(at(2026, 6, 21, 12, 0, "America/New_York")));
    const double sunset = f.sunset();
    struct Row {
        const char* name;
        double time;
        double amount;
    };
    const double m = std::floor(sunset / 60) * 60;  // the minute of sunset
    // The amount falls from 0.6 to 0.4 over the last 120 minutes before sunset, counted in minutes
    // rounded up. At m - 3600 that is 61 minutes for a sunset inside the minute, so 0.4 + 0.2 * 61
    // / 120 = 0.5017, the same as the formula in the row.
    for (const Row& r : {Row{"noon", at(2026, 6, 21, 12, 0, "America/New_York"), 0.6},
                         Row{"hourBeforeSunset", m - 3600, 0.5 + 0.2 * std::ceil((sunset - m) / 60) / 120},
                         Row{"sunset", m + 60, 0.4}, Row{"midnight", at(2026, 6, 22, 0, 30, "America/New_York"), 0.4},
                         Row{"beforeSunrise", at(2026, 6, 21, 4, 0, "America/New_York"), 0.4}}) {
        f.clock.setWallClock(platform::testing::wallTimeAt(r.time));
        EXPECT_NEAR(f.sun.automaticAmount(), r.amount, 1e-9) << r.name;
    }
    // Within one minute the sun is computed once; a zone change recomputes at once.
    f.clock.setWallClock(platform::testing::wallTimeAt(at(2026, 6, 21, 12, 0, "America/New_York")));
    // The rows above already raised the count, so it is compared with a fresh reading. 12:00:00
    // and 12:00:59 share a minute and cost one computation; the zone change below costs the second
    // without the clock moving.
    const int before = f.sun.computations();
    f.sun.automaticAmount();
    f.clock.setWallClock(platform::testing::wallTimeAt(at(2026, 6, 21, 12, 0, "America/New_York") + 59));
    f.sun.automaticAmount();
    EXPECT_EQ(f.sun.computations(), before + 1);
    f.zone = QTimeZone("Asia/Tokyo");  // 01:00 there: night
    EXPECT_EQ(f.sun.automaticAmount(), 0.4);
    EXPECT_EQ(f.sun.computations(), before + 2);
}

TEST(AutomaticAmount, PolarSummerAndWinter) {
    platform::testing::VirtualClock clock;
    SunsetReflections sun(environment(&clock, [] { return QTimeZone("Arctic/Longyearbyen"); }));
    clock.setWallClock(platform::testing::wallTimeAt(at(2026, 6, 21, 2, 0, "Arctic/Longyearbyen")));
    EXPECT_EQ(sun.automaticAmount(), 0.6);
    clock.setWallClock(platform::testing::wallTimeAt(at(2026, 12, 21, 12, 0, "Arctic/Longyearbyen")));
    EXPECT_EQ(sun.automaticAmount(), 0.4);
}

TEST(EffectiveSettings, DarkValuesAndAutomaticReflections) {
    Fixture f;
    f.clock.setWallClock(platform::testing::wallTimeAt(at(2026, 6, 21, 12, 0, "America/New_York")));
    using C = RetroControl;
    struct Row {
        const char* name;
        RetroSettings settings;
        bool dark;
        C control;
        double expected;
    };
    RetroSettings green(RetroFilter::greenTerminal, false);
    green.setValue(0.1, C::vignette);
    green.setValue(0.9, C::glow);
    RetroSettings crt(RetroFilter::colourCRT, true);
    RetroSettings vhs(RetroFilter::vhs, true);
    RetroSettings manualVhs = vhs;
    manualVhs.setValue(0.1, C::reflections, false);
    RetroSettings darkCustom(RetroFilter::greenTerminal, false);
    darkCustom.darkValues["scanlines"] = 7;  // out of range: clamped
    // The two green dark rows expect 0.8 and 0.25, not the 0.1 and 0.9 set above, so those
    // settings apply to the light look alone. The colourCRT rows give the same numbers in dark and
    // light.
    for (const Row& r : std::initializer_list<Row>{
             {"terminalDarkVignette", green, true, C::vignette, 0.8},
             {"terminalDarkGlow", green, true, C::glow, 0.25},
             {"terminalLightVignette", green, false, C::vignette, 0.1},
             {"terminalDarkClamped", darkCustom, true, C::scanlines, 1},
             {"crtDarkSharpness", crt, true, C::sharpness, 9},
             {"crtLightSharpness", crt, false, C::sharpness, 9},
             {"crtDarkScanlines", crt, true, C::scanlines, 0.35},
             {"crtLightScanlines", crt, false, C::scanlines, 0.35},
             {"vhsNoon", vhs, false, C::reflections, 0.6},
             {"vhsManual", manualVhs, false, C::reflections, 0.1},
         }) {
        EXPECT_NEAR(r.settings.effective(r.dark, f.sun).value(r.control), r.expected, 1e-12) << r.name;
    }
    EXPECT_FALSE(manualVhs.automaticReflections);
    // The dark default equal to the filter default leaves no key behind.
    RetroSettings plain(RetroFilter::greenTerminal, false);
    EXPECT_FALSE(plain.effective(true, f.sun).values.count("curvature"));
    EXPECT_EQ(plain.effective(false, f.sun), plain);
}

TEST(RetroControlHelp, EveryControlHasItsText) {
    EXPECT_EQ(helpText(RetroControl::sharpness), "Left blurs the picture, right sharpens it.");
    EXPECT_EQ(helpText(RetroControl::flicker), "Brightness flicker at this display’s refresh rate. Off with Reduce Motion.");
    std::string_view clack = helpText(RetroControl::keyClackVolume);
    EXPECT_NE(clack.find("’s DEC LK201 key sounds. Needs Input Monitoring; zero stops listening. Typed text is never read, saved or "
                         "shared."),
              std::string_view::npos);
    // The cast from 0 upwards needs the enum's values to run without gaps up to
    // kRetroControlCount.
    for (int i = 0; i < kRetroControlCount; ++i) EXPECT_FALSE(helpText(static_cast<RetroControl>(i)).empty());
}

}  // namespace
}  // namespace vistrel
