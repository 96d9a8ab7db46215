#pragma once
// Helpers every hand-drawn view shares: whether the pointer may reach a view
// (no input-blocking overlay above it, its window key and topmost under the
// pointer), the table letting an auxiliary window stand for another, view
// tree walks, rectangle helpers, the screen of a display, the program's own
// overlay windows, hue/saturation/brightness colours and the product mark.
// Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include <QColor>
#include <QPainterPath>
#include <QRectF>

#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/display/DisplayTypes.h"
#include "platform/display/Screens.h"
#include "platform/ui/View.h"

class QPainter;

namespace platform::ui {
class Window;
}

namespace vistrel {

// The view class of full-window overlays that swallow input: hit testing
// finds its subviews or itself, and mouse, scroll and gesture events that
// reach it do nothing.
class InputBlockingOverlayView : public platform::ui::View {
public:
    using View::View;
    View* hitTest(QPointF point) override;
    void mouseDown(const platform::ui::Event&) override {}
    void mouseDragged(const platform::ui::Event&) override {}
    void mouseUp(const platform::ui::Event&) override {}
    void rightMouseDown(const platform::ui::Event&) override {}
    void rightMouseDragged(const platform::ui::Event&) override {}
    void rightMouseUp(const platform::ui::Event&) override {}
    void otherMouseDown(const platform::ui::Event&) override {}
    void otherMouseDragged(const platform::ui::Event&) override {}
    void otherMouseUp(const platform::ui::Event&) override {}
    void scrollWheel(const platform::ui::Event&) override {}
    void gesture(const platform::ui::Event&) override {}
};

bool isReachableThroughOverlay(const platform::ui::View* view);
bool hasVisibleBlockingOverlay(const platform::ui::Window* window);
// The window (or the window it stands for) is key and topmost at the point.
bool isPointerOverOwnWindow(const platform::ui::Window* window, platform::Point screenPoint);

// An auxiliary window entered with the window it belongs to; entries vanish
// with either window.
void setWindowOwner(const platform::ui::Window* auxiliary, const platform::ui::Window* owner);
platform::ui::Window* windowOwner(const platform::ui::Window* auxiliary);

void invalidateCursorRectsRecursively(platform::ui::View* view);
platform::ui::View* viewOwningTrackingArea(const platform::ui::TrackingArea* area, platform::ui::View* root);

bool rectsNearlyEqual(const platform::Rect& a, const platform::Rect& b);
std::optional<platform::Size> confirmedSize(platform::Size observed, platform::Size expected, platform::Size alternative);
platform::Rect clampRect(platform::Rect rect, const platform::Rect& bounds);
QRectF curvePlotRect(const QRectF& rect);
std::optional<platform::ScreenInfo> screen(const DisplayInfo& display);

// Sources of the program's own overlay windows (notices, rulers, arrows);
// the libraries that own them register one each.
void registerExcludedWindowSource(std::function<std::set<std::uint32_t>()> source);
std::set<std::uint32_t> excludedWindowNumbers(const std::set<std::uint32_t>& adding);

// Opaque sRGB colour; any real hue wraps; a non-finite component reads as 0.
QColor hsbColour(double hue, double saturation, double brightness);

// The product mark in its 116-unit design square.
QPainterPath productMarkPath();
// The mark's outline: the path stroked 6.5 wide, round caps and joins.
QPainterPath productMarkOutline();
// Fills the outline fitted into `rect` with `fill`, or the fixed violet gradient.
void drawProductMark(QPainter& painter, const std::optional<QColor>& fill, const QRectF& rect);

}  // namespace vistrel
