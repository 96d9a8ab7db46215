/*
 * Builds the changelog: a fixed table of stamped texts is parsed once, grouped into days and
 * builds by local midnight, and written into a text document. The path is entries, then days, then
 * render, which asks heading for the title of each day. The Calendar passed along carries the time
 * zone and the reading of now; days and render have to be given the same one, because a day counts
 * as today or yesterday when its start exactly equals one computed again. When ICU cannot build a
 * calendar, days are cut at UTC midnight instead.
 */
#include "Vistrel/controls/Changelog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <memory>

#include <QFontMetricsF>
#include <QPainter>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextImageFormat>
#include <QUrl>
#include <unicode/calendar.h>
#include <unicode/dtfmtsym.h>
#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "Vistrel/ui/ThemeFonts.h"
#include "platform/core/CivilDate.h"
#include "platform/core/Clock.h"
#include "platform/core/MainThread.h"
#include "platform/core/System.h"

namespace vistrel::Changelog {

namespace changelog_detail {

struct Stamp {
    const char* at;
    int build;
    const char* text;
};

// Times have to be UTC in the 20-character form that parseStamp reads; a malformed one becomes
// kDistantPast and its text moves to the oldest day. Texts of one build are a second or more
// apart, which fixes their order. One build number may fall on two local days and is then listed
// under both.
constexpr Stamp kStamps[] = {
        {"2026-10-25T16:36:07Z", 281, "Old copies of your wallpaper that nothing uses are now removed in the background, freeing up disk space."},
        {"2026-10-25T16:36:08Z", 281, "A Space still showing an older copy of your wallpaper moves onto the current one when you visit it."},
        {"2026-10-25T16:36:09Z", 281, "Vistrel\u2019s log no longer grows for ever: it keeps about 8 MB."},
        {"2026-10-26T11:52:58Z", 282, "When Vistrel reconnects a Sidecar iPad at start-up, it waits until you\u2019ve granted its permissions."},
        {"2026-10-26T11:52:59Z", 282, "A Sidecar iPad that Vistrel connects always joins as a separate screen, and your layout comes back."},
        {"2026-10-26T12:27:08Z", 283, "Monitors keep their colours, sizes and layouts when macOS gives them a new ID, such as after changing port or dock."},
        {"2026-10-26T12:27:09Z", 283, "Layouts are no longer remembered while a Sidecar iPad is mirrored with another screen."},
        {"2026-10-26T12:46:53Z", 284, "Drag to align: resize a display by dragging the edge or corner of its picture."},
        {"2026-10-26T12:46:54Z", 284, "Drag to align: a resize holds for a few points where edges line up with a neighbour, and Esc cancels it."},
        {"2026-10-26T13:43:40Z", 285, "Drag to align: display edges are easier to catch, and the picture stays still while the pointer is on one."},
        {"2026-10-26T14:08:48Z", 286, "Drag to align: while you resize from an edge, your displays show the text-size guide, so you can judge the size."},
        {"2026-10-26T14:38:26Z", 287, "A smaller app: 24 MB of unused artwork is gone."},
        {"2026-10-26T14:40:58Z", 287, "The log no longer records monitor serial numbers or wallpaper file names."},
        {"2026-10-26T14:49:18Z", 287, "Lighter on your Mac: less work every second while Vistrel sits in the background."},
        {"2026-10-26T19:26:47Z", 288, "Fixed: scaled displays dropping back to their normal size while another display was being resized."},
        {"2026-10-27T00:17:22Z", 289, "The guide now has a \u201Cby Corvane Workshop\u201D credit with the studio\u2019s monogram."},
        {"2026-10-27T09:40:38Z", 290, "Drag to align: with the pointer on an edge, that display gets an outline, so you can see which one you\u2019ll resize."},
        {"2026-10-27T09:40:39Z", 290, "Drag to align: resting on the selected display\u2019s edge shows the text-size guide on your displays."},
        {"2026-10-27T11:01:13Z", 291, "Fixed: the resize pointer flickering as you moved onto the edge of a display\u2019s picture in Drag to align."},
        {"2026-10-27T11:01:14Z", 292, "Fixed: Vistrel getting stuck on \u201CReady in approx.\u201D after your Mac woke with different screens."},
        {"2026-10-27T18:00:38Z", 293, "The guide\u2019s credit now shows the new Corvane Workshop ring monogram."},
        {"2026-10-27T21:04:57Z", 295, "The top of the window now reads VISTREL, with a \u201Cby CORVANE WORKSHOP\u201D credit beside it."},
        {"2026-10-27T21:15:28Z", 295, "macOS now keeps Vistrel\u2019s permissions when you replace it with a newer build."},
        {"2026-10-27T21:44:22Z", 296, "A Beta feedback button at the top right, also in the Help menu and the menu bar icon\u2019s menu."},
        {"2026-10-27T21:57:16Z", 297, "New betas: Vistrel checks when it opens, or any time from Check for Beta Update, and can install them for you."},
        {"2026-10-27T22:26:12Z", 298, "A rebalanced top row: a smaller icon, a bigger name, and the version under the icon."},
        {"2026-10-28T12:46:59Z", 299, "Hovering over the Dock now pauses the filter only on the screen whose Dock you\u2019re over."},
        {"2026-10-28T12:47:00Z", 299, "Warmth, tint, brightness and contrast stay on during Dock hover and Mission Control."},
        {"2026-10-28T13:05:10Z", 300, "A hand-drawn brightness curve stays on during Dock hover and Mission Control too."},
        {"2026-10-28T16:07:39Z", 301, "Fixed: on a scaled display, Temperature and Tint now change as you move the sliders."},
        {"2026-10-28T16:35:24Z", 303, "Much lighter on your Mac: a filtered screen isn\u2019t redrawn while nothing on it is changing."},
        {"2026-10-28T16:46:26Z", 304, "Fixed: the pointer freezing on a filtered screen when nothing else on it was changing."},
        {"2026-10-28T17:25:52Z", 305, "Filters now stay on during Dock hover and Mission Control, so your colours never drop out."},
        {"2026-10-30T10:13:08Z", 306, "Drop zones have smaller, evenly spaced dots, easier to see in every theme."},
        {"2026-10-30T12:51:22Z", 306, "Drag to align: drag a display over the middle of another and let go to swap them."},
        {"2026-10-30T12:51:23Z", 306, "Drag to align: after you let go, you can drag again straight away, the same display or another."},
        {"2026-11-02T10:58:04Z", 307, "If macOS mirrors two screens you\u2019ve used side by side, Vistrel separates them and restores your setup."},
        {"2026-11-04T11:07:30Z", 308, "After your Mac wakes or docks, your whole setup comes back, even if an iPad connects partway through."},
        {"2026-11-04T11:07:31Z", 308, "An iPad you use at its own macOS size gets that size back when it reconnects."},
        {"2026-11-04T11:07:32Z", 308, "Drag to align: a resize from an edge grows away from your main screen, so the size card stays in view."},
        {"2026-11-04T11:07:33Z", 308, "Drag to align: a thin guide line shows which edges line up while a move or resize pauses."},
        {"2026-11-04T11:16:41Z", 308, "Drag to align: corner-to-corner positions catch a little sooner and hold while you\u2019re near, so they\u2019re easy to drop on."},
        {"2026-11-04T13:00:15Z", 309, "Drag to align: resizing now snaps, with its guide line, wherever an edge meets a neighbour\u2019s."},
        {"2026-11-05T15:01:25Z", 310, "Fixed: a Sidecar iPad mirrored with another screen no longer stops your setup coming back."},
        {"2026-11-05T16:00:50Z", 311, "With five or more screens, iPads are set up first, to stop a monitor\u2019s filter picking up an iPad\u2019s picture."},
        {"2026-11-07T01:10:53Z", 312, "Hover text is much shorter, and gone where it only repeated what\u2019s on screen."},
        {"2026-11-07T02:30:00Z", 313, "This changelog, in the Vistrel menu, listing what\u2019s changed since 25 October 2026."},
        {"2026-11-12T17:45:00Z", 314, "If a reconnected screen shows another screen\u2019s picture, Vistrel now restarts its screens once to put it right."},
};

std::unique_ptr<icu::TimeZone> zone(const Calendar& calendar) {
    // An empty name stands for the system's zone. ICU answers an unknown name with a GMT zone and
    // not with null.
    if (calendar.timeZone.empty()) return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
    return std::unique_ptr<icu::TimeZone>(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(calendar.timeZone)));
}

icu::Locale locale(const std::string& id) {
    return id.empty() ? icu::Locale::getDefault() : icu::Locale::createFromName(id.c_str());
}

std::unique_ptr<icu::Calendar> makeCalendar(const Calendar& calendar, const icu::Locale& where) {
    UErrorCode status = U_ZERO_ERROR;
    // The calendar takes ownership of the zone, hence release. It is Gregorian whatever the locale
    // prefers, so days and years are counted the same way for every locale.
    std::unique_ptr<icu::Calendar> c(new icu::GregorianCalendar(zone(calendar).release(), where, status));
    if (U_FAILURE(status)) return nullptr;
    return c;
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// A date formatted from a skeleton in the locale, calendar and zone.
icu::UnicodeString formatted(platform::WallTime at, const char* skeleton, const Calendar& calendar, const icu::Locale& where) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(where, status));
    if (U_FAILURE(status)) return {};
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton), status);
    if (U_FAILURE(status)) return {};
    icu::SimpleDateFormat format(pattern, where, status);
    if (U_FAILURE(status)) return {};
    // The format works in the default zone until it is given a calendar. Without this, a midnight
    // in another zone could be shown as the day before.
    if (auto c = makeCalendar(calendar, where)) format.setCalendar(*c);
    icu::UnicodeString out;
    format.format(platform::secondsOf(at) * 1000.0, out);
    return out;
}

