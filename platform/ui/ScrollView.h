#pragma once
// A scroll view: a clip view showing part of one document view, scrolled by
// the wheel or by moving the clip view's bounds origin, and an overlay
// vertical scroller drawn only while the document is taller than the clip.
// Subclasses re-arrange the pieces in tile(). Main thread only.
#include <functional>

#include <QColor>
#include <QPointF>
#include <QRectF>

#include "platform/ui/View.h"

namespace platform::ui {

// The visible part of the document: the document view is its only subview,
// placed at minus the bounds origin.
class ClipView : public View {
public:
    using View::View;
    View* documentView() const { return document_; }
    void setDocumentView(View* document);
    QPointF boundsOrigin() const { return origin_; }
    // Moves the document; reports the change when the origin differs.
    void setBoundsOrigin(QPointF origin);
    // The origin kept within the document (never below 0).
    QPointF constrainBoundsOrigin(QPointF origin) const;
    // Called after every change of the bounds origin (the bounds-change post).
    std::function<void()> onBoundsChanged;
    // Re-places the document after its size changed.
    void placeDocument();

private:
    View* document_ = nullptr;
    QPointF origin_;
};

enum class ScrollerKnobStyle { dark, light };

class Scroller : public View {
public:
    using View::View;
    double knobProportion = 1;  // visible height / document height
    double value = 0;           // 0 at the top, 1 at the bottom
    ScrollerKnobStyle knobStyle = ScrollerKnobStyle::dark;
    View* hitTest(QPointF) override { return nullptr; }
    void drawRect(QPainter& painter, const QRectF& dirty) override;
};

class ScrollView : public View {
public:
    explicit ScrollView(View* superview = nullptr);

    ClipView& contentView() const { return *clip_; }
    Scroller& verticalScroller() const { return *scroller_; }
    View* documentView() const { return clip_->documentView(); }
    void setDocumentView(View* document) { clip_->setDocumentView(document); }
    bool drawsBackground = false;
    QColor backgroundColour;

    // The default fills the bounds with the clip view and puts the scroller
    // along its right edge.
    virtual void tile();
    // Scrolls the clip view to a document point (constrained).
    void scrollToPoint(QPointF point);
    // Brings the scroller in line with the clip view and the document.
    void reflectScrolledClipView();
    static constexpr double kScrollerWidth = 11;

    void layout() override { tile(); }
    void scrollWheel(const Event& event) override;
    void drawRect(QPainter& painter, const QRectF& dirty) override;

private:
    ClipView* clip_;
    Scroller* scroller_;
};

}  // namespace platform::ui
