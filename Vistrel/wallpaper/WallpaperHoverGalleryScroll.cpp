/*
 * Keeps a gallery without a visible scroller in step with its two overlays, the faded edges and
 * the navigation controls. Layout, wheel moves, navigation moves and clip view changes all lead to
 * updateEdgeMask, which recomputes the fade from the visible part of the document, restacks the
 * overlays and refreshes the controls. Wheel and navigation moves are reported through
 * onScrollInteraction before the view scrolls.
 */
#include "Vistrel/wallpaper/WallpaperHoverGalleryScroll.h"

#include <QLinearGradient>
#include <QPainter>
#include <algorithm>

#include "Vistrel/ui/AppTheme.h"

namespace vistrel {

namespace ui = platform::ui;

void WallpaperEdgeMask::drawRect(QPainter& painter, const QRectF&) {
    // Where the mask is clear, the surface colour stands in for what lies behind the gallery.
    const QColor surface = AppTheme::current().surfaceColour();
    QLinearGradient gradient(QPointF(0, 0), QPointF(0, bounds().height()));
    for (int i = 0; i < 4; ++i) {
        QColor c = surface;
        // The opacity is the mask's inverse, since this paints over the thumbnails: a mask alpha
        // of 1 paints nothing and 0 covers them fully.
        c.setAlphaF(float(1 - stops.alphas[i]));
        gradient.setColorAt(stops.locations[i], c);
    }
    painter.fillRect(bounds(), gradient);
}

WallpaperHoverGalleryScroll::WallpaperHoverGalleryScroll(const QRectF& frame) {
    setFrame(frame);
    verticalScroller().setHidden(true);
    edgeMask = new WallpaperEdgeMask();
    addSubview(edgeMask);
    navigation = new WallpaperScrollNavigation();
    navigation->scroll = this;
    addSubview(navigation);
    // The handler reaches both overlays, so it is connected only once they exist.
    contentView().onBoundsChanged = [this] { boundsChanged(); };
}

void WallpaperHoverGalleryScroll::boundsChanged() {
    updateEdgeMask();
    if (onClipBoundsChanged) onClipBoundsChanged();
}

void WallpaperHoverGalleryScroll::tile() {
    ScrollView::tile();
    verticalScroller().setHidden(true);
    // Leaves 12 points free at the top and bottom: a height of 300 gives a clip view of 276, and a
    // height under 24 gives 0 instead of a negative one.
    contentView().setFrame(QRectF(0, 12, bounds().width(), std::max(bounds().height() - 24.0, 0.0)));
    contentView().placeDocument();
}

void WallpaperHoverGalleryScroll::layout() {
    tile();
    navigation->setFrame(bounds());
    navigation->layout();
    navigation->raise();
    updateEdgeMask();
}

void WallpaperHoverGalleryScroll::scroll(double y) {
    if (onScrollInteraction) onScrollInteraction(WallpaperScrollInteraction::navigation);
    const View* document = documentView();
    const double total = document ? document->frame().height() : 0;
    // A document of 900 in a clip view of 276 limits y to 624. A document shorter than the clip
    // view has the limit 0 and stays at the top.
    const double top = std::clamp(y, 0.0, std::max(total - contentView().frame().height(), 0.0));
    scrollToPoint(QPointF(0, top));
    reflectScrolledClipView();
    verticalScroller().setHidden(true);
    updateEdgeMask();
}

void WallpaperHoverGalleryScroll::updateEdgeMask() {
    const View* document = documentView();
    if (!document) return;
    const QRectF visible(contentView().boundsOrigin(), contentView().frame().size());
    const QRectF content(0, 0, document->frame().width(), document->frame().height());
    edgeMask->stops = edgeMaskStops(visible, content);
    edgeMask->setFrame(contentView().frame());
    edgeMask->raise();
    // Raised after the mask, so the fade does not cover the controls.
    navigation->raise();
    edgeMask->setNeedsDisplay();
    navigation->refresh();
}

void WallpaperHoverGalleryScroll::scrollWheel(const ui::Event& event) {
    if (onScrollInteraction) onScrollInteraction(WallpaperScrollInteraction::wheel);
    ScrollView::scrollWheel(event);
    verticalScroller().setHidden(true);
    updateEdgeMask();
}

void WallpaperHoverGalleryScroll::updateTrackingAreas() {
    using namespace ui::tracking;
    // Taken away by name first, so repeated calls do not pile up areas.
    removeTrackingAreas("wallpaper-gallery");
    addTrackingArea({bounds(), mouseEnteredAndExited | inVisibleRect, {{"wallpaper-gallery", true}}});
}

void WallpaperHoverGalleryScroll::mouseExited(const ui::Event&) {
    // A handler replaces the default entirely; the side controls are hidden here only when none is
    // set.
    if (onHoverExit) return onHoverExit();
    navigation->revealSideScrollers(false, QPointF(-1, -1));
}

}  // namespace vistrel