// The bullet: a 6-point circle sitting `lift` points above the baseline.
QImage bullet(const AppTheme& theme, double lift) {
    constexpr int kScale = 4;
    // The circle fills the top 6 points and the transparent strip below it does the raising, as
    // the image's bottom edge rests on the baseline. A lift of 1 makes the image 7 points high; a
    // negative lift adds nothing.
    const double height = 6 + std::max(lift, 0.0);
    QImage image(6 * kScale, static_cast<int>(std::ceil(height * kScale)), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(kScale, kScale);
    const QRectF oval(0, 0, 6, 6);
    if (theme.isQuenlixFamily()) {
        const Gradient g = accentGradient();
        // -20 degrees in the upward convention: rightwards and a little down.
        const double a = 20.0 * std::numbers::pi / 180.0;
        // The gradient runs along a diameter of the circle: with a radius of 3, d is about (2.82,
        // 1.03), so it goes from (0.18, 1.97) to (5.82, 4.03). Qt's y grows downwards.
        const QPointF c = oval.center(), d(std::cos(a) * 3, std::sin(a) * 3);
        QLinearGradient fill(c - d, c + d);
        fill.setColorAt(0, g.start);
        fill.setColorAt(1, g.end);
        p.setBrush(fill);
    } else {
        p.setBrush(theme.accentColour());
    }
    p.setPen(Qt::NoPen);
    p.drawEllipse(oval);
    p.end();
    return image;
}

QFont changelogFont(const AppTheme& theme, double size, bool semibold) {
    if (theme.isQuenlixFamily()) return interFont(size, semibold ? 600 : 400);
    return systemFont(size, semibold ? fontWeight::semibold : fontWeight::regular);
}

}  // namespace changelog_detail

