/*
 * Keeps a fractional frame beside the whole-number widget geometry Qt needs, and builds on it the
 * view tree, coordinate conversion, hit testing and painting. setFrame stores the frame,
 * applyGeometry rounds it for the widget, and layout runs when the size changed. A view with its
 * own bounds size renders its subviews to images and draws them scaled, so changes below it must
 * also update it. Joining or leaving a window is passed down the tree, while unhandled presses,
 * scrolls and gestures climb it.
 */
#include "platform/ui/View.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QImage>

#include <QPainter>
#include <QPaintEvent>

#include "platform/core/MainThread.h"
#include "platform/ui/Window.h"

namespace platform::ui {

Qt::CursorShape toQtCursor(CursorKind kind) {
    switch (kind) {
        case CursorKind::arrow: return Qt::ArrowCursor;
        case CursorKind::openHand: return Qt::OpenHandCursor;
        case CursorKind::closedHand: return Qt::ClosedHandCursor;
        case CursorKind::pointingHand: return Qt::PointingHandCursor;
        case CursorKind::iBeam: return Qt::IBeamCursor;
        // Opposite edges and corners share a shape, since Qt's resize cursors point both ways.
        case CursorKind::resizeTopLeft:
        case CursorKind::resizeBottomRight: return Qt::SizeFDiagCursor;
        case CursorKind::resizeTopRight:
        case CursorKind::resizeBottomLeft: return Qt::SizeBDiagCursor;
        case CursorKind::resizeLeft:
        case CursorKind::resizeRight: return Qt::SizeHorCursor;
        case CursorKind::resizeTop:
        case CursorKind::resizeBottom: return Qt::SizeVerCursor;
    }
    return Qt::ArrowCursor;
}

CursorKind frameResizeCursor(int x, int y) {
    // The vertical edge is tested first and x then picks the corner: (1, -1) gives resizeTopRight,
    // (0, -1) gives resizeTop.
    if (y < 0) return x < 0 ? CursorKind::resizeTopLeft : x > 0 ? CursorKind::resizeTopRight : CursorKind::resizeTop;
    if (y > 0)
        return x < 0 ? CursorKind::resizeBottomLeft : x > 0 ? CursorKind::resizeBottomRight : CursorKind::resizeBottom;
    return x < 0 ? CursorKind::resizeLeft : x > 0 ? CursorKind::resizeRight : CursorKind::arrow;
}

namespace {

// The subviews of a view that draws them scaled stand this far right of its
// Qt rectangle, so that Qt never paints them on screen; their superview
// paints them itself (paintScaledSubviews).
constexpr int kScaledSubviewOffset = 1 << 20;

}  // namespace

View::View(View* superview) : QWidget(superview) {
    // The window routes mouse input itself (hit testing the view tree).
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
}

View::~View() {
    // Clears the window's pointer to this view before it dangles. The parent chain still stands
    // here, because QWidget's destructor runs later, so window() can find its way up.
    if (Window* w = window(); w && w->firstResponder() == this) w->makeFirstResponder(nullptr);
}

void View::setFrame(const QRectF& frame) {
    assertMainThread();
    const bool resized = frame.size() != frame_.size();
    // Stored before the geometry is applied, because setGeometry can call resizeEvent, which
    // compares the widget with frame_. The old size has to be compared before this.
    frame_ = frame;
    applyGeometry();
    if (resized) layout();
}

void View::applyGeometry() {
    // A frame at x 10.5 and 20.2 wide becomes a widget at 10, 21 wide; paintEvent shifts the
    // drawing by the lost 0.5.
    QRect rect(static_cast<int>(std::floor(frame_.x())), static_cast<int>(std::floor(frame_.y())),
               static_cast<int>(std::ceil(frame_.width())), static_cast<int>(std::ceil(frame_.height())));
    if (View* s = superview(); s && s->scalesContent()) rect.translate(kScaledSubviewOffset, 0);
    if (rect == geometry()) return;
    setGeometry(rect);
    if (View* s = superview(); s && s->scalesContent()) s->update();
}

void View::setBoundsSize(QSizeF size) {
    assertMainThread();
    // A size equal to the frame is stored as empty, which is how scalesContent knows that nothing
    // is scaled.
    if (size == frame_.size()) size = QSizeF();
    if (size == boundsSize_) return;
    const bool was = scalesContent();
    boundsSize_ = size;
    // Subviews move to or from their far-off place just when scaling starts or stops; another
    // scale leaves their geometry as it is.
    if (was != scalesContent())
        for (View* sub : subviews()) sub->applyGeometry();
    layout();
    setNeedsDisplay();
}

QSizeF View::contentScale() const {
    if (boundsSize_.isEmpty() || boundsSize_.width() <= 0 || boundsSize_.height() <= 0) return QSizeF(1, 1);
    // A frame of 200 by 100 over bounds of 100 by 50 gives a scale of 2 both ways.
    return QSizeF(frame_.width() / boundsSize_.width(), frame_.height() / boundsSize_.height());
}

void View::setNeedsDisplay() {
    assertMainThread();
    if (Window* w = window(); w && w->layingOutForPicture()) return;
    update();
    // Each scaling ancestor holds this view inside a picture it draws itself, so all of them must
    // redraw, not just the nearest.
    for (View* s = superview(); s; s = s->superview())
        if (s->scalesContent()) s->update();
}

void View::setHidden(bool hidden) {
    assertMainThread();
    // Read before the call below, which changes the answer.
    const bool changed = hidden != isHidden();
    QWidget::setHidden(hidden);
    if (!changed) return;
    for (View* s = superview(); s; s = s->superview())
        if (s->scalesContent()) s->update();
}

// A parent that is not a View counts as none, which ends the upward walks at the top view.
View* View::superview() const { return dynamic_cast<View*>(parentWidget()); }

std::vector<View*> View::subviews() const {
    std::vector<View*> out;
    for (QObject* child : children())
        if (auto* view = dynamic_cast<View*>(child)) out.push_back(view);
    return out;
}

void View::addSubview(View* view) {
    assertMainThread();
    // The parent comes first because applyGeometry looks at its scaling. Qt hides a widget when
    // its parent changes, so show() is needed, and it also reveals a view that was hidden before.
    view->setParent(this);
    view->applyGeometry();
    view->show();
    view->viewDidMoveToSuperview();
    view->notifyMovedToWindow();
}

void View::removeFromSuperview() {
    assertMainThread();
    // Without a parent the view is no longer deleted along with one, so its lifetime falls to the
    // caller.
    setParent(nullptr);
    viewDidMoveToSuperview();
    notifyMovedToWindow();
}

void View::notifyMovedToWindow() {
    Window* now = window();
    // Moving within the same window sends no notice. The subviews are visited regardless, as each
    // remembers its own last window.
    if (now != lastWindow_) {
        lastWindow_ = now;
        viewDidMoveToWindow();
        updateTrackingAreas();
        if (now) now->invalidateCursorRectsForView(this);
    }
    for (View* sub : subviews()) sub->notifyMovedToWindow();
}

Window* View::window() const {
    QWidget* top = const_cast<View*>(this);
    while (top->parentWidget()) top = top->parentWidget();
    // The topmost widget carries its Window as a void pointer in this property; a tree without it
    // belongs to no window.
    QVariant v = top->property("platformWindow");
    return v.isValid() ? static_cast<Window*>(v.value<void*>()) : nullptr;
}

bool View::isHiddenOrHasHiddenAncestor() const {
    for (const View* v = this; v; v = v->superview())
        if (v->isHidden()) return true;
    return false;
}

void View::setAlphaValue(double alpha) {
    assertMainThread();
    alpha_ = alpha;
    update();
}

bool View::isFirstResponder() const {
    Window* w = window();
    return w && w->firstResponder() == this;
}

QRectF View::visibleRect() const {
    QRectF visible = bounds();
    QPointF origin;  // this view's origin in the coordinates of the enclosing view reached
    for (const View* v = this; v->superview(); v = v->superview()) {
        origin += v->frame().topLeft();
        // The superview's bounds are moved into this view's coordinates: at x 10 in a superview 60
        // wide, a view 100 wide sees -10 to 50 and keeps 0 to 50.
        visible = visible.intersected(v->superview()->bounds().translated(-origin));
    }
    return visible;
}

QPointF View::convertFromWindow(QPointF point) const {
    // Outermost first: each view's origin, then its content scale. The
    // content view fills the window, so only its scale counts.
    Window* w = window();
    std::vector<const View*> chain;
    for (const View* v = this; v; v = v->superview()) {
        chain.push_back(v);
        if (w && v == w->contentView()) break;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const View* v = *it;
        if (!(w && v == w->contentView())) point -= v->frame_.topLeft();
        const QSizeF k = v->contentScale();
        // With a frame origin of (20, 10) and a scale of 2, (60, 50) becomes (40, 40) and then
        // (20, 20).
        point = QPointF(point.x() / k.width(), point.y() / k.height());
    }
    return point;
}

QPointF View::convertToWindow(QPointF point) const {
    Window* w = window();
    // The inverse of convertFromWindow, so the steps are reversed: scale first, then add the
    // origin, from the innermost view outwards.
    for (const View* v = this; v; v = v->superview()) {
        const QSizeF k = v->contentScale();
        point = QPointF(point.x() * k.width(), point.y() * k.height());
        if (w && v == w->contentView()) break;
        point += v->frame_.topLeft();
    }
    return point;
}

QRectF View::convertRectToWindow(const QRectF& rect) const {
    return QRectF(convertToWindow(rect.topLeft()), convertToWindow(rect.bottomRight()));
}

void View::drawRect(QPainter&, const QRectF&) {}
void View::mouseDown(const Event& event) {
    // An override that does not call this version ends the climb at its own view.
    if (View* s = superview()) s->mouseDown(event);
}
// Drags and releases do not climb as presses do.
void View::mouseDragged(const Event&) {}
void View::mouseUp(const Event&) {}
void View::rightMouseDown(const Event& event) {
    if (View* s = superview()) s->rightMouseDown(event);
}
void View::rightMouseDragged(const Event&) {}
void View::rightMouseUp(const Event&) {}
void View::otherMouseDown(const Event& event) {
    if (View* s = superview()) s->otherMouseDown(event);
}
void View::otherMouseDragged(const Event&) {}
void View::otherMouseUp(const Event&) {}
void View::scrollWheel(const Event& event) {
    if (View* s = superview()) s->scrollWheel(event);
}
void View::gesture(const Event& event) {
    if (View* s = superview()) s->gesture(event);
}
void View::mouseEntered(const Event&) {}
void View::mouseExited(const Event&) {}
void View::mouseMoved(const Event&) {}
bool View::keyDown(const Event&) { return false; }
void View::layout() {}

View* View::hitTest(QPointF point) {
    // A miss here rules out the whole subtree, so a subview reaching beyond this frame cannot be
    // hit there.
    if (isHidden() || !frame_.contains(point)) return nullptr;
    const QSizeF k = contentScale();
    const QPointF offset = point - frame_.topLeft();
    const QPointF local(offset.x() / k.width(), offset.y() / k.height());
    auto subs = subviews();
    // Later children are painted on top, so they are asked first.
    for (auto it = subs.rbegin(); it != subs.rend(); ++it)
        if (View* hit = (*it)->hitTest(local)) return hit;
    return this;
}

void View::resetCursorRects() {}
void View::updateTrackingAreas() {}
void View::viewDidMoveToWindow() {}
void View::viewDidMoveToSuperview() {}

void View::addTrackingArea(const TrackingArea& area) {
    assertMainThread();
    auto copy = std::make_shared<TrackingArea>(area);
    // The owner is this view, whatever the caller filled in.
    copy->owner = this;
    trackingAreas_.push_back(std::move(copy));
}

void View::removeTrackingAreas(const std::string& userInfoKey) {
    std::erase_if(trackingAreas_, [&](const std::shared_ptr<TrackingArea>& a) {
        auto it = a->userInfo.find(userInfoKey);
        // An area goes when the key is present and true; one that holds the key as false stays.
        return it != a->userInfo.end() && it->second;
    });
}

void View::addCursorRect(const QRectF& rect, CursorKind cursor) { cursorRects_.emplace_back(rect, cursor); }

void View::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    double alpha = 1;
    // Opacity is not inherited between widgets, so the chain is multiplied: 0.5 inside 0.5 paints
    // at 0.25.
    for (const View* v = this; v; v = v->superview()) alpha *= v->alpha_;
    painter.setOpacity(alpha);
    // The frame's fractional origin is honoured by painting shifted.
    painter.translate(frame_.x() - std::floor(frame_.x()), frame_.y() - std::floor(frame_.y()));
    drawRect(painter, QRectF(event->rect()));
    // Runs after drawRect so that the subviews lie over this view's own drawing.
    if (scalesContent()) paintScaledSubviews(painter);
    if (Window* w = window()) w->contentPainted();
}

