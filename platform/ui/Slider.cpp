/*
 * Maps a value in a range to a knob position and back again. The cell turns the value into bar and
 * knob rectangles for drawing, and valueAt inverts the same bar geometry for the pointer. Presses,
 * drags and arrow keys all go through setValue, which clamps and repaints, and then send the
 * action; setValue alone does not send it.
 */
#include "platform/ui/Slider.h"

#include <algorithm>
#include <cmath>

#include <QPainter>

#include "platform/core/MainThread.h"

namespace platform::ui {

QRectF SliderCell::barRect(const Slider& slider) const {
    const QRectF b = slider.bounds();
    // The bar is inset by half a knob at both ends, so the knob stays within the bounds at either
    // extreme. A 120 wide horizontal slider has a bar from 10 to 110.
    const double r = kKnobSide / 2;
    if (slider.isVertical()) return QRectF(b.x(), b.y() + r, b.width(), std::max(b.height() - 2 * r, 0.0));
    return QRectF(b.x() + r, b.center().y() - 2, std::max(b.width() - 2 * r, 0.0), 4);
}

QRectF SliderCell::knobRect(const Slider& slider) const {
    const QRectF bar = barRect(slider);
    const double span = slider.maxValue() - slider.minValue();
    // An empty range would divide by zero, so the knob then rests at the minimum end.
    const double f = span > 0 ? (slider.value() - slider.minValue()) / span : 0;
    const double r = kKnobSide / 2;
    if (slider.isVertical()) {
        // The y axis grows downwards, so a larger value is measured up from the bar's bottom.
        const double y = bar.bottom() - f * bar.height();
        return QRectF(slider.bounds().center().x() - r, y - r, kKnobSide, kKnobSide);
    }
    const double x = bar.left() + f * bar.width();
    return QRectF(x - r, slider.bounds().center().y() - r, kKnobSide, kKnobSide);
}

void SliderCell::drawBar(QPainter& painter, const QRectF& bar, bool, Slider&) { painter.fillRect(bar, Qt::gray); }

void SliderCell::drawKnob(QPainter& painter, const QRectF& knob, Slider&) {
    painter.setBrush(Qt::white);
    painter.drawEllipse(knob);
}

Slider::Slider(View* superview) : View(superview), cell_(std::make_unique<SliderCell>()) {}

void Slider::setCell(std::unique_ptr<SliderCell> cell) {
    if (cell) cell_ = std::move(cell);
    update();
}

void Slider::setRange(double min, double max) {
    assertMainThread();
    min_ = min;
    // A maximum below the minimum is raised to it, because the clamp in setValue needs ordered
    // limits. The current value is then fitted to the new range.
    max_ = std::max(min, max);
    setValue(value_);
}

void Slider::setValue(double value) {
    assertMainThread();
    // A NaN would pass through the clamp unchanged, so values that are not finite become the
    // minimum.
    if (!std::isfinite(value)) value = min_;
    value = std::clamp(value, min_, max_);
    if (value == value_) return;
    value_ = value;
    update();
}

void Slider::setVertical(bool vertical) {
    vertical_ = vertical;
    update();
}

void Slider::setEnabled(bool enabled) {
    assertMainThread();
    if (enabled == enabled_) return;
    enabled_ = enabled;
    update();
}

void Slider::sendAction() {
    if (action) action();
}

double Slider::valueAt(QPointF point) const {
    const QRectF bar = cell_->barRect(*this);
    double f = 0;
    if (vertical_) f = bar.height() > 0 ? (bar.bottom() - point.y()) / bar.height() : 0;
    else f = bar.width() > 0 ? (point.x() - bar.left()) / bar.width() : 0;
    // Points beyond the bar's ends count as the ends. On a bar from 10 to 110 with range 0 to 1, x
    // = 35 gives 0.25.
    return min_ + std::clamp(f, 0.0, 1.0) * (max_ - min_);
}

void Slider::drawRect(QPainter& painter, const QRectF&) {
    cell_->drawBar(painter, cell_->barRect(*this), true, *this);
    cell_->drawKnob(painter, cell_->knobRect(*this), *this);
}

void Slider::mouseDown(const Event& event) {
    assertMainThread();
    if (!enabled_) return;
    tracking_ = true;
    setValue(valueAt(convertFromWindow(event.locationInWindow)));
    // A press sends the action even when the value stays the same, while a drag sends it only
    // after a change.
    sendAction();
}

void Slider::mouseDragged(const Event& event) {
    if (!tracking_ || !enabled_) return;
    const double before = value_;
    setValue(valueAt(convertFromWindow(event.locationInWindow)));
    if (value_ != before) sendAction();
}

void Slider::mouseUp(const Event& event) {
    assertMainThread();
    // Only tracking is checked, so a slider disabled during a press still ends it and runs
    // trackingEnded.
    if (!tracking_) return;
    tracking_ = false;
    trackingEnded(event);
}

bool Slider::keyDown(const Event& event) {
    if (!enabled_) return false;
    const double step = (max_ - min_) / 20;
    double next = value_;
    switch (event.key) {
        case Key::leftArrow:
        case Key::downArrow: next -= step; break;
        case Key::rightArrow:
        case Key::upArrow: next += step; break;
        // Returning false reports the key as not handled.
        default: return false;
    }
    setValue(next);
    sendAction();
    return true;
}

}  // namespace platform::ui
