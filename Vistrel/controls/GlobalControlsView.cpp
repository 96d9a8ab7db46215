/*
 * Converts between slider travel and model values for five global sliders, and relays the moves of
 * two colour wheels to the owner. Data goes round in a loop: show stores the adjustment and places
 * the knobs, a user's move comes back through sliderChanged, and a callback hands the new value
 * out. The stored adjustment is not altered by that move, so the owner must call show again before
 * the knobs, texts and later edits start from the new value. Theme changes recolour the labels and
 * lay the views out again.
 */
#include "Vistrel/controls/GlobalControlsView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <QPainter>

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "platform/core/MainThread.h"
#include "platform/core/System.h"

namespace vistrel {

namespace {

// Share of the travel on either side of the centre that stands for 0. Both conversions below must
// use the same figure to remain inverses.
constexpr double kDeadZone = 0.06;

// Indexed like titleTexts; the constructor appends the double-click sentence to each entry.
const char* const kHelp[5] = {"Reshapes brightness mapping without overwriting your points.",
                              "Reshapes brightness mapping without overwriting your points.",
                              "Up for richer colour, down for less.", "Adjust overall colour warmth.",
                              "Adjust overall magenta/green balance."};

// Zero counts as positive, which does not matter here because both callers return before using it
// for 0.
double sign(double v) { return v < 0 ? -1 : 1; }

platform::ObserverToken observeAppearance(std::function<void()> changed) {
    return platform::System::current().notificationCenter().addObserver(
        appearanceChangedNotification, [changed = std::move(changed)](const platform::Notification&) { changed(); });
}

}  // namespace

// The flag is up only while the base class handles the key, so an action fired inside that call is
// read by editedValue as a step. An action fired after it would be read as a pointer position.
bool DeadZoneSlider::keyDown(const platform::ui::Event& event) {
    keyboardChange = true;
    const bool handled = ColourBrightnessSlider::keyDown(event);
    keyboardChange = false;
    return handled;
}

double DeadZoneSlider::editedValue(double stored) const {
    platform::assertMainThread();
    return keyboardChange ? deadZoneKeyboardValue(stored, value()) : deadZoneValue(value());
}

// The remaining 0.94 of the half travel carries the values: 0.5 gives 0.5 * 0.94 + 0.06 = 0.53,
// and 0.001 already sits at about 0.061. Magnitudes above 1 stop at the end, and NaN or infinity
// goes to the centre.
double deadZonePosition(double v) {
    if (v == 0 || !std::isfinite(v)) return 0;
    return sign(v) * (std::min(std::abs(v), 1.0) * (1 - kDeadZone) + kDeadZone);
}

// Inverse of deadZonePosition: 0.53 gives 0.47 / 0.94 = 0.5. Positions at or beyond an end return
// exactly 1 or -1, so no rounding error is left there.
double deadZoneValue(double p) {
    if (!std::isfinite(p) || std::abs(p) <= kDeadZone) return 0;
    if (std::abs(p) >= 1) return sign(p);
    return sign(p) * (std::abs(p) - kDeadZone) / (1 - kDeadZone);
}

// Adds the knob's movement to the value instead of converting the new position. From 0, a step to
// position 0.01 gives 0.01, where deadZoneValue would give 0 and the key would appear to do
// nothing.
double deadZoneKeyboardValue(double current, double position) {
    return std::clamp(current + (position - deadZonePosition(current)), -1.0, 1.0);
}

// The negated comparison also catches NaN, which compares false with everything and so shows as
// 0%.
std::string colourAmountText(double amount) {
    if (!(std::abs(amount) >= 0.5)) return "0%";
    char text[32];
    std::snprintf(text, sizeof text, "%+.0f%%", amount);
    return text;
}

// The order defines the control index that kHelp, normalisedValue, shownAmount and sliderChanged
// rely on; reorder them together.
const std::array<const char*, 5>& GlobalControlsView::titleTexts() {
    static const std::array<const char*, 5> titles = {"Brightness", "Contrast", "Colour saturation", "Temperature", "Tint"};
    return titles;
}

double GlobalControlsView::normalisedValue(const DisplayAdjustment& a, int index) {
    switch (index) {
        case 0: return a.gammaBrightness;
        case 1: return a.gammaContrast;
        // The factor 8 is undone in sliderChanged, so both places must change together.
        case 2: return a.saturationIndex / 8;
        case 3: return a.temperature;
        default: return a.tint;
    }
}

double GlobalControlsView::shownAmount(const DisplayAdjustment& a, int index) {
    // Saturation shows its effect, not its knob value: a scale of 1.25 reads as +25%. The other
    // controls show the normalised value, so -0.4 reads as -40%.
    if (index == 2) return (a.saturationScale() - 1) * 100;
    return normalisedValue(a, index) * 100;
}

GlobalControlsView::GlobalControlsView(View* superview) : View(superview) {
    for (int i = 0; i < 5; ++i) {
        auto* title = makeThemedLabel(titleTexts()[i], 11, fontWeight::medium);
        title->setAlignment(platform::ui::TextAlignment::centre);
        if (i == 2) title->setLineBreak(platform::ui::LineBreak::wordWrap);
        auto* value = makeThemedLabel("0%", 11, fontWeight::regular);
        value->setAlignment(platform::ui::TextAlignment::centre);
        auto* slider = new DeadZoneSlider();
        slider->setVertical(true);
        slider->setRange(-1, 1);
        slider->setValue(0);
        slider->globalFunction = i;
        slider->accessibilityLabel = titleTexts()[i];
        const std::string help = std::string(kHelp[i]) + " Double-click to reset.";
        slider->accessibilityHelp = help;
        setHoverHelp(help, slider);
        slider->action = [this, i] { sliderChanged(i); };
        addSubview(title);
        addSubview(value);
        addSubview(slider);
        titles[i] = title;
        values[i] = value;
        sliders[i] = slider;
    }
    // Registered after the arrays are filled, because themeChanged dereferences every title and
    // value.
    appearance_ = observeAppearance([this] { themeChanged(); });
    themeChanged();
}

void GlobalControlsView::show(const DisplayAdjustment& shown, const std::array<bool, 5>& enabled) {
    platform::assertMainThread();
    // Kept for sliderChanged, which takes from it the untouched half of a pair and the starting
    // value of a key step.
    adjustment = shown;
    for (int i = 0; i < 5; ++i) {
        sliders[i]->setValue(deadZonePosition(normalisedValue(shown, i)));
        sliders[i]->setEnabled(enabled[i]);
        const double alpha = enabled[i] ? 1 : 0.35;
        sliders[i]->setAlphaValue(alpha);
        titles[i]->setAlphaValue(alpha);
        values[i]->setAlphaValue(alpha);
        values[i]->setText(colourAmountText(shownAmount(shown, i)));
    }
}

// Brightness travels with contrast and temperature with tint, so a move of one sends the other as
// last shown. Saturation goes alone, scaled back to the model's range: 0.5 becomes 4.
void GlobalControlsView::sliderChanged(int index) {
    platform::assertMainThread();
    DeadZoneSlider* slider = sliders[index];
    if (!slider->isEnabled()) return;
    const double value = slider->editedValue(normalisedValue(adjustment, index));
    switch (index) {
        case 0:
            if (onGamma) onGamma(float(value), adjustment.gammaContrast);
            break;
        case 1:
            if (onGamma) onGamma(adjustment.gammaBrightness, float(value));
            break;
        case 2:
            if (onSaturation) onSaturation(value * 8);
            break;
        case 3:
            if (onBalance) onBalance(float(value), adjustment.tint);
            break;
        default:
            if (onBalance) onBalance(adjustment.temperature, float(value));
            break;
    }
}

void GlobalControlsView::themeChanged() {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    for (int i = 0; i < 5; ++i) {
        titles[i]->setTextColour(theme.foregroundColour());
        values[i]->setTextColour(theme.accentColour());
    }
    update();
    layout();
}

// Shrinks the titles until the word "Temperature" fits its column less 10 points. With a 100-point
// column and a measured width of 120, the ratio is 0.75 and the size 8.25. Ratios below 0.4,
// including negative ones in a very narrow view, stop at 4.4.
double GlobalControlsView::titlePointSize() const {
    platform::assertMainThread();
    const double s = textSizeScale();
    const double column = bounds().width() / 5;
    const double measured = textWidth(themeFont(11 * s, fontWeight::medium), "Temperature");
    const double r = measured > 0 ? (column - 10) / measured : 1;
    return r >= 0.4 ? 11 * std::min(r, 1.0) : 4.4;
}

void GlobalControlsView::layout() {
    platform::assertMainThread();
    const double column = bounds().width() / 5;
    const double h = std::ceil(std::max(textSizeScale(), 1.0) * 30);
    const double size = titlePointSize();
    for (int i = 0; i < 5; ++i) {
        titles[i]->setFont(systemFont(size, fontWeight::medium));
        titles[i]->setFrame(QRectF(column * i - 5, 6, column + 10, h));
        // At a text scale of 1 the title area is 30 high, the slider runs from 42 to 182 and the
        // value starts at 190. The slider must be placed first because the value is positioned
        // from its frame.
        sliders[i]->setFrame(QRectF(column * i + column / 2 - 16, h + 12, 32, 140));
        values[i]->setFrame(QRectF(column * i, sliders[i]->frame().bottom() + 8, column, 24));
    }
}

void GlobalControlsView::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme.surfaceColour());
    // Clipping cuts the card's shape without moving it, so the rounded corners stay at the corners
    // of the bounds.
    if (backgroundLimit) painter.setClipRect(*backgroundLimit);
    painter.drawRoundedRect(bounds(), theme.radius, theme.radius);
}

