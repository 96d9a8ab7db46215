/*
 * Wraps each change of a slider from -1 to 1 in onBegin and onEnd, and snaps mouse drags to
 * alignment targets. mouseDown() prepares the detent, sendAction() applies it to each new value,
 * and didFinishDrag() clears it. Arrow keys and accessibility steps go to onStep first and use the
 * slider's own step only if it declines.
 */
#include "Vistrel/displays/ResolutionSlider.h"

#include <algorithm>
#include <memory>

#include "platform/core/MainThread.h"
#include "platform/ui/Event.h"

namespace vistrel {

ResolutionSlider::ResolutionSlider(const QRectF& frame) : HandleSlider(frame) {
    setCell(std::make_unique<ThemedSliderCell>());
    setRange(-1, 1);
    setValue(0);
}

void ResolutionSlider::mouseDown(const platform::ui::Event& event) {
    platform::assertMainThread();
    if (!isEnabled()) return;
    if (event.clickCount == 2) {
        HandleSlider::mouseDown(event);  // the reset: no begin or end
        return;
    }
    if (onBegin) onBegin();
    const double knobWidth = cell().knobRect(*this).width();
    // Points per unit of value, half the knob's travel. A slider 214 wide with a knob of 14 gives
    // 100, so a detent of 4 points covers 0.04 of the value.
    detentScale = std::max((bounds().width() - (knobWidth > 0 ? knobWidth : 14)) * 0.5, 1.0);
    detentTargets.clear();
    for (double target : alignmentTargets ? alignmentTargets() : std::vector<double>{})
        detentTargets.push_back(target * detentScale);
    alignmentDetent = ArrangementAxisDetent(value() * detentScale);
    // Set before the base class takes the press, so didFinishDrag() can pair onEnd with onBegin. A
    // double click leaves it false and ends without onEnd.
    pressed_ = true;
    HandleSlider::mouseDown(event);
}

void ResolutionSlider::didFinishDrag() {
    if (!pressed_) return;
    pressed_ = false;
    alignmentDetent.reset();
    detentTargets.clear();
    detentScale = 1;
    if (onAlignmentHeld) onAlignmentHeld(false);
    if (onEnd) onEnd();
}

void ResolutionSlider::sendAction() {
    if (alignmentDetent) {
        // The detent works in track points, so the value is scaled up and the result scaled back.
        // Outside a drag there is no detent and the value passes unchanged.
        const double raw = value() * detentScale;
        setValue(alignmentDetent->step(detentTargets, raw, kDetentThreshold) / detentScale);
        if (onAlignmentHeld) onAlignmentHeld(alignmentDetent->held.has_value());
    }
    HandleSlider::sendAction();
}

bool ResolutionSlider::keyDown(const platform::ui::Event& event) {
    platform::assertMainThread();
    using platform::ui::Key;
    int direction = 0;
    if (event.key == Key::rightArrow || event.key == Key::upArrow) direction = 1;
    if (event.key == Key::leftArrow || event.key == Key::downArrow) direction = -1;
    if (direction != 0 && onStep && onStep(direction)) return true;
    if (onBegin) onBegin();
    const bool handled = HandleSlider::keyDown(event);
    if (onEnd) onEnd();
    return handled;
}

bool ResolutionSlider::accessibilityStep(int direction) {
    if (onStep && onStep(direction)) return true;
    if (onBegin) onBegin();
    // Moves by 0.02, a hundredth of the range, and stops at the ends.
    setValue(direction > 0 ? std::min(value() + 0.02, 1.0) : std::max(value() - 0.02, -1.0));
    sendAction();
    if (onEnd) onEnd();
    return true;
}

bool ResolutionSlider::accessibilityPerformIncrement() { return accessibilityStep(1); }
bool ResolutionSlider::accessibilityPerformDecrement() { return accessibilityStep(-1); }

}  // namespace vistrel
