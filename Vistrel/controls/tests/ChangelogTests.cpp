// The changelog's days, headings and text in fixed time zones with an
// injected now, and the panel's picture.
#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextDocument>

#include "Vistrel/controls/Changelog.h"
#include "Vistrel/controls/ChangelogPanel.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "ControlsFixture.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/Window.h"

namespace vistrel {
namespace {

namespace cl = Changelog;

// Checks how changelog entries become days, headings, a formatted document and finally a panel.
// The tests build a Calendar from a zone and, where headings matter, a fixed now, so the expected
// dates hold whenever they run. cl::days groups the entries under that calendar; cl::heading and
// cl::render then take the days together with a calendar. The two lookup helpers return pointers
// into the caller's vector, which must stay alive and unchanged while they are used.
platform::WallTime wallAt(double seconds) { return platform::WallTime(platform::Seconds(seconds)); }

// Returns the first match in list order, or null. If a local midnight splits a build over two
// days, the second day is not reported.
const cl::Day* dayWithBuild(const std::vector<cl::Day>& days, int build) {
    for (const cl::Day& d : days)
        for (const cl::Build& b : d.builds)
            if (b.number == build) return &d;
    return nullptr;
}

const cl::Build* build(const cl::Day& day, int number) {
    for (const cl::Build& b : day.builds)
        if (b.number == number) return &b;
    return nullptr;
}

// A zone at a whole number of hours from UTC.
std::string zone(int hours) {
    char text[24];
    // The sign is written apart from the absolute value so the hours keep two digits: -10 gives
    // GMT-10:00 and 0 gives GMT+00:00.
    std::snprintf(text, sizeof text, "GMT%c%02d:00", hours < 0 ? '-' : '+', std::abs(hours));
    return text;
}

TEST(Changelog, DaysFollowTheLocalCalendar) {
    EXPECT_EQ(cl::entries().size(), 48u);
    EXPECT_EQ(cl::entries().front().text,
              "Old copies of your wallpaper that nothing uses are now removed in the background, freeing up disk space.");
    EXPECT_EQ(platform::secondsOf(cl::parseStamp("2026-10-27T00:17:22Z")), 1793060242);
    // Text that is no timestamp yields a sentinel time instead of an error.
    EXPECT_EQ(cl::parseStamp("yesterday"), cl::kDistantPast);

    // West of UTC build 289 (00:17 UTC on 27 October) falls on 26 October.
    const cl::Calendar la{"America/Los_Angeles", {}};
    // Los Angeles is seven hours behind UTC on this date, so 00:17 UTC is 17:17 the evening
    // before, and that local day starts at 07:00 UTC.
    const auto days = cl::days(cl::entries(), la);
    const cl::Day* day = dayWithBuild(days, 289);
    ASSERT_TRUE(day);
    EXPECT_EQ(day->start, cl::parseStamp("2026-10-26T07:00:00Z"));  // midnight, summer time
    EXPECT_EQ(days.front().builds.front().number, 314) << "newest day first";

    // Build 287: one build line, three entries in time order.
    const auto utc = cl::days(cl::entries(), cl::Calendar{"UTC", {}});
    const cl::Build* b = build(*dayWithBuild(utc, 287), 287);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->texts.size(), 3u);
    EXPECT_EQ(b->texts[0], "A smaller app: 24 MB of unused artwork is gone.");
    const cl::Day& seventh = *dayWithBuild(utc, 313);
    ASSERT_EQ(seventh.builds.size(), 2u);
    // The two orders run opposite ways: days go from newest to oldest, builds within a day from
    // lowest number to highest.
    EXPECT_EQ(seventh.builds[0].number, 312) << "builds ascending within a day";

    // Build 306's three entries share one day from UTC-10 to UTC+11.
    for (int hours = -10; hours <= 11; ++hours) {
        // Local midnight is 10:00 UTC at UTC-10 and 13:00 UTC at UTC+11. A midnight between the
        // three entries would split the build and leave fewer than three texts in the day found.
        const auto zoned = cl::days(cl::entries(), cl::Calendar{zone(hours), {}});
        const cl::Day* d = dayWithBuild(zoned, 306);
        ASSERT_TRUE(d) << hours;
        ASSERT_TRUE(build(*d, 306)) << hours;
        EXPECT_EQ(build(*d, 306)->texts.size(), 3u) << zone(hours);
    }

