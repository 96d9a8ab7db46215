/*
 * Passes a view's left-button events on to a plain Qt widget that fills it. Each handler calls
 * forwardMouse, which converts the window point to the content's coordinates, finds the widget
 * there and sends it a Qt event synchronously.
 */
#include "platform/ui/HostingView.h"

#include <QCoreApplication>
#include <QMouseEvent>

#include "platform/core/MainThread.h"

namespace platform::ui {

HostingView::HostingView(std::unique_ptr<QWidget> content, View* superview) : View(superview) {
    assertMainThread();
    content_ = content.release();
    if (content_) {
        // Qt's parent link now owns the widget, while the QPointer turns null if it is deleted
        // earlier. Reparenting hides a widget, hence the show.
        content_->setParent(this);
        content_->show();
    }
}

void HostingView::layout() {
    assertMainThread();
    if (content_) content_->setGeometry(QRect(QPoint(0, 0), size()));
}

void HostingView::mouseDown(const Event& event) { forwardMouse(QEvent::MouseButtonPress, event, Qt::LeftButton); }

void HostingView::mouseDragged(const Event& event) { forwardMouse(QEvent::MouseMove, event, Qt::LeftButton); }

void HostingView::mouseUp(const Event& event) { forwardMouse(QEvent::MouseButtonRelease, event, Qt::NoButton); }

void HostingView::forwardMouse(QEvent::Type type, const Event& event, Qt::MouseButtons buttons) {
    assertMainThread();
    if (!content_) return;
    const QPointF local = convertFromWindow(event.locationInWindow);
    // With no child at the point, the content itself is the target. For a child at (10, 20),
    // content point (15, 25) becomes (5, 5).
    QWidget* target = content_->childAt(local.toPoint());
    if (!target) target = content_;
    const QPointF point = target == content_ ? local : QPointF(target->mapFrom(content_.data(), local.toPoint()));
    // Qt names the button that changed, so a move has none; the held buttons go in separately.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent mouse(type, point, target->mapToGlobal(point), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &mouse);
}

}  // namespace platform::ui