// The empty zone name means the system's zone. The time is read once, so a list built with this
// value keeps one idea of today even if midnight passes meanwhile.
Calendar Calendar::current(platform::System& system) { return Calendar{{}, system.clock().wallReading()}; }

platform::WallTime parseStamp(const std::string& stamp) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail = 0;
    // sscanf alone would accept fewer digits, signs or leading spaces, so the length and the
    // positions of the date separators are checked too. The seventh conversion takes the character
    // after the seconds, which has to be Z. A second of 60 is accepted, as in a leap second, and
    // counts into the next minute.
    if (stamp.size() != 20 ||
        std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 7 || tail != 'Z' ||
        stamp[4] != '-' || stamp[7] != '-' || stamp[10] != 'T' || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 ||
        mi > 59 || s > 60)
        return kDistantPast;
    const long long days = platform::daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    return platform::WallTime(platform::Seconds(static_cast<double>(days * 86400 + h * 3600 + mi * 60 + s)));
}

const std::vector<Entry>& entries() {
    // The table is parsed on the first call and kept until the program ends, so callers may hold
    // on to the reference. C++ makes the initialisation of a local static thread-safe.
    static const std::vector<Entry> list = [] {
        std::vector<Entry> out;
        for (const auto& stamp : changelog_detail::kStamps) out.push_back({parseStamp(stamp.at), stamp.build, stamp.text});
        return out;
    }();
    return list;
}

