#include "Vistrel/retro/ArcadeGridTracker.h"

#include "platform/gpu/PixelBuffer.h"

namespace vistrel {

void ArcadeGridTracker::resetStateLocked() {
    state_ = ArcadeGridLock{};
    ++generation_;
    nextSample_ = 0;
}

std::optional<ArcadeSourceGrid> ArcadeGridTracker::observe(const platform::gpu::PixelBuffer& pixelBuffer, RetroFilter filter,
                                                           bool active, const std::optional<std::string>& /*space*/,
                                                           std::optional<bool> portrait, double /*now*/) {
    std::lock_guard<std::mutex> guard(lock_);
    const int width = pixelBuffer.width(), height = pixelBuffer.height();
    // No fullscreen-Space memory in this build: every frame counts as the desktop's.
    const std::string key =
        active ? std::string(toString(filter)) + ":" + std::to_string(width) + "x" + std::to_string(height) + ":desktop" : "off";
    if (key != key_) {
        key_ = key;
        resetStateLocked();
        portraitQualified_ = false;
        nonPortraitSamples_ = 0;
        samples_ = 0;
        sourceSize_ = {double(width), double(height)};
    }
    if (filter == RetroFilter::arcadePortrait && portrait) {
        if (*portrait) {
            portraitQualified_ = true;
            nonPortraitSamples_ = 0;
        } else if (++nonPortraitSamples_ == 3) {
            portraitQualified_ = false;
            resetStateLocked();
        }
    }
    return state_.current;
}

ArcadeGridTracker::Report ArcadeGridTracker::report() const {
    std::lock_guard<std::mutex> guard(lock_);
    Report r;
    r.samples = samples_;
    r.portraitQualified = portraitQualified_;
    r.locked = state_.current.has_value();
    if (state_.current) {
        r.horizontalPitch = state_.current->horizontalPitch * sourceSize_.width;
        r.horizontalBoundary = state_.current->horizontalBoundary * sourceSize_.width;
        r.pitch = state_.current->pitch * sourceSize_.height;
        r.boundary = state_.current->boundary * sourceSize_.height;
    }
    return r;
}

std::string ArcadeGridTracker::key() const {
    std::lock_guard<std::mutex> guard(lock_);
    return key_;
}

}  // namespace vistrel
