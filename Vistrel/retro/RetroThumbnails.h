#pragma once
// The filter thumbnails of the retro panel, loaded once per run off the main
// thread (queue "glowmere.retro.examples") and handed to every view that
// asked meanwhile, in the order they asked; and the tint wheel's picture.
// Requests, the cache and the waiting list belong to the main thread.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>

#include "Vistrel/colour/RetroSettings.h"

namespace platform {
class System;
class DispatchQueue;
}  // namespace platform

namespace vistrel {

using RetroThumbnailMap = std::map<RetroFilter, QImage>;

class RetroThumbnails {
public:
    // `folder`: the RetroFrames folder (none: retroFramesFolder()).
    explicit RetroThumbnails(platform::System& system, std::optional<std::string> folder = std::nullopt);

    // Main thread. Answered at once from the cache once it is filled;
    // otherwise queued, and the first waiting request starts the one load.
    void request(std::function<void(const RetroThumbnailMap&)> callback);
    // The loader: 704 x 440 pictures, aspect-filled and centred; a picture
    // that cannot be read is logged and left out. Any thread.
    static RetroThumbnailMap load(const std::optional<std::string>& folder);
    const std::optional<RetroThumbnailMap>& cache() const { return cache_; }

private:
    void deliver(RetroThumbnailMap thumbnails);

    platform::System& system() const;
    platform::System* system_;  // none: System::current()
    std::optional<std::string> folder_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::optional<RetroThumbnailMap> cache_;
    std::vector<std::function<void(const RetroThumbnailMap&)>> pending_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

// The tint wheel: 256 x 256, neutral inside a tenth of the radius, fully
// saturated at the rim, transparent outside the disc. Made once.
const QImage& retroTintWheelImage();

}  // namespace vistrel