// Finds midnight by setting the clock fields in the calendar and not by subtracting hours, because
// a day can last 23 or 25 hours. On the London day when clocks go back, an entry at 16:36 UTC
// belongs to a day that began at 23:00 UTC the evening before; the offset in force at 16:36 would
// put it an hour late.
platform::WallTime startOfDay(platform::WallTime time, const Calendar& calendar) {
    const double at = platform::secondsOf(time);
    // The fallback when ICU fails. floor rounds towards the past for times before the epoch as
    // well, where a cast would move them into the next day.
    auto utcDay = [at] { return platform::WallTime(platform::Seconds(std::floor(at / 86400) * 86400)); };
    auto c = changelog_detail::makeCalendar(calendar, icu::Locale::getRoot());
    if (!c) return utcDay();
    UErrorCode status = U_ZERO_ERROR;
    c->setTime(at * 1000.0, status);
    c->set(UCAL_HOUR_OF_DAY, 0);
    c->set(UCAL_MINUTE, 0);
    c->set(UCAL_SECOND, 0);
    c->set(UCAL_MILLISECOND, 0);
    const UDate start = c->getTime(status);
    if (U_FAILURE(status)) return utcDay();
    return platform::WallTime(platform::Seconds(start / 1000.0));
}

std::vector<Day> days(const std::vector<Entry>& list, const Calendar& calendar) {
    // Both maps sort by key, so days and builds come out in ascending order without a sort of
    // their own. The pointers refer into the caller's list, which stays untouched until the texts
    // are copied below.
    std::map<platform::WallTime, std::map<int, std::vector<const Entry*>>> grouped;
    for (const Entry& e : list) grouped[startOfDay(e.at, calendar)][e.build].push_back(&e);
    std::vector<Day> out;
    for (auto& [start, builds] : grouped) {
        Day day{start, {}};
        for (auto& [number, items] : builds) {
            std::stable_sort(items.begin(), items.end(), [](const Entry* a, const Entry* b) { return a->at < b->at; });
            Build build{number, {}};
            for (const Entry* e : items) build.texts.push_back(e->text);
            day.builds.push_back(std::move(build));
        }
        out.push_back(std::move(day));
    }
    // Days turn to newest first, while the builds inside a day stay in ascending order.
    std::reverse(out.begin(), out.end());
    return out;
}

std::string heading(const Day& day, const Calendar& calendar, const std::string& localeID) {
    // day.start came from startOfDay as well, so an exact comparison works as long as both used
    // the same zone.
    const platform::WallTime today = startOfDay(calendar.now, calendar);
    if (day.start == today) return "What\u2019s new today";
    // The day before today's start, found through the calendar (a day is not always 24 hours).
    if (day.start == startOfDay(today - platform::Seconds(1), calendar)) return "Yesterday";
    const icu::Locale where = changelog_detail::locale(localeID);
    const icu::UnicodeString full = changelog_detail::formatted(day.start, "EEEEdMMMMy", calendar, where);
    // The same date without its year shows whether the locale itself puts a comma after the
    // weekday; withoutYearComma compares the two.
    const icu::UnicodeString noYear = changelog_detail::formatted(day.start, "EEEEdMMMM", calendar, where);
    // The weekday's name in the locale.
    UErrorCode status = U_ZERO_ERROR;
    icu::DateFormatSymbols symbols(where, status);
    auto c = changelog_detail::makeCalendar(calendar, where);
    if (U_FAILURE(status) || !c) return changelog_detail::utf8(full);
    c->setTime(platform::secondsOf(day.start) * 1000.0, status);
    const int weekday = c->get(UCAL_DAY_OF_WEEK, status);
    int32_t count = 0;
    // ICU's array starts with Sunday at index 1 and leaves index 0 empty, so the calendar's
    // weekday is used without shifting. The array belongs to symbols and must not be freed.
    const icu::UnicodeString* names = symbols.getWeekdays(count, icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::WIDE);
    if (U_FAILURE(status) || weekday < 0 || weekday >= count) return changelog_detail::utf8(full);
    return withoutYearComma(changelog_detail::utf8(full), changelog_detail::utf8(noYear),
                            changelog_detail::utf8(names[weekday]));
}

