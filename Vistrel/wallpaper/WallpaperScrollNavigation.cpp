/*
 * Turns presses and drags on chevrons and side scrollers into scroll positions of the gallery, and
 * turns the gallery's position back into what those controls show. A chevron goes through step()
 * to scrollBy(), while a scroller's track() computes a value that scrub() scales to the document's
 * hidden height. In the other direction, refresh() reads the scroll view and sets the chevrons'
 * visibility and the scrollers' knobs. The shared ControlDragSession records which scroller owns a
 * drag, and drawing, revealing and mouse handling all consult it. Without a scroll view, refresh()
 * and the scrolling steps do nothing.
 */
#include "Vistrel/wallpaper/WallpaperScrollNavigation.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/ControlDragSession.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ThemedDrawing.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "Vistrel/wallpaper/WallpaperHoverGalleryScroll.h"
#include "platform/ui/Window.h"

namespace vistrel {

namespace ui = platform::ui;

// ---- Chevron ----------------------------------------------------------------------------------------

WallpaperScrollChevron::WallpaperScrollChevron(const QRectF& frame) {
    setFrame(frame);
    setBordered(false);
}

void WallpaperScrollChevron::drawRect(QPainter& painter, const QRectF&) {
    const AppTheme theme = AppTheme::current();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    circle.addEllipse(bounds().adjusted(2, 2, -2, -2));
    fillWithShadow(painter, circle, cell().highlighted ? theme.pressedFill() : theme.surfaceColour(), 0.18, 4, 1);
    const QPointF c = bounds().center();
    const double k = upward ? -2 : 2;  // flipped: the upper chevron's point is at the top
    QPainterPath stroke;
    stroke.moveTo(c.x() - 4, c.y() - k);
    stroke.lineTo(c.x(), c.y() + k);
    stroke.lineTo(c.x() + 4, c.y() - k);
    painter.setPen(QPen(theme.foregroundColour(), 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(stroke);
}

// ---- Side scroller ----------------------------------------------------------------------------------

WallpaperSideScroller::WallpaperSideScroller(const QRectF& frame) { setFrame(frame); }

// The knob's centre line lies 14 points in from the outer edge, so in a 36 point wide view it is
// at x 14 on the left side and x 22 on the trailing one.
double WallpaperSideScroller::anchor() const { return trailing ? bounds().right() - 14 : bounds().left() + 14; }

QRectF WallpaperSideScroller::knobRect() const {
    const double h = bounds().height();
    // The knob is at least 30 points long so that it can still be grabbed, but never longer than
    // the track. With height 100 the track is 96: a proportion of 0.5 gives 48, and 0.1 gives 30
    // instead of 9.6.
    const double knob = std::min(std::max((h - 4) * knobProportion, 30.0), std::max(h - 4, 0.0));
    const double y = 2 + value * std::max(h - 4 - knob, 0.0);
    return QRectF(anchor() - 5, y, 10, knob);
}

void WallpaperSideScroller::track(double pointerY, double grab) {
    const double travel = bounds().height() - 4 - knobRect().height();
    // The inverse of knobRect(): with height 100 and a 48 point knob the travel is 48, so a
    // pointer at 36 that grabbed 10 points into the knob gives (36 - 2 - 10) / 48 = 0.5. A knob
    // that fills the track has no travel, and the value is then 0 rather than a division by zero.
    value = travel > 0 ? std::max(std::min((pointerY - 2 - grab) / travel, 1.0), 0.0) : 0;
    // Set before the action runs, because scrub() picks its branch by the part and uses the value
    // only for the knob.
    hitPart = Part::knob;
    if (action) action(*this);
    setNeedsDisplay();
}

bool WallpaperSideScroller::ownsDrag() const {
    const ControlDragSession& drag = ControlDragSession::shared();
    return drag.active() && drag.owner() == this;
}

bool WallpaperSideScroller::drawsKnob() const { return enabled && (revealed || ownsDrag()); }

void WallpaperSideScroller::drawRect(QPainter& painter, const QRectF&) {
    if (!drawsKnob()) return;
    const AppTheme theme = AppTheme::current();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedRect(QRectF(anchor() - 3, 2, 6, std::max(bounds().height() - 4, 0.0)), 3), theme.secondaryColour(0.1));
    painter.fillPath(roundedRect(knobRect(), 5), theme.secondaryColour(ownsDrag() ? 0.75 : 0.55));
}

void WallpaperSideScroller::resetCursorRects() {
    if (enabled && isReachableThroughOverlay(this)) addCursorRect(bounds(), ui::CursorKind::openHand);
}

void WallpaperSideScroller::mouseDown(const ui::Event& event) {
    if (!enabled) return;
    const double y = convertFromWindow(event.locationInWindow).y();
    const QRectF knob = knobRect();
    // A press on the knob keeps the grabbed spot under the pointer. A press elsewhere on the track
    // takes the knob by its middle, so track() centres it on the pointer as far as the track's
    // ends allow.
    grabOffset = y >= knob.top() && y <= knob.bottom() ? y - knob.top() : knob.height() / 2;
    if (!revealed) {
        revealed = true;
        setNeedsDisplay();
    }
    // The drag begins before the first track(), so the action already runs with this scroller as
    // the drag's owner.
    ControlDragSession::shared().begin(this);
    track(y, *grabOffset);
}

void WallpaperSideScroller::mouseDragged(const ui::Event& event) {
    if (!ownsDrag() || !grabOffset) return;
    track(convertFromWindow(event.locationInWindow).y(), *grabOffset);
}

void WallpaperSideScroller::mouseUp(const ui::Event& event) {
    if (ownsDrag() && grabOffset) track(convertFromWindow(event.locationInWindow).y(), *grabOffset);
    grabOffset.reset();
    // The drag must end before revealSideScrollers() below, which would otherwise keep the owner
    // revealed wherever the pointer is. The last track() above needs the drag still open.
    if (ownsDrag()) ControlDragSession::shared().end();
    if (auto* navigation = dynamic_cast<WallpaperScrollNavigation*>(superview())) {
        navigation->revealSideScrollers(false, navigation->convertFromWindow(event.locationInWindow));
        if (navigation->scroll && navigation->scroll->onNavigationEnd) navigation->scroll->onNavigationEnd();
    } else {
        revealed = bounds().contains(convertFromWindow(event.locationInWindow));
    }
    setNeedsDisplay();
}

void WallpaperSideScroller::viewDidMoveToWindow() {
    // Taken out of its window during a drag, the scroller gives up the shared session, so that it
    // does not stay the owner without a mouse up.
    if (window()) return;
    if (ownsDrag()) ControlDragSession::shared().end();
    grabOffset.reset();
}

// ---- Navigation ---------------------------------------------------------------------------------------

WallpaperScrollNavigation::WallpaperScrollNavigation() {
    isAccessibilityElement = false;
    up = new WallpaperScrollChevron();
    down = new WallpaperScrollChevron();
    left = new WallpaperSideScroller();
    right = new WallpaperSideScroller();
    up->upward = true;
    right->trailing = true;
    const std::pair<WallpaperScrollChevron*, const char*> chevrons[] = {{up, "Scroll wallpapers up two rows"},
                                                                       {down, "Scroll wallpapers down two rows"}};
    for (auto [button, text] : chevrons) {
        WallpaperScrollChevron* chevron = button;  // a lambda cannot capture a structured binding in clang 14
        chevron->setTitle("");
        setHoverHelp(text, chevron);
        chevron->accessibilityLabel = text;
        chevron->action = [this, chevron] { step(*chevron); };
        addSubview(chevron);
    }
    for (WallpaperSideScroller* scroller : {left, right}) {
        scroller->accessibilityLabel = "Scroll wallpapers";
        scroller->action = [this](WallpaperSideScroller& s) { scrub(s); };
        addSubview(scroller);
    }
}

void WallpaperScrollNavigation::layout() {
    const double h = bounds().height(), w = bounds().width(), mid = bounds().center().x();
    up->setFrame(QRectF(mid - 14, 1, 28, 28));
    down->setFrame(QRectF(mid - 14, h - 29, 28, 28));
    left->setFrame(QRectF(0, 12, 36, std::max(h - 24, 24.0)));
    right->setFrame(QRectF(w - 36, 12, 36, std::max(h - 24, 24.0)));
}

bool WallpaperScrollNavigation::isOverControls(QPointF p) const {
    const QRectF b = bounds();
    // The far edges are excluded: in a 400 point wide view, x 399 is inside and x 400 is not.
    if (!(p.x() >= 0 && p.y() >= 0 && p.x() < b.width() && p.y() < b.height())) return false;
    // The side strips count even while the scrollers are not drawn, whereas the top and bottom
    // bands below count only while their chevron shows.
    if (p.x() < 36 || p.x() >= b.width() - 36) return true;
    if (p.y() < 40 && !up->isHidden()) return true;
    if (p.y() > b.height() - 40 && !down->isHidden()) return true;
    return false;
}

ui::View* WallpaperScrollNavigation::hitTest(QPointF point) {
    // The point comes in the superview's coordinates, so the frame's origin is subtracted before
    // the test.
    const QPointF local = point - frame().topLeft();
    // Returning no view leaves the middle of the gallery to the views beneath. Over the bands, the
    // navigation itself takes what no subview claims, and mouseDown() handles it.
    if (!isOverControls(local)) return nullptr;
    View* hit = View::hitTest(point);
    return hit ? hit : this;
}

void WallpaperScrollNavigation::mouseDown(const ui::Event& event) {
    const double y = convertFromWindow(event.locationInWindow).y();
    // A press beside a chevron, within its 40 point band, steps two rows just as the chevron does.
    if (y < 40) scrollBy(-2);
    else if (y > bounds().height() - 40) scrollBy(2);
}

bool WallpaperScrollNavigation::isDraggingSideScroller() const {
    const ControlDragSession& drag = ControlDragSession::shared();
    return drag.active() && (drag.owner() == left || drag.owner() == right);
}

void WallpaperScrollNavigation::revealSideScrollers(bool keepNear, QPointF p) {
    auto set = [](WallpaperSideScroller* s, bool revealed) {
        if (s->revealed == revealed) return;
        s->revealed = revealed;
        s->setNeedsDisplay();
    };
    const ControlDragSession& drag = ControlDragSession::shared();
    // During a drag the owner stays revealed and the other side hidden, even when the pointer
    // crosses the middle or leaves the view.
    if (drag.active() && drag.owner() == left) {
        set(left, true);
        set(right, false);
        return;
    }
    if (drag.active() && drag.owner() == right) {
        set(left, false);
        set(right, true);
        return;
    }
    const QRectF b = bounds();
    const bool inside = p.x() >= b.left() && p.x() < b.right() && p.y() >= b.top() && p.y() < b.bottom();
    // With keepNear, a scroller that is already revealed survives up to 40 points outside the left
    // or right edge, but the margin does not reveal one that was hidden. In a 400 point wide view,
    // x 420 keeps the right one and x 450 hides both.
    const bool near = keepNear && (left->revealed || right->revealed) && p.x() >= b.left() - 40 && p.x() < b.right() + 40 &&
                      p.y() >= b.top() && p.y() < b.bottom();
    if (inside || near) {
        set(left, p.x() < b.center().x());
        set(right, p.x() >= b.center().x());
        return;
    }
    set(left, false);
    set(right, false);
}

void WallpaperScrollNavigation::refresh() {
    WallpaperHoverGalleryScroll* s = scroll;
    if (!s) return;
    const double top = s->contentView().boundsOrigin().y();
    const double visible = s->contentView().frame().height();
    const View* document = s->documentView();
    const double total = document ? document->frame().height() : 0;
    const double range = std::max(total - visible, 0.0);
    // Half a point of slack keeps a chevron hidden when rounding leaves the position just short of
    // an end.
    up->setHidden(!(top > 0.5));
    down->setHidden(!(top < range - 0.5));
    for (WallpaperSideScroller* scroller : {left, right}) {
        scroller->enabled = range > 0;
        // With 1000 points of document, 400 visible and the top at 300, the range is 600, the
        // proportion 0.4 and the value 0.5. The guards here and on the next line avoid dividing by
        // zero for an empty document or one that fits.
        scroller->knobProportion = std::min(total >= 1 ? visible / total : visible, 1.0);
        scroller->value = top / (range >= 1 ? range : 1);
        scroller->setNeedsDisplay();
    }
}

void WallpaperScrollNavigation::scrollBy(double rows) {
    WallpaperHoverGalleryScroll* s = scroll;
    if (!s) return;
    // Rows are counted in strides from the current position: from 300 with a stride of 120, -2
    // rows leads to 60.
    s->scroll(s->contentView().boundsOrigin().y() + rows * s->rowStride);
}

void WallpaperScrollNavigation::step(WallpaperScrollChevron& chevron) { scrollBy(chevron.upward ? -2 : 2); }

void WallpaperScrollNavigation::scrub(WallpaperSideScroller& scroller) {
    WallpaperHoverGalleryScroll* s = scroll;
    if (!s) return;
    using Part = WallpaperSideScroller::Part;
    // A drag reports the knob and falls through to the absolute position below; the page parts
    // move two rows and the line parts one.
    switch (scroller.hitPart) {
        case Part::decrementPage: return scrollBy(-2);
        case Part::incrementPage: return scrollBy(2);
        case Part::decrementLine: return scrollBy(-1);
        case Part::incrementLine: return scrollBy(1);
        default: break;
    }
    const View* document = s->documentView();
    const double total = document ? document->frame().height() : 0;
    // Undoes the division in refresh(): a value of 0.5 with 600 points of range scrolls to 300. A
    // document shorter than the visible height gives 0.
    s->scroll(scroller.value * std::max(total - s->contentView().frame().height(), 0.0));
}

}  // namespace vistrel
