/*
 * Paces a progress bar and words the texts around it. A task's kind and displays form a key for
 * its learned duration; a default stands in until one is learned, and each finished task is
 * blended into the stored value. The tick then moves the bar by that duration, keeping the
 * previous time and value between calls, so ticks need to come in time order to have an effect.
 */
#include "Vistrel/restoration/SetupProgressPacer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "Vistrel/foundation/DisplayRecords.h"

namespace vistrel {
namespace {

double megapixels(const DisplayInfo& display) {
    const platform::Size size = display.rasterSize.value_or(display.pixelSize);
    return size.width * size.height / 1'000'000.0;
}

}  // namespace

double SetupProgressPacer::tick(platform::HostTime m, double targetProgress) {
    const double T = estimatedDuration.count();
    // Reported progress lifts the cap to at most 0.75 x 0.94 = 0.705, so a driver that reports 1
    // early cannot fill the bar. A negative target means no floor.
    const double floor = targetProgress < 0 ? 0 : 0.75 * std::min(targetProgress, 0.94);
    // The cap nears 0.99 exponentially: with T = 10 and 5 s elapsed it is 0.99 x (1 - e^-0.8),
    // about 0.55.
    const double cap = std::min(std::max(0.99 * (1 - std::exp(-1.6 * std::max((m - began).count(), 0.0) / T)), floor), 0.985);
    // The 0.15 s limit stops a jump after a stalled frame: at T = 6 one tick adds at most 0.04. A
    // clock that steps back adds nothing.
    const double step = m < previousTime ? 0 : 1.6 * std::min((m - previousTime).count(), 0.15) / T;
    value = std::max(value, std::min(value + step, cap));
    previousTime = m;
    return value;
}

std::string pacingKey(const std::string& kind, const std::vector<DisplayInfo>& displays) {
    std::vector<std::string> parts;
    for (const DisplayInfo& display : displays)
        parts.push_back(std::to_string(static_cast<long long>(std::round(megapixels(display)))));
    // Sorting makes the key independent of the order in which displays are listed. It is a text
    // order, so "14" comes before "4".
    std::sort(parts.begin(), parts.end());
    std::string key = kind + ":";
    for (std::size_t i = 0; i < parts.size(); ++i) key += (i ? "," : "") + parts[i];
    return key;
}

platform::Seconds defaultPacingDuration(const std::string& kind, const std::vector<DisplayInfo>& displays,
                                        const std::function<bool(std::uint32_t)>& builtIn) {
    double total = 0;
    int external = 0;
    for (const DisplayInfo& display : displays) {
        total += megapixels(display);
        external += builtIn && builtIn(display.id) ? 0 : 1;
    }
    const double n = static_cast<double>(displays.size());
    // Two displays, one of them external, with 10 megapixels in total give 4 + 6 + 8 + 4.5 = 22.5
    // s, and 13.5 s for another kind. Without `builtIn` every display counts as external.
    double duration = std::clamp(2 * n + 6 + 8.0 * external + std::min(0.45 * total, 12.0), 10.0, 90.0);
    if (kind != "setup") duration = std::max(0.6 * duration, 8.0);
    return platform::Seconds(duration);
}

std::optional<platform::Seconds> learnedPacingDuration(std::optional<platform::Seconds> stored, platform::Seconds took) {
    const double seconds = took.count();
    // Written as a negated range so that NaN is rejected too.
    if (!(seconds >= 4 && seconds <= 120)) return std::nullopt;
    if (stored) return platform::Seconds(std::clamp(0.7 * stored->count() + 0.3 * seconds, 6.0, 120.0));
    return platform::Seconds(std::max(seconds, 6.0));
}

std::string countdownLine(platform::Seconds remainingTime, bool overviewWait, bool overrun) {
    const double remaining = remainingTime.count();
    if (overviewWait) return "Waiting for desktop overview";
    if (overrun) return "Taking longer than estimated";
    const double clamped = std::clamp(std::isfinite(remaining) ? remaining : 1.0, 1.0, 900.0);
    // Rounding up before the split keeps the seconds below 60: 60.2 becomes 61, shown as 1 min 01
    // seconds.
    const int s = static_cast<int>(std::ceil(clamped));
    char text[64];
    if (s >= 60)
        std::snprintf(text, sizeof text, "Ready in approx. %d %s %02d seconds", s / 60, s < 120 ? "min" : "mins", s % 60);
    else
        std::snprintf(text, sizeof text, "Ready in approx. %02d seconds", s);
    return text;
}

std::string fixedDecimal(double value, int digits) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits);
    return result.ec == std::errc() ? std::string(text, result.ptr) : std::string("nan");
}

}  // namespace vistrel
