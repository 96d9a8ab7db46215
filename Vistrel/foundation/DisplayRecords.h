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

// A saved size record of the scaling engine: one display's entry of
// "enhancedDisplaySizes" or "nativeHiDPIOnlyDisplaySizes" (and the panel
// baselines, which use four of its keys). Stored as a dictionary of numbers
// under these members' names; a member is absent when its key is. Flags are
// stored as 1 or 0 and count as set only when 1 (`isSet`).
struct EnhancedSizeEntry {
    std::optional<double> width = std::nullopt;  // the chosen size, points
    std::optional<double> height = std::nullopt;
    std::optional<double> baseWidth = std::nullopt;  // the 100 % size, points
    std::optional<double> baseHeight = std::nullopt;
    std::optional<double> percent = std::nullopt;  // of baseWidth
    std::optional<double> enabled = std::nullopt;  // flag: apply whenever the display comes back
    std::optional<double> native = std::nullopt;   // flag: built in, or seeded for native HiDPI only
    std::optional<double> lowResolution = std::nullopt;  // flag: render at 1x
    std::optional<double> backingScale = std::nullopt;
    // The display's own mode, recorded once.
    std::optional<double> restoreWidth = std::nullopt;
    std::optional<double> restoreHeight = std::nullopt;
    std::optional<double> restorePixelsWide = std::nullopt;
    std::optional<double> restorePixelsHigh = std::nullopt;
    std::optional<double> restoreRefreshRate = std::nullopt;
    // Global frame of the scaled display when its connection dropped.
    std::optional<double> resumeX = std::nullopt;
    std::optional<double> resumeY = std::nullopt;
    std::optional<double> resumeWidth = std::nullopt;
    std::optional<double> resumeHeight = std::nullopt;
    std::optional<double> connectionInterrupted = std::nullopt;  // flag
    // The panel the record was made for.
    std::optional<double> panelWidth = std::nullopt;
    std::optional<double> panelHeight = std::nullopt;
    // Stored keys no member names, kept so that they are written back as they came.
    std::map<std::string, double> otherKeys = {};

    bool operator==(const EnhancedSizeEntry&) const = default;

    static bool isSet(const std::optional<double>& flag) { return flag == 1.0; }
    // No key at all.
    bool empty() const;

    // The stored keys, once: visit(key, member) for every member but otherKeys.
    template <class S, class V>
    static void fields(S& s, V&& v) {
        v("width", s.width), v("height", s.height), v("baseWidth", s.baseWidth), v("baseHeight", s.baseHeight);
        v("percent", s.percent), v("enabled", s.enabled), v("native", s.native), v("lowResolution", s.lowResolution);
        v("backingScale", s.backingScale), v("restoreWidth", s.restoreWidth), v("restoreHeight", s.restoreHeight);
        v("restorePixelsWide", s.restorePixelsWide), v("restorePixelsHigh", s.restorePixelsHigh);
        v("restoreRefreshRate", s.restoreRefreshRate), v("resumeX", s.resumeX), v("resumeY", s.resumeY);
        v("resumeWidth", s.resumeWidth), v("resumeHeight", s.resumeHeight);
        v("connectionInterrupted", s.connectionInterrupted), v("panelWidth", s.panelWidth);
        v("panelHeight", s.panelHeight);
    }

    // The stored form as a map from key to number, and back.
    static EnhancedSizeEntry fromNumbers(const std::map<std::string, double>& numbers);
    std::map<std::string, double> numbers() const;
};

// A size record from a stored property-list dictionary; nullopt unless every
// value is a number.
std::optional<EnhancedSizeEntry> enhancedSizeEntry(const platform::plist::Value& value);
platform::plist::Value propertyList(const EnhancedSizeEntry& entry);

// A stored dictionary of size records by display key (`key` of `defaults`).
// A missing or mistyped dictionary reads as empty; an entry that is not a
// dictionary of numbers is dropped. Writing stores every record as given.
std::map<std::string, EnhancedSizeEntry> readSavedSizeMap(const platform::Defaults& defaults, const char* key);
void writeSavedSizeMap(platform::Defaults& defaults, const char* key,
                       const std::map<std::string, EnhancedSizeEntry>& sizes);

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
