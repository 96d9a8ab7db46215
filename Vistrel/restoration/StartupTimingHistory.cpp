/*
 * Supplies the expected seconds per unit of work for each stage and display type. A base rate
 * comes from a baseline, the bundled defaults or built-in numbers, and is mixed with what earlier
 * runs taught. New samples are folded into the learned rates, and the history travels as JSON
 * between runs. Parsing a stored history rejects it as a whole on a malformed entry, while the
 * bundled tables just skip unusable entries.
 */
#include "Vistrel/restoration/StartupTimingHistory.h"

#include <algorithm>
#include <cmath>

#include "platform/core/Bundle.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"

namespace vistrel {
namespace {

constexpr std::uint64_t kMaxResourceBytes = 1u << 20;

bool isResolutionKey(std::string_view key) { return key == kNativeRateKey || key == kVirtualRateKey; }

// Last resort for keys that neither the baseline nor the defaults contain, so a rate exists for
// every key.
double builtInRate(std::string_view key) {
    if (key == kVirtualRateKey) return 16;
    if (key == kNativeRateKey) return 4;
    return 1;
}

bool usable(const StartupTimingHistory::Rate& rate) {
    return std::isfinite(rate.seconds) && rate.seconds > 0 && rate.samples >= 1;
}

// An unreadable file gives an empty table, which makes the lookup fall through to the built-in
// rates.
TimingRates readResource(const std::string& name, bool requireSchema) {
    const auto text = platform::files::readFile(platform::Bundle::main().resourcePath(name));
    return text ? timingRatesFromResource(*text, requireSchema) : TimingRates{};
}

}  // namespace

double StartupTimingHistory::rate(std::string_view key, int build) const {
    return rate(key, build, loadStartupTimingDefaults());
}

double StartupTimingHistory::rate(std::string_view key, int build, const TimingRates& defaults) const {
    double base = builtInRate(key);
    // The choice is made key by key: a baseline that lacks this key still lets the defaults supply
    // it.
    if (baselineRates && baselineRates->contains(key)) {
        base = baselineRates->find(key)->second;
    } else if (const auto it = defaults.find(key); it != defaults.end()) {
        base = it->second;
    }
    // Learned rates count only for revision 1; for another revision the base is returned unmixed.
    if (revision != 1) return base;
    const auto it = rates.find(key);
    if (it == rates.end() || !usable(it->second)) return base;
    const Rate& learned = it->second;
    // The same 10 s limit as in fold, applied again because stored rates are not range-checked
    // when they are parsed.
    if (learned.seconds > 10 && !isResolutionKey(key)) return base;
    // Trust grows with samples, up to 0.9 from 18 on, and shrinks by 0.72 for each build of
    // distance in either direction. Six samples from two builds away weigh 0.75 x 0.5184, about
    // 0.39, so a learned 8 over a base of 4 gives about 5.56.
    const double distance = std::min(std::abs(static_cast<double>(build) - learned.build), 20.0);
    const double weight = std::min(learned.samples / (learned.samples + 2.0), 0.9) * std::pow(0.72, distance);
    // Keeps one odd measurement from dominating: with a base of 1, a learned 9 is used as 4.
    const double value = std::clamp(learned.seconds, 0.3 * base, 4 * base);
    return weight * value + (1 - weight) * base;
}

void StartupTimingHistory::fold(const std::map<std::string, std::vector<double>, std::less<>>& samples, int build) {
    for (const auto& [key, values] : samples) {
        for (double s : values) {
            // The negated form also drops NaN, which would otherwise spoil the stored average for
            // good.
            if (!(s > 0 && s <= 120)) continue;
            if (!isResolutionKey(key) && s > 10) continue;
            auto it = rates.find(key);
            if (it != rates.end() && usable(it->second) && (it->second.seconds <= 10 || isResolutionKey(key))) {
                // Halving gives the newest sample as much weight as all earlier ones together: 8
                // followed by 4 gives 6, and another 4 gives 5.
                it->second.seconds = (s + it->second.seconds) / 2;
                it->second.samples = std::min(it->second.samples + 1, 32);
                it->second.build = build;
            } else {
                // Replaces an entry that is unusable or over the limit, so a bad stored value is
                // not averaged into the new one.
                rates[key] = Rate{s, 1, build};
            }
        }
    }
}

platform::json::Json toJson(const StartupTimingHistory& history) {
    platform::json::Json rates = platform::json::Json::object();
    for (const auto& [key, rate] : history.rates)
        rates[key] = {{"seconds", rate.seconds}, {"samples", rate.samples}, {"build", rate.build}};
    platform::json::Json out = {{"revision", history.revision}, {"rates", rates}};
    if (history.baselineRates) {
        platform::json::Json baseline = platform::json::Json::object();
        for (const auto& [key, value] : *history.baselineRates) baseline[key] = value;
        out["baselineRates"] = baseline;
    }
    return out;
}

std::optional<StartupTimingHistory> timingHistoryFromJson(const platform::json::Json& value) {
    using namespace platform::json;
    if (!value.is_object()) return std::nullopt;
    const auto revision = getInt32(value, "revision");
    if (!revision) return std::nullopt;
    StartupTimingHistory history;
    history.revision = *revision;
    if (const auto it = value.find("rates"); it != value.end()) {
        if (!it->is_object()) return std::nullopt;
        for (const auto& [key, rate] : it->items()) {
            const auto seconds = rate.is_object() ? getDouble(rate, "seconds") : std::nullopt;
            const auto samples = rate.is_object() ? getInt32(rate, "samples") : std::nullopt;
            const auto build = rate.is_object() ? getInt32(rate, "build") : std::nullopt;
            if (!seconds || !samples || !build) return std::nullopt;
            history.rates[key] = {*seconds, *samples, *build};
        }
    }
    // A null baseline is treated like an absent one; another type that is not an object rejects
    // the history.
    if (const auto it = value.find("baselineRates"); it != value.end() && !it->is_null()) {
        if (!it->is_object()) return std::nullopt;
        TimingRates baseline;
        for (const auto& [key, number] : it->items()) {
            if (!number.is_number()) return std::nullopt;
            baseline[key] = number.get<double>();
        }
        history.baselineRates = std::move(baseline);
    }
    return history;
}

StartupTimingHistory countdownHistory(const std::optional<std::string>& stored, bool reconnect,
                                      const TimingRates& reconnectBaseline) {
    std::optional<StartupTimingHistory> decoded;
    if (stored)
        if (const auto value = platform::json::parse(*stored)) decoded = timingHistoryFromJson(*value);
    StartupTimingHistory history;
    // A history of another revision is dropped entirely, and this return also skips the reconnect
    // baseline. Text that is absent or cannot be decoded does not end here and still receives it.
    if (decoded && decoded->revision != 1) return history;
    if (decoded) history.rates = decoded->rates;
    // For a reconnect the given baseline replaces the stored one, while the learned rates are
    // kept.
    if (reconnect)
        history.baselineRates = reconnectBaseline;
    else if (decoded)
        history.baselineRates = decoded->baselineRates;
    return history;
}

TimingRates timingRatesFromResource(std::string_view text, bool requireSchema) {
    const auto value = platform::json::parse(text);
    if (!value || !value->is_object()) return {};
    if (requireSchema) {
        const auto schema = platform::json::getInt64(*value, "schema");
        if (!schema || *schema != 1) return {};
    }
    const auto rates = value->find("rates");
    if (rates == value->end() || !rates->is_object()) return {};
    TimingRates table;
    for (const auto& [key, number] : rates->items()) {
        if (!number.is_number()) continue;
        const double seconds = number.get<double>();
        // Zero, negative and overlong rates are left out, so those keys fall back to the built-in
        // numbers.
        if (seconds > 0 && seconds <= 120) table[key] = seconds;
    }
    return table;
}

const TimingRates& loadStartupTimingDefaults() {
    // Read once, on first use, and kept for the life of the process, even when the result is
    // empty.
    static const TimingRates table = readResource("StartupTimingDefaults.json", true);
    return table;
}

// Read again on each call, and accepted without a schema number.
TimingRates loadReconnectTimingDefaults() { return readResource("ReconnectTimingDefaults.json", false); }

}  // namespace vistrel
