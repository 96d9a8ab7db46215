#pragma once
// Learned seconds per unit of restoration work, per rate key (the stage raw
// values, "native" and "virtual" for resolution work, and "tail"), and the
// bundle's default rates.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/JsonFwd.h"

namespace vistrel {

// Rate key -> seconds per unit.
using TimingRates = std::map<std::string, double, std::less<>>;

inline constexpr const char* kNativeRateKey = "native";
inline constexpr const char* kVirtualRateKey = "virtual";
inline constexpr const char* kTailRateKey = "tail";

struct StartupTimingHistory {
    struct Rate {
        double seconds = 0;  // seconds per unit
        int samples = 0;     // measurements folded in, at most 32
        int build = 0;       // the build that last updated it
        bool operator==(const Rate&) const = default;
    };

    int revision = 1;  // only revision 1 is understood
    std::map<std::string, Rate, std::less<>> rates;
    std::optional<TimingRates> baselineRates;  // replaces the bundle defaults when present

    // Seconds per unit for `key` at the running `build`: the learned rate
    // blended with the base rate by its samples and build distance. The
    // base is the baseline, else the bundle defaults, else 16 (virtual),
    // 4 (native) or 1.
    double rate(std::string_view key, int build) const;
    // As above over a given defaults table instead of the bundle's.
    double rate(std::string_view key, int build, const TimingRates& defaults) const;

    // Folds seconds-per-unit samples (key -> samples in the order measured)
    // into the rates: a sample counts when 0 < s <= 120 and, for keys other
    // than native and virtual, s <= 10; it halves the distance to a usable
    // old rate or replaces an unusable one. Counts stop at 32.
    void fold(const std::map<std::string, std::vector<double>, std::less<>>& samples, int build);

    bool operator==(const StartupTimingHistory&) const = default;
};

// The stored JSON form ("revision", "rates" with "seconds"/"samples"/"build",
// "baselineRates" only when present).
platform::json::Json toJson(const StartupTimingHistory& history);
// nullopt when the value is no object, lacks an integer "revision", or a rate
// is not an object of a number "seconds" and integers "samples" and "build".
std::optional<StartupTimingHistory> timingHistoryFromJson(const platform::json::Json& value);

inline constexpr const char* kStartupCountdownHistoryKey = "startupCountdownHistoryV1";
inline constexpr const char* kReconnectCountdownHistoryKey = "reconnectCountdownHistoryV1";

// The history a new countdown starts from, given the stored JSON text of its
// kind (revision 1 always): the stored rates when they decode with revision
// 1; the stored baseline for a start-up countdown, `reconnectBaseline` for a
// reconnect one; neither rates nor baseline when the stored data has another
// revision.
StartupTimingHistory countdownHistory(const std::optional<std::string>& stored, bool reconnect,
                                      const TimingRates& reconnectBaseline);

// A defaults resource's text: the "rates" object's numbers above 0 and at
// most 120. With `requireSchema` the member "schema" must be the integer 1.
// Anything unreadable gives an empty table.
TimingRates timingRatesFromResource(std::string_view text, bool requireSchema);

// "StartupTimingDefaults.json" of the main bundle, read once per process.
const TimingRates& loadStartupTimingDefaults();
// "ReconnectTimingDefaults.json" of the main bundle: the reconnect baseline.
TimingRates loadReconnectTimingDefaults();

}  // namespace vistrel
