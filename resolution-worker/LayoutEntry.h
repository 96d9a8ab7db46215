#pragma once
// One display of a layout, as the inventory lists it ("--list", the healthy
// layout, the recovery record's "layout"): decoded once where a rule reads
// it, so a member is a field and never a key looked up by string.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/DisplayTypes.h"
#include "resolution-worker/WorkerJson.h"  // the mode members are values

namespace brannock {

struct LayoutEntry {
    std::uint32_t id = 0;
    std::string uuid;
    std::string name;
    bool builtIn = false;   // written as 0 or 1
    bool mirrored = false;  // written as 0 or 1
    std::uint32_t mirrorOf = 0;
    // Compared only where the record has it (a wanted layout may leave it out).
    std::optional<std::string> mirrorUUID;
    std::uint32_t mirrorVendor = 0;
    std::uint32_t vendor = 0;
    std::uint32_t model = 0;
    std::uint32_t serial = 0;
    // Mode descriptions: a wanted mode holds only the members it asks for,
    // so they stay descriptions (modeMatches compares the members present).
    Json mode;
    Json physicalMode;
    Json nativeModes;
    std::uint32_t panelWidth = 0;
    std::uint32_t panelHeight = 0;
    double x = 0;
    double y = 0;
    std::optional<double> boundsWidth;
    std::optional<double> boundsHeight;

    // The position and the size in points of its mode.
    platform::Rect frame() const;
};

// Tolerant reading: a missing or mistyped member reads as 0, false, "" or
// absent; unknown members are ignored. Writing gives the inventory's members
// and number types back (the optional ones only when present).
void to_json(Json& json, const LayoutEntry& entry);
void from_json(const Json& json, LayoutEntry& entry);

// The entries of a layout that are records (anything else names no display).
std::vector<LayoutEntry> decodeLayout(const Json& layout);
// The first entry of `layout` whose "uuid" is `uuid`, decoded.
std::optional<LayoutEntry> layoutEntryFor(const Json& layout, const std::string& uuid);

}  // namespace brannock
