#pragma once
// What changed in each build: the built-in list, grouped by calendar day
// (in a time zone) and build, the day headings ("What’s new today",
// "Yesterday", else the localised weekday, day, month and year), and the
// rich text the changelog panel shows. Dates are seconds since 1970 UTC.
// Main thread only for render(); the rest on any thread.
#include <string>
#include <vector>

#include "Vistrel/ui/AppTheme.h"
#include "platform/core/Duration.h"

class QTextDocument;

namespace platform {
class System;
}

namespace vistrel::Changelog {

// The date of a stamp that does not parse (the first of January of year 1).
inline constexpr platform::WallTime kDistantPast{platform::Seconds(-62135596800.0)};

struct Entry {
    platform::WallTime at{};
    int build = 0;
    std::string text;
};

struct Build {
    int number = 0;
    std::vector<std::string> texts;
    bool operator==(const Build&) const = default;
};

struct Day {
    platform::WallTime start{};  // local midnight
    std::vector<Build> builds;
    bool operator==(const Day&) const = default;
};

// The calendar the days and headings follow: a time zone (an ICU zone
// identifier such as "Pacific/Honolulu" or "GMT+11:00"; empty: the system's)
// and the moment that counts as now.
struct Calendar {
    std::string timeZone;
    platform::WallTime now{};
    // The system's time zone and the System's wall clock.
    static Calendar current(platform::System& system);
};

// An ISO 8601 UTC stamp ("2026-10-25T16:36:07Z") as a wall-clock time, or kDistantPast.
platform::WallTime parseStamp(const std::string& stamp);

// The 48 entries, made once.
const std::vector<Entry>& entries();

// Start of the calendar day holding `at`.
platform::WallTime startOfDay(platform::WallTime at, const Calendar& calendar);

// The entries by day (newest first), each day's builds ascending, each
// build's texts by time.
std::vector<Day> days(const std::vector<Entry>& list, const Calendar& calendar);

// The day's heading; `locale` is an ICU locale identifier (empty: the system's).
std::string heading(const Day& day, const Calendar& calendar, const std::string& locale = {});
// The comma rule of a dated heading: `full` (with the year) loses the comma
// after `weekday` when it has one there and `noYear` (without the year) has not.
std::string withoutYearComma(const std::string& full, const std::string& noYear, const std::string& weekday);

// Fills `document` with the days as the panel shows them, in the theme's
// colours and fonts.
void render(QTextDocument& document, const std::vector<Day>& list, const AppTheme& theme, const Calendar& calendar,
            const std::string& locale = {});

}  // namespace vistrel::Changelog
