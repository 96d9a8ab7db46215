/*
 * Keeps a journal of what each display showed before crops were put on it, so that this can be
 * brought back. record() notes the current picture, its options and the URL of the crop that is to
 * replace it, and must run before the crops are written. The journal lives in `originals` and, as
 * JSON, in the preferences, from which the constructor loads it. restore() writes a picture back
 * where a noted crop is still shown and drops the entries it has dealt with.
 */
#include "Vistrel/wallpaper/GiantWallpaperOriginals.h"

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/wallpaper/GiantWallpaperPreparation.h"
#include "Vistrel/wallpaper/WallpaperFiles.h"
#include "platform/core/Defaults.h"
#include "platform/core/Json.h"
#include "platform/spaces/DesktopPictures.h"

namespace vistrel {

namespace {

using platform::json::Json;
using platform::plist::Value;

platform::Error corruptArchive() {
    return platform::Error("The wallpaper options could not be read.", kCoderReadCorruptError, platform::kCocoaErrorDomain);
}

// Dictionaries, arrays, strings, numbers and data only (a colour is an array of numbers here).
bool allowed(const Value& value) {
    // A date at any depth rejects the whole value, because a container passes only if all its
    // members do.
    switch (value.type()) {
    case Value::Type::Boolean:
    case Value::Type::Integer:
    case Value::Type::Real:
    case Value::Type::String:
    case Value::Type::Data: return true;
    case Value::Type::Date: return false;
    case Value::Type::Array:
        for (const Value& v : *value.asArray())
            if (!allowed(v)) return false;
        return true;
    case Value::Type::Dictionary:
        for (const auto& [k, v] : *value.asDictionary())
            if (!allowed(v)) return false;
        return true;
    }
    return false;
}

// All or nothing: one malformed entry makes the result empty, and the constructor then keeps its
// empty journal.
std::optional<std::map<std::string, GiantWallpaperOriginals::Original>> decode(const platform::plist::Data& data) {
    auto json = platform::json::parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!json || !json->is_object()) return std::nullopt;
    std::map<std::string, GiantWallpaperOriginals::Original> out;
    for (const auto& [displayKey, item] : json->items()) {
        if (!item.is_object()) return std::nullopt;
        auto url = platform::json::getString(item, "url");
        auto options = platform::json::getString(item, "options");
        auto replacements = item.find("replacements");
        if (!url || !options || replacements == item.end() || !replacements->is_array()) return std::nullopt;
        auto bytes = platform::plist::base64Decode(*options);
        if (!bytes) return std::nullopt;
        GiantWallpaperOriginals::Original original{*url, *bytes, {}};
        for (const Json& r : *replacements) {
            if (!r.is_string()) return std::nullopt;
            original.replacements.insert(r.get<std::string>());
        }
        out[displayKey] = std::move(original);
    }
    return out;
}

// Each display key maps to an object with url, options and replacements, the three fields decode()
// insists on. The options are base64 text because JSON has no type for raw bytes.
std::string encode(const std::map<std::string, GiantWallpaperOriginals::Original>& originals) {
    Json json = Json::object();
    for (const auto& [displayKey, o] : originals)
        json[displayKey] = {{"url", o.url},
                            {"options", platform::plist::base64Encode(o.options)},
                            {"replacements", Json(std::vector<std::string>(o.replacements.begin(), o.replacements.end()))}};
    return platform::json::compact(json);
}

}  // namespace

platform::plist::Data archiveDesktopOptions(const platform::plist::Dictionary& options) {
    std::string xml = platform::plist::toXml(Value(options));
    return platform::plist::Data(xml.begin(), xml.end());
}

// Text that does not parse, a top level other than a dictionary and values that allowed() rejects
// all give the same error.
platform::Result<platform::plist::Dictionary> unarchiveDesktopOptions(const platform::plist::Data& data) {
    auto value = platform::plist::parseXml(std::string(data.begin(), data.end()));
    if (!value) return corruptArchive();
    const auto* dictionary = value->asDictionary();
    if (!dictionary || !allowed(*value)) return corruptArchive();
    return *dictionary;
}

// The archived options are unpacked here and not while loading, so a damaged archive shows up when
// the picture is wanted and does not cost the other displays their entries.
platform::Result<ResolutionWallpaperKeeper::Picture> GiantWallpaperOriginals::Original::picture() const {
    auto options = unarchiveDesktopOptions(this->options);
    if (!options) return options.error();
    return ResolutionWallpaperKeeper::Picture{url, *options};
}

GiantWallpaperOriginals::GiantWallpaperOriginals(platform::Defaults& defaults) : preferences(defaults) {
    makeTransaction = [] { return std::make_unique<GiantWallpaperTransaction>(); };
    if (auto data = preferences.data(key))
        if (auto decoded = decode(*data)) originals = std::move(*decoded);
}

platform::Status GiantWallpaperOriginals::save(const std::map<std::string, Original>& value) {
    std::string text = encode(value);
    preferences.set(key, Value(platform::plist::Data(text.begin(), text.end())));
    return preferences.lastWriteStatus();
}

platform::Status GiantWallpaperOriginals::record(const GiantWallpaperPrepared& prepared,
                                                 GiantWallpaperTransaction& transaction) {
    // The work goes into a copy, so a display without a crop or a readable picture ends the call
    // with `originals` unchanged.
    auto copy = originals;
    for (const auto& screen : transaction.screens()) {
        auto crop = prepared.files.find(screen.key);
        if (crop == prepared.files.end()) return makeError(GiantWallpaperApplyError::unavailable);
        auto current = transaction.read(screen.id);
        if (!current) return makeError(GiantWallpaperApplyError::unavailable);
        const std::string standardized = standardizedWallpaperURL(crop->second);
        // A known display keeps its first picture and just gains a replacement. If it showed A and
        // then gets crops 1 and 2, the entry stays A with {1, 2}; storing the current picture
        // again would put crop 1 in place of A.
        if (auto it = copy.find(screen.key); it != copy.end()) {
            it->second.replacements.insert(standardized);
        } else {
            copy[screen.key] = Original{current->url, archiveDesktopOptions(current->options), {standardized}};
        }
    }
    originals = std::move(copy);
    (void)save(originals);
    return platform::Status::success();
}

// Entries of displays that are absent, cannot be read or fail to be written stay in the journal
// for a later call.
void GiantWallpaperOriginals::restore() {
    auto transaction = makeTransaction();
    for (const auto& screen : transaction->screens()) {
        auto it = originals.find(screen.key);
        if (it == originals.end()) continue;
        auto current = transaction->read(screen.id);
        if (!current) continue;
        auto picture = it->second.picture();
        if (!picture) {
            appLog("Original wallpaper restoration deferred: " + errorText(picture.error()));
            continue;
        }
        // A display that shows something other than a noted crop has been changed since, so
        // nothing is written and its entry is dropped below.
        if (it->second.replacements.count(standardizedWallpaperURL(current->url))) {
            if (auto written = transaction->write(screen.id, *picture); !written) {
                appLog("Original wallpaper restoration deferred: " + errorText(written.error()));
                continue;
            }
        }
        // Reached after a successful write or when none was needed. The loop runs over the
        // screens, so erasing an entry does not disturb it.
        originals.erase(it);
    }
    if (!save(originals)) appLog("Original wallpaper restoration journal could not be updated");
}

}  // namespace vistrel
