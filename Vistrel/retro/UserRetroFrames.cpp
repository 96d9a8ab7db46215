/*
 * Keeps the user's PNG frames as picture files plus a JSON index, and serves them as lit images.
 * The constructor fills items_ from the index; add and remove build a changed copy of that list,
 * have save write it, and only then swap it in and post the change. On disk, add writes the
 * picture before the index, while remove writes the index before it deletes the picture. image
 * decodes a frame on first use and keeps the result in images_ until the frame is removed.
 */
#include "Vistrel/retro/UserRetroFrames.h"

#include <algorithm>
#include <cstring>

#include "Vistrel/retro/RetroFrameCatalogue.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/core/Notifications.h"
#include "platform/core/System.h"
#include "platform/core/Uuid.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/imaging/ImageFile.h"
#include "platform/imaging/QtImages.h"

namespace vistrel {
namespace {

namespace files = platform::files;
using platform::Error;

constexpr const char* kTooLarge = "Choose a PNG image up to 100 megapixels. A transparent PNG with a large central cut-out works best.";

// Both the side and the pixel bound matter: a picture 16384 pixels wide may be at most 6103 high,
// since a full 16384 x 16384 would be about 268 million pixels. add and image share these limits.
platform::imaging::ImageReadLimits frameLimits() {
    platform::imaging::ImageReadLimits limits;
    limits.maxBytes = 1ull << 30;
    limits.maxSide = 16384;
    limits.maxPixels = 100'000'000;
    return limits;
}

std::string pictureOf(const std::string& folder, const std::string& id) { return files::join(folder, id + ".png"); }

// Only the last dot ends the name: "oak.v2.png" gives "oak.v2". A leading dot counts as part of
// the name, so ".png" stays as it is instead of becoming empty.
std::string baseName(const std::string& path) {
    std::string last = files::lastComponent(path);
    const auto dot = last.rfind('.');
    return dot == std::string::npos || dot == 0 ? last : last.substr(0, dot);
}

}  // namespace

const std::string& userFramesChangedNotification() {
    static const std::string name = "VistrelUserFramesChanged";
    return name;
}

UserRetroFrames::UserRetroFrames(platform::System& system, std::optional<std::string> folder)
    : system_(system), folder_(folder ? *folder : files::join(system.paths().applicationSupport(), "Vistrel/UserFrames")) {
    // An index that cannot be read within 16 MiB, or is not a JSON array, leaves the library empty
    // without an error.
    auto text = files::readOwnedRegularFile(files::join(folder_, "frames.json"), 16u << 20);
    if (!text) return;
    auto json = platform::json::parse(*text);
    if (!json || !json->is_array()) return;
    // Entry by entry: an entry that does not decode is left out like one
    // with a bad id, so one damaged entry does not empty the library.
    for (const auto& entry : *json) {
        if (!entry.is_object()) continue;
        auto id = platform::json::getString(entry, "id");
        auto name = platform::json::getString(entry, "name");
        if (!id || !name) continue;
        // The id becomes part of a path, so text such as "../x" has to be dropped before pictureOf
        // uses it.
        if (!platform::Uuid::parse(*id)) continue;
        // An entry whose picture is gone is skipped in memory only; the index on disk keeps it
        // until the next save.
        if (!files::exists(pictureOf(folder_, *id))) continue;
        items_.push_back({*id, *name});
    }
}

void UserRetroFrames::postChanged() {
    system_.notificationCenter().post(userFramesChangedNotification(), std::string("UserRetroFrames"));
}

// Takes the list as an argument instead of reading items_, so add and remove can write a changed
// copy and keep the old list when writing fails.
platform::Status UserRetroFrames::save(const std::vector<Item>& items) {
    if (auto made = files::createFolders(folder_); !made) return made;
    platform::json::Json list = platform::json::Json::array();
    for (const Item& item : items) list.push_back({{"id", item.id}, {"name", item.name}});
    return files::atomicWrite(files::join(folder_, "frames.json"), platform::json::compact(list));
}

platform::Result<UserRetroFrames::Item> UserRetroFrames::add(const std::string& picturePath) {
    auto header = platform::imaging::readImageHeader(picturePath, frameLimits());
    // The format comes from the header, not from the file name, and an unreadable header gives the
    // same error as a wrong or oversized picture.
    if (!header || header->format != "png" || header->width <= 0 || header->height <= 0) return Error(kTooLarge, 1, "Vistrel.Frame");
    Item item{platform::Uuid::generate().toString(), baseName(picturePath)};
    if (auto made = files::createFolders(folder_); !made) return made.error();
    // A byte-for-byte copy of what the user chose, read within the bound.
    auto bytes = files::readOwnedRegularFile(picturePath, frameLimits().maxBytes);
    if (!bytes) return bytes.error();
    const std::string copy = pictureOf(folder_, item.id);
    if (auto written = files::atomicWrite(copy, *bytes); !written) return written.error();
    std::vector<Item> next = items_;
    next.push_back(item);
    // Without an index entry no later load would find the copy, so it is deleted again; items_ is
    // still unchanged at this point.
    if (auto saved = save(next); !saved) {
        (void)files::removeAll(copy);
        return saved.error();
    }
    items_ = std::move(next);
    postChanged();
    return item;
}

platform::Status UserRetroFrames::remove(const std::string& id) {
    if (std::none_of(items_.begin(), items_.end(), [&](const Item& i) { return i.id == id; })) return platform::Status::success();
    std::vector<Item> next;
    for (const Item& i : items_)
        if (i.id != id) next.push_back(i);
    // If the index cannot be written, the list, the cached image and the picture file all stay as
    // they were.
    if (auto saved = save(next); !saved) return saved;
    items_ = std::move(next);
    images_.erase(id);
    // Ids are checked as UUIDs before they name files.
    if (platform::Uuid::parse(id)) (void)files::removeAll(pictureOf(folder_, id));
    postChanged();
    return platform::Status::success();
}

std::optional<QImage> UserRetroFrames::image(const std::string& id) {
    if (std::none_of(items_.begin(), items_.end(), [&](const Item& i) { return i.id == id; })) return std::nullopt;
    if (auto it = images_.find(id); it != images_.end()) return it->second;
    auto limits = frameLimits();
    limits.maxDeliveredSide = 4096;
    auto buffer = platform::imaging::readImageFile(pictureOf(folder_, id), limits);
    // A failed read is not cached, so the next call tries the file again.
    if (!buffer) return std::nullopt;
    QImage lit = applyCabinetLight(platform::imaging::pictureFromPixelBuffer(**buffer));
    images_[id] = lit;
    return lit;
}

std::optional<std::string> droppedFramePNG(const std::optional<std::vector<std::string>>& filePaths) {
    if (!filePaths || filePaths->size() != 1) return std::nullopt;
    const std::string& path = filePaths->front();
    const std::string last = files::lastComponent(path);
    const auto dot = last.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    std::string extension = last.substr(dot + 1);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes of a non-ASCII name can be.
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    if (extension != "png") return std::nullopt;
    return path;
}

}  // namespace vistrel
