/*
 * Scrolls one document view by moving it inside a clip view, and mirrors the position in an
 * overlay knob. A wheel event yields a constrained origin, the clip view places the document at
 * minus that origin, and the scroller then takes its proportion and value from both frames. Only
 * the vertical position is shown by the knob.
 */
#include "platform/ui/ScrollView.h"

#include <algorithm>

#include <QPainter>
#include <QPainterPath>

#include "platform/core/MainThread.h"

namespace platform::ui {

void ClipView::setDocumentView(View* document) {
    assertMainThread();
    // Passing the current document again must return here, since the next step deletes the old
    // one. The clip view owns its document.
    if (document_ == document) return;
    if (document_) delete document_;
    document_ = document;
    if (document_) {
        addSubview(document_);
        placeDocument();
    }
}

QPointF ClipView::constrainBoundsOrigin(QPointF origin) const {
    if (!document_) return {0, 0};
    const QRectF doc = document_->frame();
    // A document smaller than the clip gets a limit of 0, which also keeps the clamp's bounds in
    // order. A 500 high document in a 200 high clip allows y from 0 to 300.
    const double maxX = std::max(doc.width() - frame().width(), 0.0);
    const double maxY = std::max(doc.height() - frame().height(), 0.0);
    return {std::clamp(origin.x(), 0.0, maxX), std::clamp(origin.y(), 0.0, maxY)};
}

void ClipView::setBoundsOrigin(QPointF origin) {
    assertMainThread();
    if (origin == origin_) return;
    origin_ = origin;
    placeDocument();
    // Runs after the document has moved, so the callback sees the new placement.
    if (onBoundsChanged) onBoundsChanged();
}

void ClipView::placeDocument() {
    assertMainThread();
    if (!document_) return;
    const QRectF doc = document_->frame();
    const QPointF at(-origin_.x(), -origin_.y());
    if (doc.topLeft() != at) document_->setFrame(QRectF(at, doc.size()));
}

void Scroller::drawRect(QPainter& painter, const QRectF&) {
    if (knobProportion >= 1) return;
    const QRectF b = bounds().adjusted(3, 2, -3, -2);
    // The knob never gets shorter than 18, and its travel is what remains. In a 100 high track at
    // value 0.5, an 18 high knob starts 41 down.
    const double h = std::max(b.height() * knobProportion, 18.0);
    const QRectF knob(b.x(), b.y() + (b.height() - h) * std::clamp(value, 0.0, 1.0), b.width(), h);
    QPainterPath path;
    path.addRoundedRect(knob, knob.width() / 2, knob.width() / 2);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(path, knobStyle == ScrollerKnobStyle::light ? QColor(255, 255, 255, 110) : QColor(0, 0, 0, 110));
}

ScrollView::ScrollView(View* superview) : View(superview), clip_(new ClipView(this)), scroller_(new Scroller(this)) {}

void ScrollView::tile() {
    assertMainThread();
    // The clip view is sized first because the scroller's proportion is read from its height.
    clip_->setFrame(bounds());
    clip_->placeDocument();
    scroller_->setFrame(QRectF(bounds().width() - kScrollerWidth, 0, kScrollerWidth, bounds().height()));
    reflectScrolledClipView();
}

void ScrollView::scrollToPoint(QPointF point) { clip_->setBoundsOrigin(clip_->constrainBoundsOrigin(point)); }

void ScrollView::reflectScrolledClipView() {
    assertMainThread();
    const View* doc = documentView();
    const double visible = clip_->frame().height();
    const double total = doc ? doc->frame().height() : 0;
    const double proportion = total > 0 ? std::min(visible / total, 1.0) : 1;
    // With 200 visible of 500 and an origin of 150, the proportion is 0.4 and the value 150 / 300
    // = 0.5.
    const double value = total > visible ? clip_->boundsOrigin().y() / (total - visible) : 0;
    scroller_->setHidden(proportion >= 1);
    scroller_->raise();
    if (proportion == scroller_->knobProportion && value == scroller_->value) return;
    scroller_->knobProportion = proportion;
    scroller_->value = value;
    scroller_->update();
}

void ScrollView::scrollWheel(const Event& event) {
    assertMainThread();
    const QPointF origin = clip_->boundsOrigin();
    const QPointF next = clip_->constrainBoundsOrigin(origin - event.scrollingDelta);
    if (next == origin) return View::scrollWheel(event);  // nothing to scroll here: the superview may
    scrollToPoint(next);
    // scrollToPoint does not touch the scroller, so it is brought up to date here.
    reflectScrolledClipView();
}

void ScrollView::drawRect(QPainter& painter, const QRectF&) {
    if (drawsBackground) painter.fillRect(bounds(), backgroundColour);
}

}  // namespace platform::ui
