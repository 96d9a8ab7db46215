#pragma once
// Readers of vistrel-sim arguments for the concerns' words. Each throws
// std::invalid_argument with the problem, which vistrel-sim prints with its usage.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace platform::sim::words {

[[noreturn]] inline void usageError(const std::string& message) { throw std::invalid_argument(message); }

inline bool onOff(const std::string& text) {
    if (text == "on") return true;
    if (text == "off") return false;
    usageError("expected on or off, not \"" + text + "\"");
}

// The word of a flag in vistrel-sim's output and the action log.
inline std::string onOffWord(bool on) { return on ? "on" : "off"; }

// A number in the action log, as printf's %g writes it.
inline std::string numberText(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

template <typename T>
T number(const std::string& text, const char* what) {
    T value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) usageError(std::string("bad ") + what + " \"" + text + "\"");
    if constexpr (std::is_floating_point_v<T>)
        if (!std::isfinite(value)) usageError(std::string("bad ") + what + " \"" + text + "\"");
    return value;
}

// "a,b,c" -> {"a", "b", "c"}.
inline std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        parts.push_back(text.substr(start, comma - start));
    parts.push_back(text.substr(start));
    return parts;
}

// "r,g,b,a" -> four numbers; `usage` is the problem when the count is not four.
inline std::vector<double> colourComponents(const std::string& text, const std::string& usage) {
    std::vector<double> components;
    for (const std::string& part : split(text)) components.push_back(number<double>(part, "component"));
    if (components.size() != 4) usageError(usage);
    return components;
}

}  // namespace platform::sim::words