void View::paintScaledSubviews(QPainter& painter) {
    const QSizeF k = contentScale();
    painter.save();
    painter.setOpacity(1);  // every subview applies the alpha of its ancestors itself
    painter.scale(k.width(), k.height());
    for (View* sub : subviews()) {
        if (sub->isHidden()) continue;
        const QRectF f = sub->frame();
        // At least one pixel each way, since an empty QImage cannot be painted on.
        const QSize size(std::max(1, static_cast<int>(std::ceil(f.width()))), std::max(1, static_cast<int>(std::ceil(f.height()))));
        QImage picture(size, QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::transparent);
        sub->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
        // Placed at the rounded-down origin because the subview's paintEvent has already shifted
        // its drawing by the fraction; using the exact origin would shift it twice.
        painter.drawImage(QRectF(QPointF(std::floor(f.x()), std::floor(f.y())), QSizeF(size)), picture);
    }
    painter.restore();
}

void View::resizeEvent(QResizeEvent*) {
    // A resize made by applyGeometry already matches the rounded-up frame, so a width of 20.2
    // survives in a widget 21 wide. A size set from elsewhere replaces the frame's size and lays
    // out again.
    if (std::abs(width() - std::ceil(frame_.width())) > 0.5 || std::abs(height() - std::ceil(frame_.height())) > 0.5) {
        frame_.setSize(QSizeF(width(), height()));
        layout();
    }
}

}  // namespace platform::ui
