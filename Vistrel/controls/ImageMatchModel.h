#pragma once
// The pictures of side-by-side colour match: the ordered slots (pages of
// four), the enlarged slot, the undo and redo history, a cache of decoded
// pictures and the stored list "images.json" in the model's folder. Every
// change posts kImageMatchChangedNotification with the model's object text,
// on which every board redraws. Main thread only.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>

#include "platform/core/JsonFwd.h"
#include "platform/core/Result.h"

namespace platform {
class System;
}

namespace vistrel {

inline constexpr const char* kImageMatchChangedNotification = "VistrelImageMatchChanged";
// The pasteboard type of a dragged slot; its value is the slot index in decimal.
inline constexpr const char* kImageSlotPasteboardType = "com.local.vistrel.image-slot";
inline constexpr const char* kImageMatchErrorDomain = "ImageMatch";

// A supplied picture (`file` one of defaultMatchImages(), `imported` false)
// or the user's copy (`file` an upper-case UUID + ".png" in the folder).
struct MatchSlot {
    std::string file;
    bool imported = false;
    bool operator==(const MatchSlot&) const = default;
};
void to_json(platform::json::Json& j, const MatchSlot& slot);
void from_json(const platform::json::Json& j, MatchSlot& slot);

using MatchSlots = std::vector<std::optional<MatchSlot>>;

// "light-ui", "portrait", "whites", "textiles", "foliage", "dark", "neutral", "fruit".
const std::vector<std::string>& defaultMatchImages();
// The eight supplied slots in that order.
MatchSlots defaultMatchSlots();

class ImageMatchModel {
public:
    static constexpr std::size_t kUndoLimit = 100;
    static constexpr int kMaxPictureSide = 4096;

    // Loads the slots from `folder` (none: "Vistrel/ImageMatch" in the
    // user's Application Support folder); supplied pictures come from
    // "ImageMatch" in `resources` (none: the main bundle's resources).
    explicit ImageMatchModel(platform::System& system, std::optional<std::string> folder = std::nullopt,
                             std::optional<std::string> resources = std::nullopt);
    ImageMatchModel(const ImageMatchModel&) = delete;
    ImageMatchModel& operator=(const ImageMatchModel&) = delete;

    // The object text of the change notification.
    const std::string& notificationObject() const { return object_; }
    const std::string& folder() const { return folder_; }

    // The slots in board order (Qt takes the plain word for its own use).
    MatchSlots matchSlots;
    std::vector<MatchSlots> undoStack;
    std::vector<MatchSlots> redoStack;
    std::map<std::string, QImage> cache;

    int page() const { return page_; }
    // Clamped to the pages; a change clears the enlarged slot and posts.
    void setPage(int page);
    int lastPage() const;
    std::optional<int> expanded() const { return expanded_; }
    // Posts when the value changes.
    void setExpanded(std::optional<int> index);

    // Reads "images.json"; a missing, unreadable or ill-shaped list (fewer
    // than 8 entries or not a multiple of 4) gives the supplied slots.
    void loadImageMatchSlots();
    // Writes the slots; a failure is logged and the memory kept.
    void save();
    // Replaces the slots as a user edit (with history); an equal list does nothing.
    void commit(const MatchSlots& next);
    void undo();
    void redo();
    // The supplied pictures, then the user's, padded to a multiple of four; page 0.
    void restoreDefaults();
    // Copies the picture at `path` into the folder and inserts it at `index`,
    // filling the first gap after it.
    platform::Status importImage(const std::string& path, int index);
    // Deletes the user's copy at `index` for good (also from the history).
    platform::Status deleteImportedImage(int index);
    // The slot's picture, or a null image. Only a supplied name or a user's
    // copy named as the model names them is opened; any other name shows empty.
    QImage image(int index);

private:
    void post();
    void setPageClamped(int page, bool postChange);
    std::optional<std::string> picturePath(const MatchSlot& slot, const std::string& resolvedName) const;

    platform::System& system_;
    std::string folder_;
    std::string resources_;
    std::string object_;
    int page_ = 0;
    std::optional<int> expanded_;
};

// A name the model gives a user's copy: an upper- or lower-case UUID + ".png", no folder parts.
bool isImportedPictureName(const std::string& name);

}  // namespace vistrel
