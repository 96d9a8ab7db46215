/*
 * Sliders whose handle reacts to the pointer, and the cells that paint them. HandleSlider keeps
 * two pieces of state, the pointer's place inside the bounds and whether a drag is running; the
 * cells read both through handleEmphasised() to choose the knob size. A single press goes through
 * mouseDown(), which opens the shared drag session before handing over to the base slider, and
 * trackingEnded() closes it and refreshes the hover state. A double click resets the value and
 * starts no drag.
 */
#include "Vistrel/ui/HandleSlider.h"

#include <algorithm>
#include <cmath>

#include <QLinearGradient>
#include <QPainter>

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/ControlDragSession.h"
#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/ui/ThemedDrawing.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/MainThread.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace vistrel {

using platform::ui::Application;
using platform::ui::CursorKind;
using platform::ui::Event;

HandleSlider::HandleSlider(const QRectF& frame) { setFrame(frame); }

void HandleSlider::updateCursor() {
    // A drag is tested before hover, so the closed hand stays even when the pointer has left the
    // bounds.
    platform::assertMainThread();
    auto& app = Application::shared();
    if (isEnabled() && draggingHandle_) app.setCursor(CursorKind::closedHand);
    else if (isEnabled() && pointerLocation_) app.setCursor(CursorKind::openHand);
    else app.setCursor(CursorKind::arrow);
}

void HandleSlider::trackPointer(const Event& event) {
    platform::assertMainThread();
    const bool allowed = isEnabled() && mayHover(*this);
    if (allowed) {
        const QPointF p = convertFromWindow(event.locationInWindow);
        // A point outside the bounds is stored as none, so a set pointerLocation_ means that the
        // pointer was over the slider when last tracked.
        pointerLocation_ = bounds().contains(p) ? std::optional<QPointF>(p) : std::nullopt;
    } else {
        pointerLocation_.reset();
    }
    update();
}

void HandleSlider::setEnabled(bool enabled) {
    platform::assertMainThread();
    Slider::setEnabled(enabled);
    // Disabling in mid-drag drops the hover and drag state at once. The session is ended only if
    // this slider owns it, so another control's drag is not cut short.
    if (!enabled) {
        pointerLocation_.reset();
        draggingHandle_ = false;
        auto& session = ControlDragSession::shared();
        if (session.owner() == this) session.end();
    }
    if (auto* w = window()) w->invalidateCursorRectsForView(this);
}

void HandleSlider::resetCursorRects() {
    platform::assertMainThread();
    if (isEnabled() && isReachableThroughOverlay(this)) addCursorRect(bounds(), CursorKind::openHand);
}

void HandleSlider::viewDidMoveToWindow() {
    platform::assertMainThread();
    if (auto* w = window()) w->setAcceptsMouseMovedEvents(true);
}

void HandleSlider::updateTrackingAreas() {
    platform::assertMainThread();
    installHoverTrackingArea(*this, platform::ui::tracking::mouseMoved | platform::ui::tracking::enabledDuringMouseDrag);
}

void HandleSlider::mouseEntered(const Event& event) {
    platform::assertMainThread();
    trackPointer(event);
}
void HandleSlider::mouseMoved(const Event& event) {
    platform::assertMainThread();
    trackPointer(event);
}

void HandleSlider::mouseExited(const Event&) {
    platform::assertMainThread();
    pointerLocation_.reset();
    update();
}

// The range -1 to 1 gives 0, 0.2 to 1 gives 0.2, and -5 to -2 gives -2.
double HandleSlider::resetValue(double min, double max) { return std::min(std::max(min, 0.0), max); }

void HandleSlider::mouseDown(const Event& event) {
    platform::assertMainThread();
    if (!isEnabled()) return;
    trackPointer(event);
    if (event.clickCount == 2) {
        if (auto* w = window()) w->makeFirstResponder(this);
        // onReset replaces both the value change and the action, so the callback has to do
        // whatever the reset requires, including telling listeners.
        if (onReset) {
            onReset();
        } else {
            setValue(resetValue(minValue(), maxValue()));
            sendAction();
        }
        update();
        return;
    }
    // The flag is set before display() so that this drawing already shows the enlarged knob, and
    // the session is running before the base class handles the press.
    draggingHandle_ = true;
    ControlDragSession::shared().begin(this);
    display();
    Slider::mouseDown(event);
}

