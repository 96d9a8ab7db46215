/*
 * Turns a time zone into coordinates, the coordinates into the day's sunrise and sunset, and the
 * minutes left before sunset into a reflection amount. automaticAmount() drives this: on a cache
 * miss it calls location() and then day(), holding the lock throughout. location() looks the zone
 * up in the table that zoneLocations() loads once, and falls back to a longitude worked out from
 * the UTC offset. The parsing functions and day() use no object state.
 */
#include "Vistrel/colour/SunsetReflections.h"

#include <QDateTime>
#include <QTimeZone>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>

#include "platform/core/Clock.h"
#include "platform/core/Files.h"

namespace vistrel {

SunsetReflections::SunsetReflections() : SunsetReflections(Environment{}) {}
SunsetReflections::SunsetReflections(Environment environment) : environment_(std::move(environment)) {}
SunsetReflections::~SunsetReflections() = default;

int SunsetReflections::computations() const {
    std::lock_guard<std::mutex> guard(lock_);
    return computations_;
}

// The first character only sets the sign, and anything but '-' counts as plus, so parseZoneTable()
// checks it beforehand. With n = 2, "+5130" gives 51 + 30/60 = 51.5. The range of the degrees is
// left to the caller.
std::optional<double> SunsetReflections::parseCoordinate(std::string_view s, int n) {
    if (s.empty()) return std::nullopt;
    const double sign = s.front() == '-' ? -1 : 1;
    std::string_view rest = s.substr(1);
    if (rest.size() != std::size_t(n + 2) && rest.size() != std::size_t(n + 4)) return std::nullopt;
    for (char c : rest)
        if (c < '0' || c > '9') return std::nullopt;
    auto number = [&](std::size_t from, std::size_t count) {
        int v = 0;
        for (std::size_t i = from; i < from + count; ++i) v = v * 10 + (rest[i] - '0');
        return v;
    };
    const int degrees = number(0, n), minutes = number(n, 2);
    const int seconds = rest.size() == std::size_t(n + 4) ? number(n + 2, 2) : 0;
    if (minutes >= 60 || seconds >= 60) return std::nullopt;
    return sign * (degrees + minutes / 60.0 + seconds / 3600.0);
}

std::map<std::string, SunsetReflections::Location> SunsetReflections::parseZoneTable(std::string_view text) {
    std::map<std::string, Location> table;
    // Empty parts are dropped, so adjacent separators act as one and line.front() below has a
    // character to read.
    auto split = [](std::string_view s, char at) {
        std::vector<std::string_view> parts;
        std::size_t start = 0;
        while (start <= s.size()) {
            std::size_t end = s.find(at, start);
            if (end == std::string_view::npos) end = s.size();
            if (end > start) parts.push_back(s.substr(start, end - start));
            start = end + 1;
        }
        return parts;
    };
    for (std::string_view line : split(text, '\n')) {
        if (line.front() == '#') continue;
        auto fields = split(line, '\t');
        if (fields.size() < 3) continue;
        std::string_view coordinates = fields[1];
        if (coordinates.empty() || (coordinates.front() != '+' && coordinates.front() != '-')) continue;
        // The second sign marks where the longitude starts: in "+5130-00007" it is at index 5.
        std::size_t signs = 0, second = 0;
        for (std::size_t i = 0; i < coordinates.size(); ++i)
            if (coordinates[i] == '+' || coordinates[i] == '-') {
                if (++signs == 2) second = i;
            }
        if (signs != 2) continue;
        auto latitude = parseCoordinate(coordinates.substr(0, second), 2);
        auto longitude = parseCoordinate(coordinates.substr(second), 3);
        if (!latitude || !longitude || std::fabs(*latitude) > 90 || std::fabs(*longitude) > 180) continue;
        table[std::string(fields[2])] = {*latitude, *longitude};
    }
    return table;
}

const std::map<std::string, SunsetReflections::Location>& SunsetReflections::zoneLocations() {
    // A failed read also uses up the one attempt and leaves the table empty. After this call the
    // map no longer changes, so the returned reference needs no lock.
    std::call_once(tableOnce_, [this] {
        // A root-owned system table, not a file another user writes.
        auto text = platform::files::readFile(environment_.zoneTablePath);
        if (text) table_ = parseZoneTable(*text);
    });
    return table_;
}

SunsetReflections::Location SunsetReflections::location(const QTimeZone& timeZone, double date) {
    const std::string identifier = timeZone.id().toStdString();
    const auto& table = zoneLocations();
    if (auto it = table.find(identifier); it != table.end()) return it->second;
    // An alias missing from the table may be a link to a listed zone, so the link is followed and
    // the resolved name looked up. Refusing ".." keeps the identifier inside the folder.
    if (!identifier.empty() && identifier.find("..") == std::string::npos) {
        std::error_code error;
        auto resolved = std::filesystem::canonical(environment_.zoneinfoFolder + "/" + identifier, error);
        if (!error) {
            const std::string path = resolved.string();
            const std::size_t at = path.rfind("/zoneinfo/");
            if (at != std::string::npos)
                if (auto it = table.find(path.substr(at + 10)); it != table.end()) return it->second;
        }
    }
    const QDateTime when = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::floor(date)), QTimeZone::utc());
    // The earth turns one degree in 240 seconds, so an offset of 3600 gives longitude 15. The
    // latitude is set to the equator.
    return {0, timeZone.offsetFromUtc(when) / 240.0};
}