// Removes the comma after the weekday when it appears with the year but not without it. "Sunday, 1
// March 2020" beside "Sunday 1 March" becomes "Sunday 1 March 2020"; "Sunday, March 1, 2020"
// beside "Sunday, March 1" stays as it is. The space after the comma is kept as the separator.
std::string withoutYearComma(const std::string& full, const std::string& noYear, const std::string& weekday) {
    const std::string prefix = weekday + ",";
    if (full.starts_with(prefix) && !noYear.starts_with(prefix)) return weekday + full.substr(prefix.size());
    return full;
}

void render(QTextDocument& document, const std::vector<Day>& list, const AppTheme& theme, const Calendar& calendar,
            const std::string& localeID) {
    platform::assertMainThread();
    using changelog_detail::changelogFont;
    // Clearing drops the document's resources too, so the bullet has to be added after it.
    document.clear();
    const QFont body = changelogFont(theme, 13.5, false);
    const QFont headingFont = changelogFont(theme, 17, true);
    const QFont buildFont = changelogFont(theme, 12, true);
    // Half of what the x-height has over the 6-point dot, which centres the dot on the small
    // letters: an x-height of 8 gives 1.
    const double lift = (QFontMetricsF(body).xHeight() - 6) / 2;
    const QString bulletName = QStringLiteral("changelog-bullet");
    document.addResource(QTextDocument::ImageResource, QUrl(bulletName), changelog_detail::bullet(theme, lift));

    QTextCursor cursor(&document);
    bool firstParagraph = true;
    auto paragraph = [&](double before, double after, double headIndent, bool tabStop) {
        QTextBlockFormat block;
        block.setTopMargin(before);
        block.setBottomMargin(after);
        // The left margin with an equal negative text indent makes a hanging indent: the first
        // line starts at 0 and wrapped lines at headIndent.
        block.setLeftMargin(headIndent);
        block.setTextIndent(-headIndent);
        block.setLineHeight(100, QTextBlockFormat::ProportionalHeight);
        // The tab stop at the same distance puts the text after the bullet in line with the
        // wrapped lines.
        if (tabStop) block.setTabPositions({QTextOption::Tab(headIndent, QTextOption::LeftTab)});
        // A cleared document still has one empty block. The first paragraph restyles it; inserting
        // a block there would leave a blank line at the top.
        if (firstParagraph)
            cursor.setBlockFormat(block);
        else
            cursor.insertBlock(block);
        firstParagraph = false;
    };
    auto text = [&](const std::string& value, const QFont& font, const QColor& colour) {
        QTextCharFormat format;
        format.setFont(font);
        format.setForeground(colour);
        cursor.insertText(QString::fromStdString(value), format);
    };
    bool firstDay = true;
    for (const Day& day : list) {
        paragraph(firstDay ? 0 : 26, 10, 0, false);
        text(heading(day, calendar, localeID), headingFont, theme.foregroundColour());
        firstDay = false;
        bool firstBuild = true;
        for (const Build& build : day.builds) {
            paragraph(firstBuild ? 0 : 14, 6, 0, false);
            text("Build " + std::to_string(build.number), buildFont, theme.secondaryColour());
            firstBuild = false;
            for (std::size_t i = 0; i < build.texts.size(); ++i) {
                // The last text has no space below, as a heading that follows brings its own 14 or
                // 26.
                paragraph(0, i + 1 == build.texts.size() ? 0 : 8, 15, true);
                QTextImageFormat image;
                image.setName(bulletName);
                // The image holds four pixels per point, so its size in points has to be given
                // here. The height must match the one in bullet, or the dot is drawn squashed or
                // stretched.
                image.setWidth(6);
                image.setHeight(6 + std::max(lift, 0.0));
                image.setVerticalAlignment(QTextCharFormat::AlignBaseline);
                cursor.insertImage(image);
                text("\t" + build.texts[i], body, theme.foregroundColour());
            }
        }
    }
}

}  // namespace vistrel::Changelog
