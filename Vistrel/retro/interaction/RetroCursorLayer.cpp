#include "Vistrel/retro/interaction/RetroCursorLayer.h"

#include <algorithm>
#include <cstring>

#include "Vistrel/retro/RetroCursorWindow.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "platform/core/Clock.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/windows/Layer.h"

namespace vistrel {

namespace ui = platform::ui;

namespace retrolayer {

// Swaps red and blue and keeps green and alpha: bytes 10, 20, 30, 255 become 30, 20, 10, 255. Rows
// are addressed through bytesPerRow(), which may be larger than four times the width.
std::shared_ptr<platform::gpu::PixelBuffer> cursorPicture(const platform::CursorImage& image) {
    auto picture = platform::gpu::PixelBuffer::make(std::max(1, image.width), std::max(1, image.height));
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* row = picture->baseAddress() + picture->bytesPerRow() * static_cast<std::size_t>(y);
        const std::uint8_t* from = &image.pixels[std::size_t(4) * y * image.width];
        for (int x = 0; x < image.width; ++x) {
            row[4 * x + 0] = from[4 * x + 2];
            row[4 * x + 1] = from[4 * x + 1];
            row[4 * x + 2] = from[4 * x + 0];
            row[4 * x + 3] = from[4 * x + 3];
        }
    }
    return picture;
}

// Starts at byte 3, the first alpha, and steps by 4. An image that cannot be converted counts as
// invisible, so restoreNativeCursor() falls back to the arrow.
bool hasVisiblePixels(const platform::CursorImage& image) {
    auto bitmap = RetroCursorBitmap::make(image);
    if (!bitmap) return false;
    for (std::size_t i = 3; i < bitmap->pixels.size(); i += 4)
        if (bitmap->pixels[i] != 0) return true;
    return false;
}

}  // namespace retrolayer

RetroCursorLayer::RetroCursorLayer(platform::System& system, platform::CursorServices* cursors)
    : system_(system), cursors_(cursors), platform_(cursors) {
    window_ = std::make_unique<ClickThroughCaptureWindow>(platform::Rect(0, 0, 1, 1), ui::style::nonactivatingPanel);
    window_->setTitle("Vistrel Retro Cursor");
    window_->setOpaque(false);
    window_->setHasShadow(false);
    window_->setIgnoresMouseEvents(true);
    window_->setHidesOnDeactivate(false);
    window_->setLevel(kWindowLevel);
    window_->setCollectionBehavior(ui::collection::canJoinAllSpaces | ui::collection::stationary |
                                   ui::collection::ignoresCycle | ui::collection::fullScreenAuxiliary |
                                   ui::collection::canJoinAllApplications);
    window_->setSharingType(ui::SharingType::readOnly);
    imageLayer_ = platform::Layer::make();
    imageLayer_->setAnchorPoint({0, 0});
    imageLayer_->setBounds({1, 1});
    window_->setContentLayer(imageLayer_);
    window_->setAlphaValue(kParkedAlpha);
    window_->orderFrontRegardless();
    retroCursorWindowNumber() = window_->windowNumber();
}

RetroCursorLayer::~RetroCursorLayer() {
    // Pays back the counted hides while the window still exists; without this the system cursor
    // would stay hidden after the layer is gone.
    emptyLayer();
    window_->orderOut();
    retroCursorWindowNumber() = std::nullopt;
}

platform::Uptime RetroCursorLayer::now() const { return overrides.clock ? overrides.clock() : system_.clock().uptimeReading(); }

bool RetroCursorLayer::cursorVisible() const {
    if (overrides.cursorVisible) return overrides.cursorVisible();
    return platform_.cursorIsVisible().value_or(false);
}

bool RetroCursorLayer::hide() {
    if (overrides.hideCursor) return overrides.hideCursor();
    if (!cursors_) return false;
    platform::DisplayID main = 0;
    if (auto* displays = system_.find<platform::DisplayServices>()) main = displays->mainDisplayID();
    return cursors_->hideCursor(main) == 0;
}

void RetroCursorLayer::show() {
    if (overrides.showCursor) return overrides.showCursor();
    if (!cursors_) return;
    platform::DisplayID main = 0;
    if (auto* displays = system_.find<platform::DisplayServices>()) main = displays->mainDisplayID();
    (void)cursors_->showCursor(main);
}

