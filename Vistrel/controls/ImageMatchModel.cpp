/*
 * Keeps an ordered list of picture slots, stores it as JSON and decodes the pictures on demand.
 * User edits go through commit, which takes a snapshot for undo, replaces the list, corrects the
 * page, saves and posts; undo and redo move whole lists between the two stacks and then do the
 * same follow-up. Deleting a user's picture goes round commit, since its file is gone and no
 * snapshot may bring it back. An empty slot is a gap that holds its position on the page and in
 * the stored list.
 */
#include "Vistrel/controls/ImageMatchModel.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <QBuffer>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/ui/AppTheme.h"
#include "platform/core/Bundle.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/core/MainThread.h"
#include "platform/core/Notifications.h"
#include "platform/core/System.h"
#include "platform/core/Uuid.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/imaging/ImageFile.h"
#include "platform/imaging/QtImages.h"

namespace vistrel {

namespace image_match_detail {

// The main bundle's resources; a build that is not an installed identity
// falls back on the build's own bundle, where the pictures are drawn.
std::string defaultResources() {
    const std::string bundled = platform::Bundle::main().resourcesPath();
    // An installed identity stays with its own bundle even if the ImageMatch folder is not there.
    if (platform::files::isDirectory(bundled + "/ImageMatch") || isOwnBundleIdentifier(mainBundleIdentifier()))
        return bundled;
    if (*VISTREL_MATCH_IMAGES_BUILD_RESOURCES) return VISTREL_MATCH_IMAGES_BUILD_RESOURCES;
    return bundled;
}

constexpr const char* kListName = "images.json";
constexpr std::uint64_t kListMaxBytes = 1 << 20;

// Rounds up to whole pages: 8 stays 8, 9 becomes 12, 0 stays 0.
std::size_t nextMultipleOfFour(std::size_t n) { return (n + 3) / 4 * 4; }

platform::Error unreadablePicture() { return platform::Error("Choose a readable image file.", 1, kImageMatchErrorDomain); }

// The picture of a file as the model keeps it: at most 4096 pixels on its
// longer side, its orientation applied (the one image reader does both).
QImage readPicture(const std::string& path) {
    platform::imaging::ImageReadLimits limits;
    limits.maxDeliveredSide = ImageMatchModel::kMaxPictureSide;
    auto buffer = platform::imaging::readImageFile(path, limits);
    // A failed read and a successful one that holds no buffer both end as a null image, which
    // callers test with isNull.
    if (!buffer || !*buffer) return {};
    return platform::imaging::pictureFromPixelBuffer(**buffer);
}

}  // namespace image_match_detail

void to_json(platform::json::Json& j, const MatchSlot& slot) {
    j = platform::json::Json{{"file", slot.file}, {"imported", slot.imported}};
}

// A missing key or a wrong type throws here, so loadImageMatchSlots checks both before it converts
// an element.
void from_json(const platform::json::Json& j, MatchSlot& slot) {
    slot.file = j.at("file").get<std::string>();
    slot.imported = j.at("imported").get<bool>();
}

const std::vector<std::string>& defaultMatchImages() {
    static const std::vector<std::string> names = {"light-ui", "portrait", "whites",  "textiles",
                                                   "foliage",  "dark",     "neutral", "fruit"};
    return names;
}

MatchSlots defaultMatchSlots() {
    MatchSlots list;
    for (const std::string& name : defaultMatchImages()) list.push_back(MatchSlot{name, false});
    return list;
}

// The name can come from the stored list and ends up in paths that are opened and deleted, so
// nothing but a bare UUID with its suffix passes. The size test comes first because the
// subtraction after it would wrap round for a shorter name.
bool isImportedPictureName(const std::string& name) {
    constexpr std::string_view suffix = ".png";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    if (platform::files::lastComponent(name) != name || name.find('/') != std::string::npos) return false;
    const std::string stem = name.substr(0, name.size() - suffix.size());
    // The canonical 36-character form only (no braces, no other spellings).
    return stem.size() == 36 && platform::Uuid::parse(stem).has_value();
}

ImageMatchModel::ImageMatchModel(platform::System& system, std::optional<std::string> folder,
                                 std::optional<std::string> resources)
    : system_(system) {
    // The number gives each model in the process its own object text, so one model's posts can be
    // told from another's.
    static std::atomic<int> counter{0};
    object_ = "image-match-" + std::to_string(++counter);
    folder_ = folder ? *folder : platform::files::join(system.paths().applicationSupport(), "Vistrel/ImageMatch");
    resources_ = resources ? *resources : image_match_detail::defaultResources();
    // Loading reads from folder_, so it must come after the folder is set.
    loadImageMatchSlots();
}

void ImageMatchModel::post() { system_.notificationCenter().post(kImageMatchChangedNotification, object_); }

int ImageMatchModel::lastPage() const {
    platform::assertMainThread();
    // 8 slots give (8 + 3) / 4 - 1 = page 1 and 9 give page 2; an empty list would give -1 and is
    // held at 0.
    return std::max(0, static_cast<int>((matchSlots.size() + 3) / 4) - 1);
}

void ImageMatchModel::setPageClamped(int page, bool postChange) {
    const int before = page_;
    page_ = std::clamp(page, 0, lastPage());
    if (page_ == before || !postChange) return;
    // The enlarged slot is cleared once the page has moved. setExpanded posts by itself if there
    // was one, so a page change can post twice.
    setExpanded(std::nullopt);
    post();
}

void ImageMatchModel::setPage(int page) {
    platform::assertMainThread();
    setPageClamped(page, true);
}

void ImageMatchModel::setExpanded(std::optional<int> index) {
    platform::assertMainThread();
    if (index == expanded_) return;
    expanded_ = index;
    post();
}

void ImageMatchModel::loadImageMatchSlots() {
    platform::assertMainThread();
    // The supplied slots go in first, so each early return below leaves a complete list.
    matchSlots = defaultMatchSlots();
    auto bytes = platform::files::readOwnedRegularFile(platform::files::join(folder_, image_match_detail::kListName),
                                                       image_match_detail::kListMaxBytes);
    if (!bytes) return;
    // Exceptions are switched off; text that does not parse gives a value that is not an array and
    // fails the next test.
    const auto json = platform::json::Json::parse(*bytes, nullptr, false);
    if (!json.is_array() || json.size() < 8 || json.size() % 4 != 0) return;
    // Elements are gathered in a list of their own, so one bad element rejects the whole stored
    // list and never leaves half of it.
    MatchSlots read;
    for (const auto& element : json) {
        if (element.is_null()) {
            read.emplace_back();
            continue;
        }
        if (!element.is_object() || !element.contains("file") || !element["file"].is_string() ||
            !element.contains("imported") || !element["imported"].is_boolean())
            return;
        read.emplace_back(element.get<MatchSlot>());
    }
    matchSlots = std::move(read);
}

void ImageMatchModel::save() {
    platform::assertMainThread();
    auto fail = [](const std::string& reason) {
        appLog("Side by side match could not save its image layout: " + reason);
    };
    if (auto made = platform::files::createFolders(folder_); !made) return fail(made.error().message);
    platform::json::Json list = platform::json::Json::array();
    // A gap is written as null, which keeps the positions of the slots after it and is read back
    // as a gap.
    for (const auto& slot : matchSlots) list.push_back(slot ? platform::json::Json(*slot) : platform::json::Json());
    if (auto written = platform::files::atomicWrite(platform::files::join(folder_, image_match_detail::kListName), list.dump());
        !written)
        fail(written.error().message);
}

void ImageMatchModel::commit(const MatchSlots& next) {
    platform::assertMainThread();
    if (next == matchSlots) return;
    // At 100 snapshots the oldest is dropped. Undo and redo only move a snapshot across, so the
    // two stacks together stay within the limit and neither needs this test.
    if (undoStack.size() >= kUndoLimit) undoStack.erase(undoStack.begin());
    undoStack.push_back(matchSlots);
    redoStack.clear();
    matchSlots = next;
    // The page is corrected after the list is replaced, because lastPage counts the new slots:
    // going from 12 slots to 8 while on page 2 leads to page 1.
    setPage(std::min(page_, lastPage()));
    save();
    post();
}

// The current list goes onto the redo stack before it is overwritten. commit must not be used
// here, as it would clear that stack and record the undo as a new edit. The enlarged slot is
// cleared because its index belonged to the list being left.
void ImageMatchModel::undo() {
    platform::assertMainThread();
    if (undoStack.empty()) return;
    redoStack.push_back(matchSlots);
    matchSlots = std::move(undoStack.back());
    undoStack.pop_back();
    setExpanded(std::nullopt);
    setPage(std::min(page_, lastPage()));
    save();
    post();
}

void ImageMatchModel::redo() {
    platform::assertMainThread();
    if (redoStack.empty()) return;
    undoStack.push_back(matchSlots);
    matchSlots = std::move(redoStack.back());
    redoStack.pop_back();
    setExpanded(std::nullopt);
    setPage(std::min(page_, lastPage()));
    save();
    post();
}

void ImageMatchModel::restoreDefaults() {
    platform::assertMainThread();
    MatchSlots next = defaultMatchSlots();
    // The user's pictures keep their order, while gaps are dropped. With 3 of them the list has 11
    // slots and is padded with one gap to 12.
    for (const auto& slot : matchSlots)
        if (slot && slot->imported) next.push_back(slot);
    next.resize(image_match_detail::nextMultipleOfFour(next.size()));
    setExpanded(std::nullopt);
    commit(next);
    // commit returns early when the list is already the default one, so the page is reset
    // separately.
    setPage(0);
}

// The picture is decoded, encoded and written before the slots change, so a failure on the way
// leaves the list and history as they were. Undoing an import leaves the file in the folder, which
// lets redo show it again.
platform::Status ImageMatchModel::importImage(const std::string& path, int index) {
    platform::assertMainThread();
    if (index < 0 || index >= static_cast<int>(matchSlots.size())) return image_match_detail::unreadablePicture();
    const QImage picture = image_match_detail::readPicture(path);
    if (picture.isNull()) return image_match_detail::unreadablePicture();
    if (auto made = platform::files::createFolders(folder_); !made) return made.error();
    // The name must have the form isImportedPictureName accepts, or picturePath and
    // deleteImportedImage would refuse it.
    const std::string name = platform::Uuid::generate().toString() + ".png";
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!picture.save(&buffer, "PNG")) return platform::Error("The file couldn’t be saved.", 512, "files");
    if (auto written = platform::files::createPrivateFile(platform::files::join(folder_, name), png.toStdString());
        !written)
        return platform::Error("The file couldn’t be saved.", 512, "files");
    MatchSlots next = matchSlots;
    // Inserting at an empty slot pushes that gap one place on, where the loop removes it, so the
    // picture fills the gap. With 8 full slots nothing absorbs the shift, and the 9 slots are
    // padded to 12.
    next.insert(next.begin() + index, MatchSlot{name, true});
    // The first gap after the new picture absorbs the shift.
    for (std::size_t i = static_cast<std::size_t>(index) + 1; i < next.size(); ++i)
        if (!next[i]) {
            next.erase(next.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    next.resize(image_match_detail::nextMultipleOfFour(next.size()));
    commit(next);
    return platform::Status::success();
}

platform::Status ImageMatchModel::deleteImportedImage(int index) {
    platform::assertMainThread();
    if (index < 0 || index >= static_cast<int>(matchSlots.size()) || !matchSlots[index] || !matchSlots[index]->imported)
        return platform::Status::success();
    // This has to be a copy: scrub resets the very slot that holds the name while still comparing
    // against it.
    const std::string name = matchSlots[index]->file;
    if (!isImportedPictureName(name)) return platform::Error("The file name is invalid.", 514, "files");
    const std::string path = platform::files::join(folder_, name);
    // A file that is already gone is no error, and the slots are still cleared. A failed removal
    // returns before a list is touched.
    if (platform::files::exists(path))
        if (auto removed = platform::files::removeAll(path); !removed) return removed.error();
    auto scrub = [&name](MatchSlots& list) {
        for (auto& slot : list)
            if (slot && slot->file == name) slot.reset();
    };
    // Slots become gaps and are not erased, so other pictures keep their places and every list its
    // multiple of four. Clearing the snapshots too keeps undo and redo from bringing back a slot
    // without a file.
    scrub(matchSlots);
    for (auto& snapshot : undoStack) scrub(snapshot);
    for (auto& snapshot : redoStack) scrub(snapshot);
    cache.erase(name);
    if (expanded_ == index) setExpanded(std::nullopt);
    save();
    post();
    return platform::Status::success();
}

std::optional<std::string> ImageMatchModel::picturePath(const MatchSlot& slot, const std::string& resolvedName) const {
    if (slot.imported) {
        if (!isImportedPictureName(slot.file)) return std::nullopt;
        return platform::files::join(folder_, slot.file);
    }
    const auto& names = defaultMatchImages();
    // The test uses the slot's own name, because the resolved name may be "dark-ui", which is not
    // in the list.
    if (std::find(names.begin(), names.end(), slot.file) == names.end()) return std::nullopt;
    if (resources_.empty()) return std::nullopt;
    return platform::files::join(resources_, "ImageMatch/" + resolvedName + ".png");
}

QImage ImageMatchModel::image(int index) {
    platform::assertMainThread();
    if (index < 0 || index >= static_cast<int>(matchSlots.size()) || !matchSlots[index]) return {};
    const MatchSlot& slot = *matchSlots[index];
    // The resolved name is also the cache key, so the light and dark variants are kept side by
    // side and a change of appearance needs no clearing.
    const std::string resolved = !slot.imported && slot.file == "light-ui" && systemAppearanceIsDark() ? "dark-ui" : slot.file;
    if (auto hit = cache.find(resolved); hit != cache.end()) return hit->second;
    const auto path = picturePath(slot, resolved);
    if (!path) return {};
    QImage picture = image_match_detail::readPicture(*path);
    // A failed read is not cached, so the next call tries the file again.
    if (picture.isNull()) return {};
    cache[resolved] = picture;
    return picture;
}

}  // namespace vistrel
