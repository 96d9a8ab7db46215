/*
 * Converts the applied wallpaper selection to and from its stored JSON, converts between file URLs
 * and paths, and computes which part of a picture lies under a display. Decoding is strict about
 * the required fields and lenient about the optional asset fields. The functions share no state.
 */
#include "Vistrel/displays/WallpaperSelection.h"

#include <QString>
#include <algorithm>
#include <QUrl>

#include "platform/core/Json.h"

namespace vistrel {

using platform::json::Json;

namespace {

// A missing key and a value of another type both give nullopt, so callers can't tell them apart.
std::optional<std::string> text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<GiantWallpaperSelection> decodeGiantWallpaperSelection(const std::optional<platform::plist::Value>& stored) {
    if (!stored) return std::nullopt;
    const platform::plist::Data* data = stored->asData();
    if (!data) return std::nullopt;
    auto parsed = platform::json::parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    GiantWallpaperSelection selection;
    auto source = text(*parsed, "source");
    auto signature = text(*parsed, "signature");
    auto files = parsed->find("files");
    if (!source || !signature || files == parsed->end() || !files->is_object()) return std::nullopt;
    selection.source = *source;
    selection.signature = *signature;
    for (const auto& [key, value] : files->items()) {
        // One crop that is not a string rejects the whole selection, whereas an asset field of the
        // wrong type below is just left unset.
        if (!value.is_string()) return std::nullopt;
        selection.files[key] = value.get<std::string>();
    }
    selection.assetName = text(*parsed, "assetName");
    selection.assetSource = text(*parsed, "assetSource");
    return selection;
}

platform::plist::Data encodeGiantWallpaperSelection(const GiantWallpaperSelection& selection) {
    Json files = Json::object();
    for (const auto& [key, url] : selection.files) files[key] = url;
    // "files" is written even when the map is empty, because decoding rejects a selection without
    // it.
    Json object{{"source", selection.source}, {"signature", selection.signature}, {"files", files}};
    if (selection.assetName) object["assetName"] = *selection.assetName;
    if (selection.assetSource) object["assetSource"] = *selection.assetSource;
    std::string encoded = platform::json::compact(object);
    return platform::plist::Data(encoded.begin(), encoded.end());
}

std::optional<std::string> fileURLPath(const std::string& url) {
    QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || !parsed.isLocalFile()) return std::nullopt;
    std::string path = parsed.toLocalFile().toStdString();
    if (path.empty()) return std::nullopt;
    return path;
}

std::string fileURLText(const std::string& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded).toStdString();
}

// Example: a 4000x3000 picture over a 2000x1000 union gives s = max(0.5, 0.333) = 0.5, mx = 0 and
// my = 500. A 1000x500 display at (1000, 0), the lower right quarter, gets x = 2000, y = 500 +
// (1000 - 500) / 0.5 = 1500 and a size of 2000x1000.
platform::Rect wallpaperCropRect(platform::Size imageSize, const platform::Rect& display, const platform::Rect& u) {
    const double iw = imageSize.width, ih = imageSize.height;
    // Written as !(x > 0) because every comparison with NaN is false, so NaN ends here too.
    if (!(iw > 0) || !(ih > 0) || !(u.width() > 0) || !(u.height() > 0)) return {};
    // s is screen units per picture pixel; the larger ratio makes the picture cover the union, and
    // mx and my are the pixels cut off on each side.
    const double s = std::max(u.width() / iw, u.height() / ih);
    const double mx = (iw - u.width() / s) * 0.5;
    const double my = (ih - u.height() / s) * 0.5;
    // The vertical offset is measured down from the top edges (maxY), which turns y up on the
    // screen into y down in the picture.
    return {(display.minX() - u.minX()) / s + mx, my + (u.maxY() - display.maxY()) / s, display.width() / s,
            display.height() / s};
}

}  // namespace vistrel