void HandleSlider::trackingEnded(const Event&) {
    draggingHandle_ = false;
    auto& session = ControlDragSession::shared();
    // The session may already have ended, for example when the window resigned key, or belong to
    // another control by now; then it is left alone.
    if (session.owner() == this) session.end();
    if (auto* w = window()) {
        // The release can happen far outside the slider, so the hover state is worked out afresh
        // from the window's current mouse position.
        const QPointF p = convertFromWindow(w->mouseLocationOutsideOfEventStream());
        pointerLocation_ = bounds().contains(p) ? std::optional<QPointF>(p) : std::nullopt;
        updateCursor();
        w->invalidateCursorRectsForView(this);
    }
    update();
    didFinishDrag();
}

// The knob is enlarged during a drag wherever the pointer is, otherwise only with the pointer in a
// 22 by 22 square around the knob's centre. For a centre at x 50 that is x 39 to 61, wider than
// the drawn knob. Sliders of other classes and disabled ones never qualify.
bool handleEmphasised(const platform::ui::Slider& slider, const QRectF& knob) {
    auto* handle = dynamic_cast<const HandleSlider*>(&slider);
    if (!handle || !handle->isEnabled()) return false;
    if (handle->draggingHandle()) return true;
    if (!handle->pointerLocation()) return false;
    const QRectF square(knob.center() - QPointF(11, 11), QSizeF(22, 22));
    return square.contains(*handle->pointerLocation());
}

void ThemedSliderCell::drawBar(QPainter& painter, const QRectF& bar, bool, platform::ui::Slider& slider) {
    platform::assertMainThread();
    const AppTheme t = AppTheme::current();
    const double mid = bar.center().y();
    painter.fillPath(roundedRect(QRectF(bar.left(), mid - 2.5, bar.width(), 5), 2.5), t.foregroundColour(0.12));
    // The lower limit avoids a division by zero when minimum and maximum are equal.
    const double span = std::max(slider.maxValue() - slider.minValue(), 0.0001);
    const double v = bar.left() + (slider.value() - slider.minValue()) / span * bar.width();
    const bool twoSided = slider.minValue() < 0;
    // With a negative minimum the fill grows from the bar's middle, otherwise from its left end.
    // Example: range -1 to 1 on a bar from 0 to 100: value 0.5 gives v = 75 and a fill from 50 to
    // 75, value -0.5 gives v = 25 and a fill from 25 to 50.
    const double u = twoSided ? bar.center().x() : bar.left();
    QColor fill = t.accentColour();
    fill.setAlphaF(slider.isEnabled() ? 1.0f : 0.35f);
    // min() and abs() let the fill run to either side of u, and the 0.5 minimum keeps a sliver
    // visible when v equals u.
    painter.fillPath(roundedRect(QRectF(std::min(u, v), mid - 2.5, std::max(std::abs(v - u), 0.5), 5), 2.5), fill);
    if (twoSided) {
        painter.setPen(QPen(t.secondaryColour(0.55), 1));
        painter.drawLine(QPointF(u, mid - 5), QPointF(u, mid + 5));
    }
}

void ThemedSliderCell::drawKnob(QPainter& painter, const QRectF& knob, platform::ui::Slider& slider) {
    platform::assertMainThread();
    const AppTheme t = AppTheme::current();
    const bool emphasised = handleEmphasised(slider, knob);
    const double r = emphasised ? 8.5 : 7;
    const QRectF circle(knob.center() - QPointF(r, r), QSizeF(2 * r, 2 * r));
    // Keyboard focus shows as an accent-coloured knob; without focus the knob is the foreground
    // colour in a dark theme and white in a light one.
    QColor fill = slider.isFirstResponder() ? t.accentColour() : (t.dark ? t.foregroundColour() : QColor(Qt::white));
    QPainterPath path;
    path.addEllipse(circle);
    if (!t.isQuenlixFamily()) fillWithShadow(painter, path, fill, emphasised ? 0.32 : 0.22, emphasised ? 4.5 : 3);
    else painter.fillPath(path, fill);
    QPainterPath dot;
    dot.addEllipse(knob.center(), 2, 2);
    painter.fillPath(dot, t.accentColour());
}

ThemedSlider::ThemedSlider(const QRectF& frame) : HandleSlider(frame) { setCell(std::make_unique<ThemedSliderCell>()); }

// The bar stops half a knob short of the top and bottom, so a knob centred on either end has room
// inside the bounds. A slider shorter than one knob gets a height of 0 rather than a negative one.
QRectF ColourBrightnessSliderCell::barRect(const platform::ui::Slider& slider) const {
    platform::assertMainThread();
    const QRectF b = slider.bounds();
    const double r = kKnobSide / 2;
    return QRectF(b.x(), b.y() + r, b.width(), std::max(b.height() - 2 * r, 0.0));
}