SimpleControlsView::SimpleControlsView(View* superview) : View(superview) {
    colour = new ColourWheelView();
    colour->tone = WheelTone::mid;
    colour->accessibilityLabel = "Colour shift";
    colour->accessibilityHelp = "Shifts Dark, Mid and Light colours together, keeping their balance.";
    setHoverHelp(colour->accessibilityHelp, colour);
    white = new ColourWheelView();
    white->tone = WheelTone::white;
    white->accessibilityLabel = "White shift";
    white->accessibilityHelp = "The same adjustment as Whites in Colours.";
    setHoverHelp(white->accessibilityHelp, white);
    // The wheels' callbacks hold only a weak reference to this token and test it before touching
    // any member, so a call arriving after the view is gone does nothing.
    std::weak_ptr<int> alive = alive_;
    colour->onChange = [this, alive](ColourOffset offset) {
        if (!alive.expired() && onColour) onColour(offset);
    };
    white->onChange = [this, alive](ColourOffset offset) {
        if (!alive.expired() && onWhite) onWhite(offset);
    };
    const char* names[2] = {"Colour shift", "White shift"};
    for (int i = 0; i < 2; ++i) {
        wheelTitles[i] = makeThemedLabel(names[i], 12, fontWeight::medium);
        wheelTitles[i]->setAlignment(platform::ui::TextAlignment::centre);
    }
    addSubview(colour);
    addSubview(white);
    addSubview(wheelTitles[0]);
    addSubview(wheelTitles[1]);
    appearance_ = observeAppearance([this] { themeChanged(); });
    themeChanged();
}

void SimpleControlsView::themeChanged() {
    platform::assertMainThread();
    for (ScalableLabel* title : wheelTitles) title->setTextColour(AppTheme::current().foregroundColour());
    for (View* view : subviews()) view->setNeedsDisplay();
    layout();
}

void SimpleControlsView::layout() {
    platform::assertMainThread();
    const double w = bounds().width();
    // Each wheel is centred in half of a strip that is itself centred in the view. At width 400
    // the wheels are 164 across, the strip is 368 and the wheels start at 26 and 210. At width 600
    // the strip stops at 480 and they start at 98 and 338.
    const double d = std::min((w - 72) / 2, 164.0);
    const double g = std::min(w - 32, 480.0);
    const double c = (g / 2 - d) / 2;
    ColourWheelView* wheels[2] = {colour, white};
    for (int i = 0; i < 2; ++i) {
        const double x = c + g * i / 2 + (w - g) / 2;
        wheels[i]->setFrame(QRectF(x, 8, d, d));
        wheelTitles[i]->setFrame(QRectF(x - 10, d + 13, d + 20, std::ceil(std::max(textSizeScale(), 1.0) * 20)));
    }
}

}  // namespace vistrel