bool RetroCursorLayer::setBackground(bool on) {
    if (overrides.background) return overrides.background(on);
    return platform_.setCursorInBackground(on);
}

void RetroCursorLayer::showImage(const std::optional<platform::CursorImage>& image) {
    // Repeated calls with the same image, as when the pointer merely moves, skip building a new
    // pixel buffer.
    if (shown_ == image) return;
    shown_ = image;
    if (image) {
        imageLayer_->setBounds({double(image->width), double(image->height)});
        imageLayer_->setContents(retrolayer::cursorPicture(*image));
    } else {
        imageLayer_->setContents(nullptr);
    }
}

// For a 32 by 32 image with hot spot (4, 4) at point (100, 100) the frame starts at (96, 72); its
// top edge is 104, and 4 below that is 100.
void RetroCursorLayer::placeImage(const platform::CursorImage& image, platform::Point p) {
    // The image's y axis runs down, the screen's up: the hot spot lands on the point.
    const platform::Rect frame(p.x - image.hotSpot.x, p.y - (image.height - image.hotSpot.y), image.width, image.height);
    if (window_->frame() != frame) window_->setFrame(frame, true);
}

void RetroCursorLayer::emptyLayer() {
    handingOff_ = false;
    // The replacement fades out before the system cursor is shown, so the two are not seen
    // together.
    window_->setAlphaValue(kParkedAlpha);
    showImage(std::nullopt);
    for (; nativeHideCount_ > 0; --nativeHideCount_) show();
    active_ = false;
    setBackground(false);
}

void RetroCursorLayer::empty() {
    platform::assertMainThread(system_.mainRunLoop());
    emptyLayer();
}

bool RetroCursorLayer::present(const platform::CursorImage& cursor, platform::Point p, double alpha) {
    platform::assertMainThread(system_.mainRunLoop());
    const platform::Uptime t = now();
    if (t < retryAfter_) return false;
    if (!setBackground(true)) return false;
    handingOff_ = false;
    showImage(cursor);
    placeImage(cursor, p);
    if (!active_) {
        // Hides are not balanced by the system here, so a takeover starts the count at 1 and is
        // abandoned if the first hide fails.
        if ((!requireVisible || cursorVisible()) && hide()) {
            nativeHideCount_ = 1;
            lastHideAt_ = t;
            active_ = true;
        } else {
            setBackground(false);
            return false;
        }
    }
    if (!cursorVisible()) {
        if (!window_->isVisible()) window_->orderFrontRegardless();
        window_->setAlphaValue(alpha);
        return true;
    }
    // The system cursor still shows: keep the replacement invisible meanwhile.
    window_->setAlphaValue(kParkedAlpha);
    // Gives the last hide 0.04 s to take effect before another is tried.
    if (t - lastHideAt_ <= platform::Seconds(0.04)) return true;
    // Counts 1 and 2 still allow a further hide, so three are made at the most; after that the
    // layer gives up, pays them back and refuses present() for 0.25 s.
    if (nativeHideCount_ <= 2 && hide()) {
        ++nativeHideCount_;
        lastHideAt_ = t;
        return true;
    }
    emptyLayer();
    retryAfter_ = t + platform::Seconds(0.25);
    return false;
}

void RetroCursorLayer::restoreNativeCursor(const std::optional<platform::CursorImage>& current, platform::Point p, bool force) {
    platform::assertMainThread(system_.mainRunLoop());
    const platform::Uptime t = now();
    if (active_ || force) {
        emptyLayer();
        handingOff_ = true;
        handoffUntil_ = t + platform::Seconds(0.25);
    } else if (!handingOff_) {
        return;
    }
    if (cursorVisible()) {
        window_->setAlphaValue(kParkedAlpha);
        showImage(std::nullopt);
        if (handoffUntil_ <= t) handingOff_ = false;
        return;
    }
    // Until the system cursor shows, its own image stands in for it.
    std::optional<platform::CursorImage> standIn = current;
    if (!standIn || !retrolayer::hasVisiblePixels(*standIn))
        standIn = cursors_ ? cursors_->systemCursor("arrow") : std::nullopt;
    if (!standIn) return;
    showImage(standIn);
    placeImage(*standIn, p);
    window_->orderFrontRegardless();
    window_->setAlphaValue(1);
}

}  // namespace vistrel
