/*
 * Shows a tiny, nearly invisible window on a display for a moment, in steps queued on the main run
 * loop. A flash finds or makes the display's surface, moves it to the corner and orders it front,
 * then leaves two paints and the ordering out to later passes. Those steps hold a weak token of
 * the flash object and look the surface up by display, so they do nothing once the object is gone.
 */
#include "Vistrel/controls/MirrorRefreshFlash.h"

#include <QPainter>

#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"

namespace vistrel {

namespace refresh_flash_detail {

// The refresh window's whole picture: one colour.
class FillView final : public platform::ui::View {
public:
    QColor colour = Qt::transparent;
    View* hitTest(QPointF) override { return nullptr; }
    void drawRect(QPainter& painter, const QRectF&) override { painter.fillRect(bounds(), colour); }
};

// On all Spaces, stationary, outside the window cycle, beside full-screen windows (337).
constexpr std::uint32_t kRefreshCollection =
    platform::ui::collection::canJoinAllSpaces | platform::ui::collection::stationary |
    platform::ui::collection::ignoresCycle | platform::ui::collection::fullScreenAuxiliary;

}  // namespace refresh_flash_detail

MirrorRefreshSurface::MirrorRefreshSurface()
    : window_(std::make_unique<ClickThroughCaptureWindow>(platform::Rect(0, 0, 2, 2), platform::ui::style::borderless)) {
    window_->setOpaque(false);
    window_->setHasShadow(false);
    window_->setIgnoresMouseEvents(true);
    window_->setLevel(999);
    window_->setCollectionBehavior(refresh_flash_detail::kRefreshCollection);
    window_->setSharingType(platform::ui::SharingType::none);
    window_->setContentView(new refresh_flash_detail::FillView());
}

MirrorRefreshSurface::~MirrorRefreshSurface() { window_->orderOut(); }

// This only stores the colour and marks the view for redrawing; displayNow brings it to the
// screen.
void MirrorRefreshSurface::setBackgroundBlack(double alpha) {
    alpha_ = alpha;
    if (auto* fill = dynamic_cast<refresh_flash_detail::FillView*>(window_->contentView())) {
        fill->colour = QColor::fromRgbF(0, 0, 0, static_cast<float>(alpha));
        fill->setNeedsDisplay();
    }
}

// The view has to draw before the window hands its picture to the window server, or the old colour
// would be sent.
void MirrorRefreshSurface::displayNow() {
    if (auto* content = window_->contentView()) content->display();
    window_->updateWindowServerPicture();
}

MirrorRefreshFlash::MirrorRefreshFlash(platform::System& system) : system_(system) {}

void MirrorRefreshFlash::flashMirrorRefreshWindows(std::uint32_t displayID) {
    platform::assertMainThread(system_.mainRunLoop());
    auto* services = system_.find<platform::DisplayServices>();
    if (!services) return;
    // Global bounds (y down from the main display's top) to the screens' convention.
    const platform::Rect bounds = services->bounds(displayID);
    const double mainHeight = services->bounds(services->mainDisplayID()).height();
    // Flips the y axis about the main display's height: with a main display 900 high, one below it
    // spanning 900 to 1980 gets its bottom edge at 900 - 1980 = -1080.
    const platform::Rect screen(bounds.minX(), mainHeight - bounds.maxY(), bounds.width(), bounds.height());
    // Leaving before the table is touched means a display this small gets no entry.
    if (screen.width() < 2 || screen.height() < 2) return;
    // A first use puts an empty pointer into the table, filled at once, so the later steps can
    // dereference the entry without a test.
    auto& slot = windows[displayID];
    if (!slot) slot = std::make_unique<MirrorRefreshSurface>();
    MirrorRefreshSurface* surface = slot.get();
    const platform::Rect corner(screen.minX(), screen.minY(), 2, 2);
    if (!(surface->window().frame() == corner)) surface->window().setFrame(corner, false);
    surface->window().orderFrontRegardless();
    // The token expires with this object, so each step must test it before using this or windows.
    std::weak_ptr<int> alive = alive_;
    auto& loop = system_.mainRunLoop();
    // Looked up again at each step: the table only grows, so the surface stays.
    // Both later steps are timed from the first paint, so the window shows for a tenth of a second.
    loop.post([this, alive, displayID, &loop] {
        if (alive.expired()) return;
        paintRefreshWindow(*windows[displayID], 0.011);
        loop.scheduleOnce(platform::Seconds(1.0 / 30), [this, alive, displayID] {
            if (!alive.expired()) paintRefreshWindow(*windows[displayID], 0.012);
        });
        loop.scheduleOnce(platform::Seconds(0.1), [this, alive, displayID] {
            if (!alive.expired()) windows[displayID]->window().orderOut();
        });
    });
}

bool statusItemImageHandler(QPainter& painter, const QRectF& rect) {
    drawProductMark(painter, QColor(Qt::black), rect);
    return true;
}

}  // namespace vistrel
