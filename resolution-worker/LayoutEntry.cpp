/*
 * Converts display records between Json and LayoutEntry. The reading side checks types member by
 * member, so decodeLayout and layoutEntryFor can hand the layout rules typed values even from an
 * incomplete record.
 */
#include "resolution-worker/LayoutEntry.h"

#include "resolution-worker/LayoutGeometry.h"
#include "resolution-worker/WorkerJson.h"

namespace brannock {

namespace {

std::optional<double> optionalNumber(const Json& json, const char* key) {
    if (!hasNumber(json, key)) return std::nullopt;
    return number(json, key);
}

}  // namespace

// A mode without a width or height gives a frame of size 0 at the entry's position.
platform::Rect LayoutEntry::frame() const { return {x, y, number(mode, "width"), number(mode, "height")}; }

void to_json(Json& json, const LayoutEntry& e) {
    // The mode members are checked because a default entry holds null there; the record gets an
    // empty object or array instead.
    json = Json{{"id", e.id},
                {"uuid", e.uuid},
                {"name", e.name},
                {"builtIn", e.builtIn ? 1 : 0},
                {"mirrored", e.mirrored ? 1 : 0},
                {"mirrorOf", e.mirrorOf},
                {"mirrorVendor", e.mirrorVendor},
                {"vendor", e.vendor},
                {"model", e.model},
                {"serial", e.serial},
                {"mode", e.mode.is_object() ? e.mode : Json::object()},
                {"physicalMode", e.physicalMode.is_object() ? e.physicalMode : Json::object()},
                {"nativeModes", e.nativeModes.is_array() ? e.nativeModes : Json::array()},
                {"panelWidth", e.panelWidth},
                {"panelHeight", e.panelHeight},
                {"x", e.x},
                {"y", e.y}};
    // Absent optionals are left out, so a later comparison can tell "not recorded" from a recorded
    // empty or zero value.
    if (e.mirrorUUID) json["mirrorUUID"] = *e.mirrorUUID;
    if (e.boundsWidth) json["boundsWidth"] = *e.boundsWidth;
    if (e.boundsHeight) json["boundsHeight"] = *e.boundsHeight;
}

void from_json(const Json& json, LayoutEntry& e) {
    // Resetting first keeps optional values of a reused entry from surviving when the new record
    // lacks them.
    e = LayoutEntry{};
    e.id = entryID(json);
    e.uuid = entryUUID(json);
    e.name = text(json, "name");
    e.builtIn = flag(json, "builtIn");
    e.mirrored = flag(json, "mirrored");
    e.mirrorOf = entryMirrorOf(json);
    if (json.is_object() && json.contains("mirrorUUID") && json["mirrorUUID"].is_string())
        e.mirrorUUID = json["mirrorUUID"].get<std::string>();
    e.mirrorVendor = u32(json, "mirrorVendor");
    e.vendor = u32(json, "vendor");
    e.model = u32(json, "model");
    e.serial = u32(json, "serial");
    e.mode = objectMember(json, "mode");
    e.physicalMode = objectMember(json, "physicalMode");
    e.nativeModes = arrayMember(json, "nativeModes");
    e.panelWidth = u32(json, "panelWidth");
    e.panelHeight = u32(json, "panelHeight");
    e.x = number(json, "x");
    e.y = number(json, "y");
    e.boundsWidth = optionalNumber(json, "boundsWidth");
    e.boundsHeight = optionalNumber(json, "boundsHeight");
}

// Skipped items shift the rest, so an index into the result matches an index into the layout only
// when the layout holds nothing but records.
std::vector<LayoutEntry> decodeLayout(const Json& layout) {
    std::vector<LayoutEntry> entries;
    if (!layout.is_array()) return entries;
    for (const Json& entry : layout)
        if (entry.is_object()) entries.push_back(entry.get<LayoutEntry>());
    return entries;
}

// The result is a decoded copy, so changing it leaves the layout untouched.
std::optional<LayoutEntry> layoutEntryFor(const Json& layout, const std::string& uuid) {
    const Json* entry = entryForUUID(layout, uuid);
    if (!entry) return std::nullopt;
    return entry->get<LayoutEntry>();
}

}  // namespace brannock
