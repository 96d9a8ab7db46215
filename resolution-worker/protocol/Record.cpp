/*
 * Reads single JSON values into the typed members of a record. Each overload checks the value's
 * type first and writes `out` only on a match, so a mistyped member keeps its default. Numbers
 * that do not fit the member become 0 and still count as read.
 */
#include "resolution-worker/protocol/Record.h"

#include <cmath>

namespace brannock::protocol {

namespace {

std::optional<double> numeric(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    return std::nullopt;
}

}  // namespace

std::uint32_t toU32(double value) {
    // The range is checked before the cast because converting an out-of-range double is undefined.
    // 3.9 gives 3; -0.5 gives 0.
    if (!std::isfinite(value) || value < 0 || value >= 4294967296.0) return 0;
    return static_cast<std::uint32_t>(value);
}

bool readValue(const Json& value, std::uint32_t& out) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        out = u > 0xFFFFFFFFull ? 0 : static_cast<std::uint32_t>(u);
        return true;
    }
    if (value.is_number_integer()) {
        auto i = value.get<std::int64_t>();
        out = (i < 0 || i > 0xFFFFFFFFll) ? 0 : static_cast<std::uint32_t>(i);
        return true;
    }
    auto d = numeric(value);
    if (!d) return false;
    out = toU32(*d);
    return true;
}

bool readValue(const Json& value, std::int64_t& out) {
    // Unsigned values go on through the double path, where the bound below turns one too large for
    // 64 signed bits into 0.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        out = value.get<std::int64_t>();
        return true;
    }
    auto d = numeric(value);
    if (!d) return false;
    // 9.0e18 lies just under 2^63 (about 9.22e18), so the cast fits.
    out = (!std::isfinite(*d) || std::fabs(*d) > 9.0e18) ? 0 : static_cast<std::int64_t>(*d);
    return true;
}

bool readValue(const Json& value, int& out) {
    std::int64_t wide = 0;
    if (!readValue(value, wide)) return false;
    // Out of range gives 0, not the nearest limit: 3000000000 reads as 0.
    out = (wide < INT32_MIN || wide > INT32_MAX) ? 0 : static_cast<int>(wide);
    return true;
}

bool readValue(const Json& value, double& out) {
    auto d = numeric(value);
    if (!d) return false;
    out = *d;
    return true;
}

bool readValue(const Json& value, platform::Seconds& out) {
    double seconds = 0;
    if (!readValue(value, seconds)) return false;
    out = platform::Seconds(seconds);
    return true;
}

bool readValue(const Json& value, bool& out) {
    if (value.is_boolean()) out = value.get<bool>();
    else if (value.is_number()) out = value.get<double>() != 0;
    else return false;
    return true;
}

bool readValue(const Json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

bool readValue(const Json& value, Json& out) {
    out = value;
    return true;
}

}  // namespace brannock::protocol
