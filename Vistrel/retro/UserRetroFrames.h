#pragma once
// The user frame library: PNG frames the user added, kept in Application
// Support "Vistrel/UserFrames" with the index "frames.json". Main thread
// only; no locks. Adds and removes write the index before changing `items`
// and post VistrelUserFramesChanged with the library as object.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QImage>

#include "platform/core/Result.h"

namespace platform {
class System;
}

namespace vistrel {

// The notification posted after every successful add or remove.
const std::string& userFramesChangedNotification();

class UserRetroFrames {
public:
    struct Item {
        std::string id;    // an upper-case UUID; also the picture's file name
        std::string name;  // the chosen file's name without its extension
        bool operator==(const Item&) const = default;
    };

    // Loads the library of `folder` (none: the default folder under the
    // system's Application Support). The folder is not created. Changes are
    // posted on `system`, which outlives the library. The process has one,
    // made by the shell's production services.
    UserRetroFrames(platform::System& system, std::optional<std::string> folder = std::nullopt);

    const std::vector<Item>& items() const { return items_; }
    const std::string& folder() const { return folder_; }

    // Validates and copies the picture, saves the index with the new frame.
    // Errors: "Vistrel.Frame" code 1 for a picture that is not a PNG of at
    // most 16384 pixels a side and 100 megapixels; file errors otherwise.
    platform::Result<Item> add(const std::string& picturePath);
    // Nothing happens for an unknown id.
    platform::Status remove(const std::string& id);
    // The lit frame picture (at most 4096 pixels on its longer side), cached
    // by id; none when the id is unknown or the picture cannot be read.
    std::optional<QImage> image(const std::string& id);
    platform::Status save(const std::vector<Item>& items);

private:
    void postChanged();
    platform::System& system_;
    std::string folder_;
    std::vector<Item> items_;
    std::map<std::string, QImage> images_;
};

// The one PNG among dragged file paths: exactly one path whose extension,
// lower-cased, is "png"; none otherwise.
std::optional<std::string> droppedFramePNG(const std::optional<std::vector<std::string>>& filePaths);

}  // namespace vistrel
