#pragma once
// The small black-and-white marker a source proof shows in a corner of the
// display. It is a window the captures must see (read-only sharing, one level
// below the overlays), never key or main, and keeps the frame it is given.
// Main thread only.
#include <memory>

#include "Vistrel/foundation/DisplayInventory.h"
#include "platform/ui/Window.h"

namespace platform::gpu {
class PixelBuffer;
}

namespace vistrel {

// Draws a pattern: every cell a square of rect.width / n points, opaque,
// red, green and blue on where the cell's bits say.
class CaptureSourceMarkerView {
public:
    explicit CaptureSourceMarkerView(CaptureSourcePattern pattern) : pattern(std::move(pattern)) {}
    // The marker at `pixelsPerPoint` (premultiplied BGRA, top row first).
    std::shared_ptr<platform::gpu::PixelBuffer> draw(double pixelsPerPoint) const;
    CaptureSourcePattern pattern;
};

class CaptureSourceMarkerWindow : public platform::ui::Window {
public:
    static constexpr int kWindowLevel = 999;
    // The marker of `pattern` on the display whose frame (screens' convention,
    // y up) is given; ordered out. The caller orders it front and closes it.
    static std::unique_ptr<CaptureSourceMarkerWindow> make(const CaptureSourcePattern& pattern, const platform::Rect& displayFrame,
                                                           double backingScale = 2);

    bool canBecomeKeyWindow() const override { return false; }
    bool canBecomeMainWindow() const override { return false; }
    platform::Rect constrainFrameRect(platform::Rect frame) const override { return frame; }
    const CaptureSourcePattern& pattern() const { return view_.pattern; }

private:
    CaptureSourceMarkerWindow(platform::Rect contentRect, const CaptureSourcePattern& pattern);
    CaptureSourceMarkerView view_;
};

}  // namespace vistrel
