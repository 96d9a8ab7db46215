#pragma once
// Value records of displays shared by every subsystem: the controllers' view
// of a display, the resolution worker's display records, saved size records
// and remembered setups. Plain values; safe to copy to any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/PropertyList.h"
#include "platform/display/DisplayTypes.h"

namespace platform {
class Defaults;
class DisplayServices;
}

namespace vistrel {

// One connected display as the controllers see it.
struct DisplayInfo {
    std::uint32_t id = 0;
    std::string key;                 // display key (displayUUIDKey)
    std::string name;
    platform::Rect frame;            // points, the screens' convention (y up)
    platform::Size pixelSize;
    double backingScaleFactor = 1;
    std::int32_t modeID = 0;
    std::optional<platform::Size> rasterSize;  // preferred over pixelSize when present
    std::optional<std::uint32_t> captureID;    // the display actually captured
    bool operator==(const DisplayInfo&) const = default;

    // "<key>:<id>:<capture id>:mirror=<id>:<mode>:(x, y, w, h):(w, h)", from the
    // window server's current state of the display; equal texts mean an
    // unchanged route.
    std::string logDescription(platform::DisplayServices& services) const;
};

// A saved size record of the scaling engine: text keys to numbers
// ("baseWidth", "width", "percent", "restoreWidth", "panelWidth", "enabled", ...).
using EnhancedSizeEntry = std::map<std::string, double>;

// A size record from a stored property-list dictionary; nullopt unless every
// value is a number.
std::optional<EnhancedSizeEntry> enhancedSizeEntry(const platform::plist::Value& value);
platform::plist::Value propertyList(const EnhancedSizeEntry& entry);

// A chosen or offered size in points.
struct ScalingPlan {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const ScalingPlan&) const = default;
};

// One display of the resolution worker's inventory.
struct ScalingDisplay {
    struct Mode {
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::int64_t pixelsWide = 0;
        std::int64_t pixelsHigh = 0;
        double refreshRate = 0;
        std::int64_t modeID = 0;
        bool operator==(const Mode&) const = default;
    };

    std::uint32_t id = 0;
    std::string uuid;
    std::string name;
    std::int64_t builtIn = 0;
    std::int64_t mirrored = 0;
    Mode mode;
    double x = 0;
    double y = 0;
    std::optional<std::vector<Mode>> nativeModes;
    std::optional<std::int64_t> panelWidth;
    std::optional<std::int64_t> panelHeight;
    std::optional<std::uint32_t> vendor;
    std::optional<std::uint32_t> model;
    std::optional<std::uint32_t> serial;
    bool operator==(const ScalingDisplay&) const = default;

    struct PanelSize {
        std::int64_t width = 0;
        std::int64_t height = 0;
        bool operator==(const PanelSize&) const = default;
    };
    // None while mirroring; else the reported panel when both sides lie in
    // 1...32768, else the current mode size when it does, else none.
    std::optional<PanelSize> panelSize() const;
};

// One display of a remembered setup (top-down coordinates).
struct DisplaySetupScreen {
    std::string key;
    std::string name;
    bool builtIn = false;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double panelArea = 0;
    EnhancedSizeEntry size;
    bool operator==(const DisplaySetupScreen&) const = default;
};

// A remembered setup: its screens and the picture to restore on it.
struct DisplaySetupProfile {
    std::vector<DisplaySetupScreen> screens;
    std::optional<std::string> wallpaper;  // the file URL's absolute string
    bool operator==(const DisplaySetupProfile&) const = default;
};

// Its screens' distinct keys sorted in plain string order, joined with ";".
// Profiles of the same displays have the same signature.
std::string setupKeySignature(const DisplaySetupProfile& profile);

// The stored form under "rememberedDisplaySetups": a data value holding the
// UTF-8 JSON array of profiles. nullopt when the value is missing, not data or
// not a JSON array; a damaged element (a member missing or mistyped) is
// dropped alone, so one bad profile never costs the others.
std::optional<std::vector<DisplaySetupProfile>> decodeDisplaySetupProfiles(
    const std::optional<platform::plist::Value>& stored);
platform::plist::Data encodeDisplaySetupProfiles(const std::vector<DisplaySetupProfile>& profiles);

// One display of an arrangement.
struct ArrangementScreen {
    std::string key;
    std::string name;
    std::uint32_t id = 0;
    std::uint32_t source = 0;  // the display it mirrors, or itself
    platform::Rect rect;       // global points, y down
    bool main = false;
    bool builtIn = false;
    bool operator==(const ArrangementScreen&) const = default;

    // One display dictionary of the worker's "--list" reply; nullopt when
    // "uuid", "id", "mode" with "width"/"height", "x" or "y" is missing or
    // mistyped. The remembered physical name replaces the worker's name.
    // The main display and the remembered names as `displays` and `appDefaults` hold them.
    static std::optional<ArrangementScreen> fromWorkerDisplay(const platform::json::Json& display,
                                                              platform::DisplayServices& displays,
                                                              const platform::Defaults& appDefaults);
    static std::optional<ArrangementScreen> fromWorkerDisplay(const platform::json::Json& display,
                                                              const std::map<std::string, std::string>& physicalNames,
                                                              std::uint32_t mainDisplay);
};

}  // namespace vistrel
