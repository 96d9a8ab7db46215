#pragma once
// The wallpaper gallery's scroll view and its document: thumbnails in a
// grid (laid out by the section), the navigation controls above the clip
// view, and faded top and bottom edges where more thumbnails lie beyond.
// Made only in code; main thread only.
#include <functional>

#include "Vistrel/wallpaper/WallpaperChoicesView.h"
#include "Vistrel/wallpaper/WallpaperScrollNavigation.h"
#include "platform/ui/ScrollView.h"

namespace vistrel {

// The gallery's document view: it holds the thumbnails and the add tile and draws nothing.
class WallpaperGallery : public platform::ui::View {
public:
    using View::View;
};

// The faded edges: the clip view's visible part, covered by the section's
// surface colour where the mask is clear (the section's background is opaque).
class WallpaperEdgeMask : public platform::ui::View {
public:
    using View::View;
    WallpaperEdgeMaskStops stops;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
    View* hitTest(QPointF) override { return nullptr; }
};

class WallpaperHoverGalleryScroll : public platform::ui::ScrollView {
public:
    explicit WallpaperHoverGalleryScroll(const QRectF& frame = {});

    std::function<void()> onHoverExit;
    std::function<void()> onNavigationEnd;
    std::function<void(WallpaperScrollInteraction)> onScrollInteraction;
    // The clip view's bounds changed (after the edge mask followed): the
    // section's observer of the gallery's scroll position.
    std::function<void()> onClipBoundsChanged;
    double rowStride = 100;
    WallpaperScrollNavigation* navigation = nullptr;
    WallpaperEdgeMask* edgeMask = nullptr;

    // Scrolls the clip view's top to `y` (kept within the document) as a navigation move.
    void scroll(double y);
    void updateEdgeMask();

    void tile() override;
    void layout() override;
    void scrollWheel(const platform::ui::Event& event) override;
    void updateTrackingAreas() override;
    void mouseExited(const platform::ui::Event& event) override;

private:
    void boundsChanged();
};

}  // namespace vistrel
