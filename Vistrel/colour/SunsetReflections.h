#pragma once
// The room-reflection amount that follows the time of day: sunrise and
// sunset estimated for the system's time zone from the zone table, without
// any location service. automaticAmount() may be called from any thread;
// the cache is guarded by the object's lock and the table is read once. The
// process has one, made by the shell's production services, so the table is
// read once per process.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class QTimeZone;

namespace platform {
class Clock;
}

namespace vistrel {

class SunsetReflections {
public:
    struct Location {
        double latitude = 0;  // degrees, north positive
        double longitude = 0;  // degrees, east positive
        bool operator==(const Location&) const = default;
    };
    // Dates are seconds since 1970. Both are none on a day without sunrise or
    // sunset; polarDay then tells whether the sun stays up.
    struct Day {
        std::optional<double> sunrise;
        std::optional<double> sunset;
        bool polarDay = false;
    };

    // What the estimate reads from the system, injectable for tests.
    struct Environment {
        const platform::Clock* clock = nullptr;  // the wall clock; the system clock when null
        std::function<QTimeZone()> currentTimeZone;  // the system zone when empty
        std::string zoneTablePath = "/usr/share/zoneinfo/zone.tab";
        std::string zoneinfoFolder = "/usr/share/zoneinfo";
    };

    SunsetReflections();
    explicit SunsetReflections(Environment environment);
    ~SunsetReflections();

    // 0.6 in daylight, falling to 0.4 over the last two hours before sunset,
    // 0.4 at night; computed at most once per minute and time zone.
    double automaticAmount();
    Location location(const QTimeZone& timeZone, double date);
    // Identifier -> location of every usable line of the zone table; empty
    // when the table cannot be read.
    const std::map<std::string, Location>& zoneLocations();

    static Day day(double date, const QTimeZone& timeZone, double latitude, double longitude);
    // "+DDMM[SS]" / "-DDDMM[SS]" with `degreeDigits` 2 or 3; none when malformed.
    static std::optional<double> parseCoordinate(std::string_view text, int degreeDigits);
    // The table's lines read into a dictionary (malformed lines skipped).
    static std::map<std::string, Location> parseZoneTable(std::string_view text);

    // How often the sun was computed (tests).
    int computations() const;

private:
    Environment environment_;
    std::once_flag tableOnce_;
    std::map<std::string, Location> table_;
    mutable std::mutex lock_;
    std::string cachedKey_;
    double cachedAmount_ = 0;
    int computations_ = 0;
};

}  // namespace vistrel
