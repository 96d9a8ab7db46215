/*
 * Converts display records between structs and their stored forms, a property-list dictionary for
 * size records and JSON text in a data value for remembered setups. In both forms a size record
 * passes through one flat map of numbers, so a member added to the field list is stored in both
 * without further code. Decoding checks types before it reads values, and a mismatch yields
 * nullopt or drops the element concerned. The remaining code picks a display's panel size and
 * builds an order-independent signature for a setup. Nothing here keeps state between calls.
 */
#include "Vistrel/foundation/DisplayRecords.h"

#include <set>
#include <string_view>

#include "Vistrel/foundation/Orderings.h"
#include "platform/core/Defaults.h"
#include "platform/core/Json.h"

namespace vistrel {

namespace {

using platform::json::Json;

// Both ends count: 1 and 32768 pass, while 0, negative values and 32769 fail.
bool inPanelRange(std::int64_t v) { return v >= 1 && v <= 32768; }

// A missing key and a value of another type give the same nullopt, so callers need one test for
// both.
std::optional<double> number(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// All or nothing: a screen with one member missing or mistyped is refused, so no default value can
// pass for a stored one.
std::optional<DisplaySetupScreen> decodeScreen(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    DisplaySetupScreen screen;
    auto key = object.find("key");
    auto name = object.find("name");
    auto builtIn = object.find("builtIn");
    auto size = object.find("size");
    if (key == object.end() || !key->is_string()) return std::nullopt;
    if (name == object.end() || !name->is_string()) return std::nullopt;
    if (builtIn == object.end() || !builtIn->is_boolean()) return std::nullopt;
    if (size == object.end() || !size->is_object()) return std::nullopt;
    screen.key = key->get<std::string>();
    screen.name = name->get<std::string>();
    screen.builtIn = builtIn->get<bool>();
    auto x = number(object, "x");
    auto y = number(object, "y");
    auto width = number(object, "width");
    auto height = number(object, "height");
    auto area = number(object, "panelArea");
    if (!x || !y || !width || !height || !area) return std::nullopt;
    screen.x = *x;
    screen.y = *y;
    screen.width = *width;
    screen.height = *height;
    screen.panelArea = *area;
    std::map<std::string, double> numbers;
    for (const auto& [k, v] : size->items()) {
        // A single value that is not a number refuses the screen, and through decodeProfile the
        // whole profile. Number keys that no member names are accepted and end up in otherKeys.
        if (!v.is_number()) return std::nullopt;
        numbers[k] = v.get<double>();
    }
    screen.size = EnhancedSizeEntry::fromNumbers(numbers);
    return screen;
}

std::optional<DisplaySetupProfile> decodeProfile(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    auto screens = element.find("screens");
    if (screens == element.end() || !screens->is_array()) return std::nullopt;
    DisplaySetupProfile profile;
    for (const Json& s : *screens) {
        auto screen = decodeScreen(s);
        // One bad screen rejects the profile. Skipping it instead would leave a setup with fewer
        // screens and another signature, "A" where "A;B" was stored.
        if (!screen) return std::nullopt;
        profile.screens.push_back(std::move(*screen));
    }
    auto wallpaper = element.find("wallpaper");
    // A null wallpaper reads as no wallpaper, but any other value that is not a string rejects the
    // profile.
    if (wallpaper != element.end() && !wallpaper->is_null()) {
        if (!wallpaper->is_string()) return std::nullopt;
        profile.wallpaper = wallpaper->get<std::string>();
    }
    return profile;
}

Json encodeScreen(const DisplaySetupScreen& screen) {
    Json size = Json::object();
    // Absent members get no key at all. Writing them as null would make decodeScreen refuse the
    // screen when it is read back.
    for (const auto& [k, v] : screen.size.numbers()) size[k] = v;
    return Json{{"key", screen.key},     {"name", screen.name},   {"builtIn", screen.builtIn},
                {"x", screen.x},         {"y", screen.y},         {"width", screen.width},
                {"height", screen.height}, {"panelArea", screen.panelArea}, {"size", size}};
}

}  // namespace

// A member holding 0 or a lone entry in otherKeys already makes the record non-empty.
bool EnhancedSizeEntry::empty() const { return *this == EnhancedSizeEntry{}; }

EnhancedSizeEntry EnhancedSizeEntry::fromNumbers(const std::map<std::string, double>& numbers) {
    EnhancedSizeEntry entry;
    // Every number starts out in otherKeys, and the visitor moves the known ones into their
    // members. {"width": 1920, "foo": 3} ends as width 1920 with only "foo" left in otherKeys.
    entry.otherKeys = numbers;
    fields(entry, [&](std::string_view key, std::optional<double>& member) {
        auto it = entry.otherKeys.find(std::string(key));
        if (it == entry.otherKeys.end()) return;
        member = it->second;
        // Keeps each key in one place. If the copy stayed, numbers() would bring the old value
        // back after a caller cleared the member.
        entry.otherKeys.erase(it);
    });
    return entry;
}

std::map<std::string, double> EnhancedSizeEntry::numbers() const {
    std::map<std::string, double> numbers = otherKeys;
    fields(*this, [&](std::string_view key, const std::optional<double>& member) {
        // A set member overwrites an entry of the same name in otherKeys.
        if (member) numbers[std::string(key)] = *member;
    });
    return numbers;
}

// An empty dictionary yields an empty record, which is distinct from the nullopt for a wrong type.
std::optional<EnhancedSizeEntry> enhancedSizeEntry(const platform::plist::Value& value) {
    const platform::plist::Dictionary* dictionary = value.asDictionary();
    if (!dictionary) return std::nullopt;
    std::map<std::string, double> numbers;
    for (const auto& [key, element] : *dictionary) {
        auto n = element.asNumber();
        if (!n) return std::nullopt;
        numbers[key] = *n;
    }
    return EnhancedSizeEntry::fromNumbers(numbers);
}

platform::plist::Value propertyList(const EnhancedSizeEntry& entry) {
    platform::plist::Dictionary dictionary;
    for (const auto& [key, value] : entry.numbers()) dictionary[key] = value;
    return dictionary;
}

std::map<std::string, EnhancedSizeEntry> readSavedSizeMap(const platform::Defaults& defaults, const char* key) {
    std::map<std::string, EnhancedSizeEntry> sizes;
    auto stored = defaults.dictionary(key);
    if (!stored) return sizes;
    for (const auto& [display, entry] : *stored)
        if (auto decoded = enhancedSizeEntry(entry)) sizes[display] = std::move(*decoded);
    return sizes;
}

void writeSavedSizeMap(platform::Defaults& defaults, const char* key,
                       const std::map<std::string, EnhancedSizeEntry>& sizes) {
    // Built from `sizes` alone, without merging what is stored. A caller changing one display must
    // pass the other records too, and entries that readSavedSizeMap dropped are not in the map it
    // gave back.
    platform::plist::Dictionary stored;
    for (const auto& [display, entry] : sizes) stored[display] = propertyList(entry);
    defaults.set(key, platform::plist::Value(std::move(stored)));
}

std::optional<ScalingDisplay::PanelSize> ScalingDisplay::panelSize() const {
    if (mirrored != 0) return std::nullopt;
    // The two sides come from one source and are not mixed: a reported panel of 3840 x 0 is passed
    // over as a whole in favour of the mode size.
    if (panelWidth && panelHeight && inPanelRange(*panelWidth) && inPanelRange(*panelHeight)) {
        return PanelSize{*panelWidth, *panelHeight};
    }
    if (inPanelRange(mode.width) && inPanelRange(mode.height)) return PanelSize{mode.width, mode.height};
    return std::nullopt;
}

std::string setupKeySignature(const DisplaySetupProfile& profile) {
    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (const DisplaySetupScreen& screen : profile.screens) {
        // Duplicates are skipped and the rest sorted below, so screens with keys B, A, B give
        // "A;B" in whatever order they are listed.
        if (seen.insert(screen.key).second) keys.push_back(screen.key);
    }
    sortStrings(keys);
    std::string signature;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) signature += ';';
        signature += keys[i];
    }
    return signature;
}