SunsetReflections::Day SunsetReflections::day(double date, const QTimeZone& timeZone, double latitude, double longitude) {
    const QDate local = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::floor(date)), timeZone).date();
    // Midnight UTC of the local calendar date, because the minutes computed below count in UTC;
    // they may fall outside 0 to 1440.
    const double reference = static_cast<double>(QDateTime(local, QTime(0, 0), QTimeZone::utc()).toSecsSinceEpoch());
    const double pi = std::numbers::pi;
    const double g = 2 * pi * (local.dayOfYear() - 1) / local.daysInYear();
    const double decl = 0.006918 - 0.399912 * std::cos(g) + 0.070257 * std::sin(g) - 0.006758 * std::cos(2 * g) +
                        0.000907 * std::sin(2 * g) - 0.002697 * std::cos(3 * g) + 0.00148 * std::sin(3 * g);
    const double phi = latitude * pi / 180;
    // The cosine of the half-day angle. At the equator with decl 0 it is about -0.01454, so h is
    // about 90.83 degrees and the day lasts 8 * h, about 727 minutes.
    const double cosH = -0.01453808050249674 / (std::cos(phi) * std::cos(decl)) - std::tan(phi) * std::tan(decl);
    Day result;
    if (std::fabs(cosH) <= 1) {
        const double h = std::acos(cosH) * 180 / pi;
        const double eqtime = 229.18 * (0.000075 + 0.001868 * std::cos(g) - 0.032077 * std::sin(g) - 0.014615 * std::cos(2 * g) -
                                        0.040849 * std::sin(2 * g));
        const double noon = 720 - 4 * longitude - eqtime;
        result.sunrise = reference + (noon - 4 * h) * 60;
        result.sunset = reference + (noon + 4 * h) * 60;
    } else {
        // Below -1 the sun does not set, above 1 it does not rise.
        result.polarDay = cosH < -1;
    }
    return result;
}

double SunsetReflections::automaticAmount() {
    const double now = environment_.clock ? environment_.clock->now() : platform::SystemClock::shared().now();
    const QTimeZone tz = environment_.currentTimeZone ? environment_.currentTimeZone() : QTimeZone::systemTimeZone();
    const auto minutes = static_cast<long long>(std::trunc(now / 60));
    const std::string key = tz.id().toStdString() + "-" + std::to_string(minutes);
    std::lock_guard<std::mutex> guard(lock_);
    if (key == cachedKey_) return cachedAmount_;
    ++computations_;
    // Rounding down to the minute makes the amount independent of the second at which the first
    // caller arrived.
    const double m = std::floor(now / 60) * 60;
    const Location place = location(tz, m);
    const Day today = day(m, tz, place.latitude, place.longitude);
    double amount = 0.4;
    if (!today.sunrise || !today.sunset) {
        amount = today.polarDay ? 0.6 : 0.4;
    } else if (*today.sunrise <= m && m < *today.sunset) {
        // With 60 minutes left the amount is 0.4 + 0.2 * 0.5 = 0.5, and at 120 it meets 0.6
        // without a step. Sunrise has no such ramp.
        const double left = std::ceil((*today.sunset - m) / 60);
        amount = left >= 120 ? 0.6 : 0.4 + 0.2 * std::max(left / 120, 0.0);
    }
    cachedKey_ = key;
    cachedAmount_ = amount;
    return amount;
}

}  // namespace vistrel