namespace {
QColor grey(double level) { return QColor::fromRgbF(static_cast<float>(level), static_cast<float>(level), static_cast<float>(level)); }
QColor rgbF(double r, double g, double b) {
    // Channels are clamped because QColor::fromRgbF expects values from 0 to 1.
    auto u = [](double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); };
    return QColor::fromRgbF(u(r), u(g), u(b));
}
// Three stops from the low end (visual bottom) to the top over `rect`.
void fillStops(QPainter& painter, const QRectF& rect, QColor a, QColor b, QColor c) {
    QLinearGradient g(QPointF(rect.center().x(), rect.bottom()), QPointF(rect.center().x(), rect.top()));
    g.setColorAt(0, a);
    g.setColorAt(0.5, b);
    g.setColorAt(1, c);
    painter.fillRect(rect, g);
}
}  // namespace

void ColourBrightnessSliderCell::drawBar(QPainter& painter, const QRectF& passed, bool, platform::ui::Slider& slider) {
    platform::assertMainThread();
    auto* colourSlider = dynamic_cast<ColourBrightnessSlider*>(&slider);
    // The strip is 24 wide about the passed bar's centre, whatever that bar's own width; the 12
    // and 8 wide columns below divide this 24 exactly.
    const QRectF bar(passed.center().x() - 12, passed.top(), 24, passed.height());
    painter.save();
    painter.setClipPath(roundedRect(bar, 6));
    const QColor c = colourSlider ? colourSlider->colour.toRgb() : QColor(Qt::red);
    const double r = c.redF(), g = c.greenF(), b = c.blueF();
    const std::optional<int> fn = colourSlider ? colourSlider->globalFunction : std::nullopt;
    // No function, or one outside 0 to 4, shows the slider's own colour. For a channel of 0.5 the
    // saturation ramp runs 1, 0.75, 0.5 from bottom to top, and the other ramp 0.05, 0.5, 0.93.
    if (!fn || *fn > 4 || *fn < 0) {
        if (colourSlider && colourSlider->showsSaturation)
            fillStops(painter, bar, Qt::white, rgbF(r * 0.5 + 0.5, g * 0.5 + 0.5, b * 0.5 + 0.5), c);
        else
            fillStops(painter, bar, rgbF(r * 0.1, g * 0.1, b * 0.1), c, rgbF(r * 0.14 + 0.86, g * 0.14 + 0.86, b * 0.14 + 0.86));
    } else if (*fn == 0) {
        fillStops(painter, bar, Qt::black, grey(0.5), Qt::white);
    } else if (*fn == 1) {
        // Both halves start at the same mid grey at the bottom; going up, the left one darkens to
        // black and the right one lightens to white, so the difference between them grows with the
        // value.
        fillStops(painter, QRectF(bar.left(), bar.top(), 12, bar.height()), grey(0.5), grey(0.25), Qt::black);
        fillStops(painter, QRectF(bar.left() + 12, bar.top(), 12, bar.height()), grey(0.5), grey(0.75), Qt::white);
    } else if (*fn == 2) {
        // Three columns, one per hue, go from a shared grey at the bottom to full saturation at
        // the top.
        const double hues[] = {0.02, 0.33, 0.6};
        for (int i = 0; i < 3; ++i)
            fillStops(painter, QRectF(bar.left() + 8 * i, bar.top(), 8, bar.height()), grey(0.65),
                      hsbColour(hues[i], 0.5, 0.85), hsbColour(hues[i], 1, 1));
    } else if (*fn == 3) {
        fillStops(painter, bar, rgbF(0.08, 0.55, 1.0), grey(0.68), rgbF(1.0, 0.78, 0.22));
    } else {
        fillStops(painter, bar, rgbF(0.12, 0.8, 0.25), grey(0.68), rgbF(0.95, 0.2, 0.73));
    }
    painter.restore();
}

void ColourBrightnessSliderCell::drawKnob(QPainter& painter, const QRectF& knob, platform::ui::Slider& slider) {
    platform::assertMainThread();
    const bool emphasised = handleEmphasised(slider, knob);
    const double r = emphasised ? 7.5 : 6;
    QPainterPath path;
    path.addEllipse(knob.center(), r, r);
    if (AppTheme::current().isQuenlixFamily()) painter.fillPath(path, Qt::white);
    else fillWithShadow(painter, path, Qt::white, emphasised ? 0.55 : 0.45, emphasised ? 5 : 4);
}

ColourBrightnessSlider::ColourBrightnessSlider(const QRectF& frame) : HandleSlider(frame) {
    colour = hsbColour(0, 0.9, 0.98);
    setCell(std::make_unique<ColourBrightnessSliderCell>());
    // The range is set before the value, and 0 lies at its middle, which is also where
    // resetValue() returns the slider on a double click.
    setRange(-1, 1);
    setValue(0);
    setVertical(true);
}

}  // namespace vistrel
