/*
 * Draws twelve spokes around the view's centre, with a repeating main run loop timer advancing the
 * step that picks the brightest one. Starting while already running changes nothing, and stopping
 * drops the timer.
 */
#include "platform/ui/ProgressIndicator.h"

#include <cmath>
#include <numbers>

#include <QPainter>

#include "platform/core/MainThread.h"
#include "platform/core/System.h"

namespace platform::ui {

ProgressIndicator::ProgressIndicator(View* superview) : View(superview) {}

ProgressIndicator::~ProgressIndicator() { stopAnimation(); }

void ProgressIndicator::startAnimation() {
    assertMainThread();
    if (timer_) return;
    std::weak_ptr<int> alive = alive_;
    timer_ = System::current().mainRunLoop().scheduleRepeating(Seconds(1.0 / 12), [this, alive] {
        // The timer's callback captures a raw this, so a tick after destruction must stop here,
        // before touching any member.
        if (alive.expired()) return;
        step_ = (step_ + 1) % 12;
        update();
    });
}

void ProgressIndicator::stopAnimation() {
    assertMainThread();
    if (timer_) timer_->cancel();
    timer_.reset();
}

void ProgressIndicator::drawRect(QPainter& painter, const QRectF&) {
    const QPointF c = bounds().center();
    const double r = std::min(bounds().width(), bounds().height()) / 2;
    for (int i = 0; i < 12; ++i) {
        const double a = (i * 30.0) * std::numbers::pi / 180;
        // Adding 12 keeps the remainder from going negative. With step_ 3, spoke 3 gets alpha 1,
        // spoke 4 gets 0.9375 and spoke 2 gets 0.3125.
        const double fade = ((i - step_ + 12) % 12) / 12.0;
        painter.setPen(QPen(QColor::fromRgbF(0.5f, 0.5f, 0.5f, static_cast<float>(0.25 + 0.75 * (1 - fade))), r * 0.18,
                            Qt::SolidLine, Qt::RoundCap));
        const QPointF d(std::cos(a), std::sin(a));
        painter.drawLine(c + d * r * 0.45, c + d * r * 0.9);
    }
}

}  // namespace platform::ui
