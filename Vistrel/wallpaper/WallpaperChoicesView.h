#pragma once
// The floating list of wallpaper choices the hover preview shows above the
// displays at the gallery's place: rounded thumbnails with shadows, a delete
// mark on user pictures, and faded edges where the list goes on. Its owner
// fills the items, viewport and origin and asks it to redraw. Made only in
// code; main thread only.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QPointF>
#include <QRectF>

#include "platform/ui/View.h"

namespace vistrel {

// The faded edges of a scrolling wallpaper list: four colour stops from the
// minY edge of `visible` to its maxY edge (alpha 0 clear, 1 black) at four
// locations. An edge fades over 6 points only when `content` goes on past it
// by more than half a point.
struct WallpaperEdgeMaskStops {
    std::array<double, 4> alphas{};
    std::array<double, 4> locations{};
    bool operator==(const WallpaperEdgeMaskStops&) const = default;
};
WallpaperEdgeMaskStops edgeMaskStops(const QRectF& visible, const QRectF& content);

class WallpaperScrollNavigation;

class WallpaperChoicesView : public platform::ui::View {
public:
    struct Item {
        std::string url;  // the wallpaper picture (file URL text)
        QImage image;     // its thumbnail
        QRectF frame;     // its tile, in list coordinates
        bool chosen = false;  // kept for the owner; drawn like the others
        std::optional<QRectF> deleteFrame;  // the delete mark's circle; none for pictures that cannot be deleted
    };

    explicit WallpaperChoicesView(const QRectF& frame = {});

    // List coordinates are the screens' (bottom-left origin, y up): the
    // owner gives screen rectangles. View point = list point - origin,
    // turned to the view's top-down coordinates.
    std::vector<Item> items;
    QRectF viewport;  // the visible part of the list
    QPointF origin;   // the list's scroll offset: the view's bottom-left corner in list coordinates
    // The gallery's scroll controls drawn again above the copy (hidden without a gallery).
    WallpaperScrollNavigation* navigation = nullptr;

    // A list rectangle in the view's (top-down) coordinates.
    QRectF viewRect(const QRectF& listRect) const;

    void drawRect(QPainter& painter, const QRectF& dirty) override;
    // Clicks go through to what lies below (the window ignores the mouse).
    View* hitTest(QPointF) override { return nullptr; }
};

}  // namespace vistrel