    // Two entries one second apart keep their time order whatever the list order.
    std::vector<cl::Entry> swapped = {{wallAt(100), 1, "second"}, {wallAt(99), 1, "first"}};
    // Both times fall on the same UTC day and in build 1, so the first build of the first day
    // holds both texts, sorted by time: 99 before 100.
    EXPECT_EQ(cl::days(swapped, cl::Calendar{"UTC", {}}).front().builds.front().texts,
              (std::vector<std::string>{"first", "second"}));
}

TEST(Changelog, HeadingsNameTodayYesterdayAndOtherwiseTheDate) {
    const platform::WallTime noon = cl::parseStamp("2026-11-12T20:00:00Z");
    const cl::Calendar today{"UTC", noon};
    const auto days = cl::days(cl::entries(), today);
    EXPECT_EQ(cl::heading(days[0], today), "What\u2019s new today");
    // The days are not regrouped here; moving now by 86400 seconds is enough to change the heading
    // of the same day.
    const cl::Calendar tomorrow{"UTC", noon + platform::Seconds(86400)};
    EXPECT_EQ(cl::heading(days[0], tomorrow), "Yesterday");
    const cl::Calendar later{"UTC", noon + platform::Seconds(10 * 86400)};
    EXPECT_EQ(cl::heading(days[0], later, "en_US"), "Thursday, November 12, 2026");
    // Just the weekday is compared, so the rest of the German date format is left open.
    EXPECT_EQ(cl::heading(days[0], later, "de_DE").substr(0, 10), "Donnerstag");
    // A comma the year alone brings goes; one the date has anyway stays.
    EXPECT_EQ(cl::withoutYearComma("Thursday, 12 November 2026", "Thursday 12 November", "Thursday"),
              "Thursday 12 November 2026");
    EXPECT_EQ(cl::withoutYearComma("Thursday, 12 November 2026", "Thursday, 12 November", "Thursday"),
              "Thursday, 12 November 2026");
    // Without the weekday in the date there is no comma to drop, and the text comes back
    // unchanged.
    EXPECT_EQ(cl::withoutYearComma("12 November 2026", "12 November", "Thursday"), "12 November 2026");
}

class ChangelogRenderTest : public testing::KitTest {};

TEST_F(ChangelogRenderTest, TheTextUsesTheThemeFontsAndOneParagraphPerLine) {
    const cl::Calendar now{"UTC", cl::parseStamp("2026-11-12T20:00:00Z")};
    QTextDocument document;
    // An empty list of days must leave no text, not even a heading.
    cl::render(document, {}, AppTheme::palette(ThemeChoice::quenlix, false), now);
    EXPECT_TRUE(document.toPlainText().isEmpty());

    const auto days = cl::days(cl::entries(), now);
    for (ThemeChoice theme : {ThemeChoice::quenlix, ThemeChoice::seagrass}) {
        // The same document is filled twice, so render has to replace what is there. If it
        // appended, the first block would still carry the quenlix font in the seagrass pass.
        cl::render(document, days, AppTheme::palette(theme, false), now);
        const QTextBlock first = document.firstBlock();
        EXPECT_EQ(first.text().toStdString(), "What\u2019s new today");
        EXPECT_EQ(first.blockFormat().topMargin(), 0);
        EXPECT_EQ(first.next().text().toStdString(), "Build 314");
        const QTextBlock bullet = first.next().next();
        EXPECT_EQ(bullet.blockFormat().leftMargin(), 15);
        EXPECT_EQ(bullet.blockFormat().tabPositions().size(), 1);
        auto fragment = bullet.begin();
        ++fragment;  // after the bullet's image
        const QFont body = fragment.fragment().charFormat().font();
        const QFont title = first.begin().fragment().charFormat().font();
        // Heading and body must agree on the font family, whichever one was found.
        EXPECT_EQ(isInterFont(title), isInterFont(body));
        const bool inter = isInterFont(body);
        // Inter can be demanded of quenlix just where the theme fonts could be loaded; seagrass
        // must do without it either way.
        if (themeFontsAvailable()) {
            EXPECT_EQ(inter, theme == ThemeChoice::quenlix);
        }
        if (theme == ThemeChoice::seagrass) {
            EXPECT_FALSE(inter);
        }
    }
}

TEST_F(ChangelogRenderTest, ThePanelShowsTheChangelogInBothAppearances) {
    ChangelogPanel panel(system);
    // The panel asks this function for its calendar, so it is set before the first show.
    panel.calendar = [] { return cl::Calendar{"UTC", cl::parseStamp("2026-11-12T20:00:00Z")}; };
    for (AppearanceChoice appearance : {AppearanceChoice::light, AppearanceChoice::dark}) {
        setTheme(ThemeChoice::quenlix, appearance);
        // In the dark pass the panel already exists, so it must take up the new colours rather
        // than be built with them.
        system.notificationCenter().post(appearanceChangedNotification);
        panel.show();
        ASSERT_TRUE(panel.panel());
        EXPECT_EQ(panel.panel()->title(), "Vistrel Changelog");
        EXPECT_EQ(panel.panel()->frame().size, (platform::Size{520, 640}));
        const QImage image = panel.panel()->snapshot();
        const std::string name = appearance == AppearanceChoice::dark ? "dark" : "light";
        platform::testing::saveArtifact(image, "controls", "changelog-" + name);
        // A pixel near the corner, clear of the text, shows the background; each colour channel
        // may differ by 2.
        EXPECT_TRUE(testing::near(image.pixelColor(5, 5), AppTheme::current().backgroundColour(), 2)) << name;
    }
    panel.panel()->orderOut();
}

}  // namespace
}  // namespace vistrel
