/*
 * Implements DisplayQueries from a map that a test fills by hand, so the layout rules can run
 * without a display system. An id missing from the map is offline and gives an empty UUID, 0 for
 * vendor and serial, and no origin.
 */
#pragma once
// A table of live display facts for the layout rules.
#include <map>

#include "resolution-worker/DisplayQueries.h"

namespace brannock::testing {

struct FakeDisplay {
    std::string uuid;
    std::uint32_t vendor = 0;
    std::uint32_t serial = 0;
    platform::Point origin;
};

class FakeDisplays final : public DisplayQueries {
public:
    std::map<std::uint32_t, FakeDisplay> displays;
    // Returned as it stands, whether or not the map holds this id.
    std::uint32_t main = 1;

    bool isOnline(std::uint32_t id) const override { return displays.count(id) != 0; }
    std::string uuidString(std::uint32_t id) const override {
        auto it = displays.find(id);
        return it == displays.end() ? std::string() : it->second.uuid;
    }
    std::uint32_t vendor(std::uint32_t id) const override {
        auto it = displays.find(id);
        return it == displays.end() ? 0 : it->second.vendor;
    }
    std::uint32_t serial(std::uint32_t id) const override {
        auto it = displays.find(id);
        return it == displays.end() ? 0 : it->second.serial;
    }
    // An unknown display gives nullopt, because (0, 0) is a valid position.
    std::optional<platform::Point> origin(std::uint32_t id) const override {
        auto it = displays.find(id);
        if (it == displays.end()) return std::nullopt;
        return it->second.origin;
    }
    std::uint32_t mainDisplay() const override { return main; }
};

}  // namespace brannock::testing
