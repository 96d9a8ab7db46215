/*
 * Paints a cell pattern into a bitmap and shows it in a click-through panel on one display. make()
 * is the way in, as the constructor is private: it moves the pattern's rectangle to the display's
 * position, configures the window and draws the picture into its layer. That drawing happens once,
 * so another pattern or scale needs a new window.
 */
#include "Vistrel/capture/CaptureSourceMarkerWindow.h"

#include <algorithm>
#include <cmath>

#include "platform/core/MainThread.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/windows/Layer.h"

namespace vistrel {

namespace ui = platform::ui;

std::shared_ptr<platform::gpu::PixelBuffer> CaptureSourceMarkerView::draw(double pixelsPerPoint) const {
    platform::assertMainThread();
    // 64 colours make an 8 by 8 grid; any other count is laid out as 4 by 4.
    const int n = pattern.colours.size() == 64 ? 8 : 4;
    const double scale = std::max(pixelsPerPoint, 1.0);
    const int width = std::max(1, int(std::lround(pattern.rect.width() * scale)));
    const int height = std::max(1, int(std::lround(pattern.rect.height() * scale)));
    auto picture = platform::gpu::PixelBuffer::make(width, height);
    // The side stays fractional to spread the rounding over the cells. With 50 points, 8 cells and
    // scale 1 it is 6.25, so pixel 6 is the last of cell 0 and pixel 7 the first of cell 1.
    const double side = pattern.rect.width() / n * scale;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = picture->baseAddress() + picture->bytesPerRow() * std::size_t(y);
        // The clamp puts rows beyond the grid, as in a rectangle taller than wide, into the last
        // cell row.
        const int cellRow = std::min(int(y / side), n - 1);
        for (int x = 0; x < width; ++x) {
            const int cellColumn = std::min(int(x / side), n - 1);
            const std::size_t cell = std::size_t(cellRow * n + cellColumn);
            // A cell the pattern has no colour for is painted black.
            const std::uint8_t bits = cell < pattern.colours.size() ? pattern.colours[cell] : 0;
            row[x * 4 + 0] = (bits & 4) ? 255 : 0;  // blue
            row[x * 4 + 1] = (bits & 2) ? 255 : 0;  // green
            row[x * 4 + 2] = (bits & 1) ? 255 : 0;  // red
            row[x * 4 + 3] = 255;
        }
    }
    return picture;
}

CaptureSourceMarkerWindow::CaptureSourceMarkerWindow(platform::Rect contentRect, const CaptureSourcePattern& pattern)
    : Window(contentRect, ui::style::nonactivatingPanel), view_(pattern) {}

std::unique_ptr<CaptureSourceMarkerWindow> CaptureSourceMarkerWindow::make(const CaptureSourcePattern& pattern,
                                                                           const platform::Rect& displayFrame, double backingScale) {
    // The pattern's rectangle is relative to the display: x 20 on a display that starts at 1920
    // becomes 1940.
    const platform::Rect content(pattern.rect.minX() + displayFrame.minX(), pattern.rect.minY() + displayFrame.minY(), pattern.rect.width(),
                                 pattern.rect.height());
    std::unique_ptr<CaptureSourceMarkerWindow> window(new CaptureSourceMarkerWindow(content, pattern));
    window->setHasShadow(false);
    window->setIgnoresMouseEvents(true);
    window->setHidesOnDeactivate(false);
    window->setCollectionBehavior(ui::collection::canJoinAllSpaces | ui::collection::stationary | ui::collection::ignoresCycle |
                                  ui::collection::fullScreenAuxiliary | ui::collection::canJoinAllApplications);
    window->setLevel(kWindowLevel);
    window->setSharingType(ui::SharingType::readOnly);
    window->setOpaque(true);
    auto layer = platform::Layer::make();
    layer->setAnchorPoint({0, 0});
    layer->setBounds(content.size);
    layer->setBackgroundColor(platform::LayerColour{0, 0, 0, 1});
    layer->setContents(window->view_.draw(backingScale));
    window->setContentLayer(layer);
    return window;
}

}  // namespace vistrel
