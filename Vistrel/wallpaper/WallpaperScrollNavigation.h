#pragma once
// The scroll controls laid over the wallpaper gallery (and drawn again in
// the floating choices window): round chevrons that step two rows up or
// down, and slim side scrollers revealed when the pointer comes near an
// edge. Flipped coordinates; main thread only.
#include <QPointF>
#include <QPointer>

#include "platform/ui/Button.h"
#include "platform/ui/View.h"

namespace vistrel {

class WallpaperHoverGalleryScroll;

// What moved the gallery.
enum class WallpaperScrollInteraction { navigation, wheel };

class WallpaperScrollChevron : public platform::ui::Button {
public:
    explicit WallpaperScrollChevron(const QRectF& frame = {});
    bool upward = false;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
};

class WallpaperSideScroller : public platform::ui::View {
public:
    // The scroller's parts, as an action reports which was hit.
    enum class Part { none, knob, knobSlot, decrementPage, incrementPage, decrementLine, incrementLine };

    // 36 x 100 at creation.
    explicit WallpaperSideScroller(const QRectF& frame = QRectF(0, 0, 36, 100));

    bool revealed = false;
    bool trailing = false;
    std::optional<double> grabOffset;
    double knobProportion = 1;
    double value = 0;  // 0 at the top, 1 at the bottom
    Part hitPart = Part::none;
    bool enabled = true;
    std::function<void(WallpaperSideScroller&)> action;

    QRectF knobRect() const;
    void track(double pointerY, double grab);
    // Drawn: revealed or owning the drag, and enabled.
    bool drawsKnob() const;

    void drawRect(QPainter& painter, const QRectF& dirty) override;
    void resetCursorRects() override;
    void mouseDown(const platform::ui::Event& event) override;
    void mouseDragged(const platform::ui::Event& event) override;
    void mouseUp(const platform::ui::Event& event) override;
    void viewDidMoveToWindow() override;

private:
    bool ownsDrag() const;
    double anchor() const;
};

class WallpaperScrollNavigation : public platform::ui::View {
public:
    WallpaperScrollNavigation();

    WallpaperScrollChevron* up = nullptr;
    WallpaperScrollChevron* down = nullptr;
    WallpaperSideScroller* left = nullptr;
    WallpaperSideScroller* right = nullptr;
    QPointer<WallpaperHoverGalleryScroll> scroll;

    void layout() override;
    View* hitTest(QPointF point) override;
    void mouseDown(const platform::ui::Event& event) override;
    // `point` in the navigation's coordinates.
    bool isOverControls(QPointF point) const;
    bool isDraggingSideScroller() const;
    void revealSideScrollers(bool keepNear, QPointF point);
    // Shows the chevrons and sets the scrollers from the scroll position.
    void refresh();
    void step(WallpaperScrollChevron& chevron);
    void scrub(WallpaperSideScroller& scroller);

private:
    void scrollBy(double rows);
};

}  // namespace vistrel