std::optional<std::vector<DisplaySetupProfile>> decodeDisplaySetupProfiles(
    const std::optional<platform::plist::Value>& stored) {
    if (!stored) return std::nullopt;
    const platform::plist::Data* data = stored->asData();
    if (!data) return std::nullopt;
    // The text is a view of the stored bytes, not a copy, so `stored` has to stay alive during the
    // parse.
    auto parsed = platform::json::parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!parsed || !parsed->is_array()) return std::nullopt;
    // An empty array, or one whose elements are all damaged, gives an empty list rather than
    // nullopt.
    std::vector<DisplaySetupProfile> profiles;
    for (const Json& element : *parsed) {
        if (auto profile = decodeProfile(element)) profiles.push_back(std::move(*profile));
    }
    return profiles;
}

platform::plist::Data encodeDisplaySetupProfiles(const std::vector<DisplaySetupProfile>& profiles) {
    Json list = Json::array();
    for (const DisplaySetupProfile& profile : profiles) {
        Json screens = Json::array();
        for (const DisplaySetupScreen& screen : profile.screens) screens.push_back(encodeScreen(screen));
        Json object{{"screens", screens}};
        // Left out when unset, which decodeProfile reads back as nullopt.
        if (profile.wallpaper) object["wallpaper"] = *profile.wallpaper;
        list.push_back(std::move(object));
    }
    std::string text = platform::json::compact(list);
    return platform::plist::Data(text.begin(), text.end());
}

}  // namespace vistrel
