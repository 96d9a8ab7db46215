#pragma once
// A view: a QWidget in flipped coordinates (top-left origin, y down, points)
// whose Qt events arrive as the hooks the interface code is written against.
// Mouse events do not reach views from Qt directly: the view's Window hit
// tests its content view (hitTest) and sends mouse, key and tracking events
// to the views, so an overridden hitTest decides who gets a click. Main
// thread only.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QRectF>
#include <QWidget>

#include "platform/ui/Dragging.h"
#include "platform/ui/Event.h"

class QPainter;

namespace platform::ui {

class Window;
class View;

namespace tracking {
inline constexpr unsigned mouseEnteredAndExited = 1u << 0;
inline constexpr unsigned mouseMoved = 1u << 1;
inline constexpr unsigned activeInKeyWindow = 1u << 2;
inline constexpr unsigned inVisibleRect = 1u << 3;
inline constexpr unsigned enabledDuringMouseDrag = 1u << 4;
}  // namespace tracking

// A region of a view that reports the pointer entering, leaving and moving.
// With inVisibleRect the region is the view's bounds, whatever `rect` says.
struct TrackingArea {
    QRectF rect;
    unsigned options = 0;
    std::map<std::string, bool> userInfo;
    View* owner = nullptr;
    bool inside = false;  // the pointer was inside at the last move (kept by the window)
};

// The frame-resize cursors are named for the edge or corner they stand at
// and allow resizing in both directions.
enum class CursorKind {
    arrow,
    openHand,
    closedHand,
    pointingHand,
    iBeam,
    resizeTopLeft,
    resizeTop,
    resizeTopRight,
    resizeLeft,
    resizeRight,
    resizeBottomLeft,
    resizeBottom,
    resizeBottomRight,
};
Qt::CursorShape toQtCursor(CursorKind kind);
// The frame-resize cursor of an edge or corner: x -1 left, 1 right; y -1
// top, 1 bottom; 0 neither. (0, 0) is the arrow.
CursorKind frameResizeCursor(int x, int y);

class View : public QWidget {
public:
    explicit View(View* superview = nullptr);
    ~View() override;

    // Frame in the superview's coordinates; fractional points are kept (the
    // widget geometry is rounded).
    QRectF frame() const { return frame_; }
    void setFrame(const QRectF& frame);
    QRectF bounds() const { return QRectF(QPointF(0, 0), boundsSize_.isEmpty() ? frame_.size() : boundsSize_); }
    // The part of the bounds that the enclosing views leave visible (their bounds clip it).
    QRectF visibleRect() const;

    View* superview() const;
    std::vector<View*> subviews() const;
    void addSubview(View* view);
    void removeFromSuperview();
    // The window whose content view tree holds this view, if any.
    Window* window() const;

    bool isHiddenOrHasHiddenAncestor() const;
    void setHidden(bool hidden);
    double alphaValue() const { return alpha_; }
    void setAlphaValue(double alpha);
    bool isFirstResponder() const;

    // Also redraws the nearest ancestor that draws this view scaled.
    void setNeedsDisplay();
    // Draws now (the enlarged handle must show before a drag starts).
    void display() { repaint(); }
    // Runs layout() now.
    void setNeedsLayout() { layout(); }

    // Coordinates: to and from the window's content view (nullptr: the window).
    QPointF convertFromWindow(QPointF point) const;
    QPointF convertToWindow(QPointF point) const;
    QRectF convertRectToWindow(const QRectF& rect) const;

    // Hooks (the defaults do nothing, except where stated).
    virtual void drawRect(QPainter& painter, const QRectF& dirty);
    virtual void mouseDown(const Event& event);  // default: forwards to the superview
    virtual void mouseDragged(const Event& event);
    virtual void mouseUp(const Event& event);
    virtual void rightMouseDown(const Event& event);
    virtual void rightMouseDragged(const Event& event);
    virtual void rightMouseUp(const Event& event);
    virtual void otherMouseDown(const Event& event);
    virtual void otherMouseDragged(const Event& event);
    virtual void otherMouseUp(const Event& event);
    virtual void scrollWheel(const Event& event);  // default: forwards to the superview
    virtual void gesture(const Event& event);      // magnify, rotate, swipe; default: forwards
    virtual void mouseEntered(const Event& event);
    virtual void mouseExited(const Event& event);
    virtual void mouseMoved(const Event& event);
    // Returns whether the key was handled; unhandled keys go to the superview.
    virtual bool keyDown(const Event& event);
    virtual void layout();
    // The deepest view under `point` (in the superview's coordinates), or nullptr.
    virtual View* hitTest(QPointF point);
    virtual void resetCursorRects();
    virtual void updateTrackingAreas();
    virtual void viewDidMoveToWindow();
    virtual void viewDidMoveToSuperview();
    virtual bool acceptsFirstResponder() const { return false; }
    virtual bool becomeFirstResponder() { return true; }
    virtual bool resignFirstResponder() { return true; }
    // Whether a click also makes the view first responder before mouseDown.
    virtual bool isEditableText() const { return false; }

    // Drop target: the window offers a drag to the deepest view under the
    // pointer registered for one of the types it carries. The answer of
    // draggingEntered (none refuses) decides whether a release drops here.
    void registerForDraggedTypes(std::vector<std::string> types) { draggedTypes_ = std::move(types); }
    const std::vector<std::string>& registeredDraggedTypes() const { return draggedTypes_; }
    virtual DragOperation draggingEntered(const DraggingInfo&) { return DragOperation::none; }
    virtual void draggingExited(const DraggingInfo&) {}
    // The drag ended over this view, dropped or not.
    virtual void draggingEnded(const DraggingInfo&) {}
    virtual bool performDragOperation(const DraggingInfo&) { return false; }
    // Drag source: the session this view began ended with the operation (none: refused or cancelled).
    virtual void draggingSessionEnded(DragOperation) {}

    // Bounds of another size than the frame scale the subviews: they are
    // laid out in the bounds and drawn, hit and converted scaled to the
    // frame. An empty size (the default) keeps bounds and frame equal.
    void setBoundsSize(QSizeF size);
    bool scalesContent() const { return !boundsSize_.isEmpty(); }
    QSizeF contentScale() const;

    // Tracking areas.
    void addTrackingArea(const TrackingArea& area);
    void removeTrackingAreas(const std::string& userInfoKey);
    std::vector<std::shared_ptr<TrackingArea>>& trackingAreas() { return trackingAreas_; }

    // Cursor rectangles (built by resetCursorRects through the window).
    void addCursorRect(const QRectF& rect, CursorKind cursor);
    void discardCursorRects() { cursorRects_.clear(); }
    const std::vector<std::pair<QRectF, CursorKind>>& cursorRects() const { return cursorRects_; }

    // Text read by assistive technology and help.
    std::string accessibilityLabel;
    std::string accessibilityValue;
    std::string accessibilityHelp;
    std::string accessibilityRole;
    bool isAccessibilityElement = true;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // Called by Window when the view enters or leaves a window's tree.
    friend class Window;
    void notifyMovedToWindow();

private:
    void applyGeometry();
    void paintScaledSubviews(QPainter& painter);

    QRectF frame_;
    QSizeF boundsSize_;
    std::vector<std::string> draggedTypes_;
    double alpha_ = 1.0;
    std::vector<std::shared_ptr<TrackingArea>> trackingAreas_;
    std::vector<std::pair<QRectF, CursorKind>> cursorRects_;
    Window* lastWindow_ = nullptr;
};

}  // namespace platform::ui
