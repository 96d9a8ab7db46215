/*
 * Draws the retro panel's filter cards, pattern size buttons and switches, and works out where
 * everything on the panel goes. Free functions give the filters and controls their texts and
 * convert between a control's value and its slider position. A RetroSliderRow joins a slider to
 * those conversions and reports new values through its callbacks rather than storing them.
 * RetroControlsLayout computes plain rectangles from the panel width, the text scale and the
 * chosen filter, and its row heights must agree with what RetroSliderRow::layout places inside
 * them.
 */
#include "Vistrel/retro/interaction/RetroPanelControls.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "platform/core/MainThread.h"

namespace vistrel {

namespace retropanel {

// Never below 1: with a text scale of 0.8 the fonts made by scaledFont shrink, but the distances
// and boxes keep their normal size. At 1.5 both grow together.
double layoutScale() { return std::max(textSizeScale(), 1.0); }

QFont scaledFont(const QFont& base) { return resizedFont(themedFont(base), fontPointSize(base) * textSizeScale()); }

QPainterPath rounded(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

// A soft shadow under a rounded shape: a few widening translucent copies.
void drawShadow(QPainter& painter, const QRectF& rect, double radius, double alpha, double blur, QPointF offset) {
    painter.save();
    painter.setPen(Qt::NoPen);
    // At least one step, so a blur of 0 doesn't divide by zero. A blur of 3 draws copies grown by
    // 3, 2 and 1, each with a third of the alpha; they overlap most near the shape, which makes
    // the shadow densest there and fade outwards. The corner radius grows with the copy to keep
    // the corners parallel.
    const int steps = std::max(1, int(std::ceil(blur)));
    for (int i = steps; i >= 1; --i) {
        const double grow = blur * i / steps;
        painter.setBrush(QColor::fromRgbF(0, 0, 0, alpha / steps));
        painter.drawPath(rounded(rect.adjusted(-grow, -grow, grow, grow).translated(offset), radius + grow));
    }
    painter.restore();
}

// Controls whose values run to both sides of zero. They get a sign in their value text and a
// resting zone around zero on the slider. Sharpness behaves alike but runs to 10 instead of 1, so
// callers test for it separately.
bool isSignedControl(RetroControl c) {
    return c == RetroControl::brightness || c == RetroControl::contrast || c == RetroControl::saturation ||
           c == RetroControl::chromaDelay || c == RetroControl::ghostOffset;
}

}  // namespace retropanel

std::string retroFilterName(RetroFilter filter) {
    // There is no default case, so a compiler can warn when a filter is added without a name. The
    // empty string after the switch covers values outside the enumeration.
    switch (filter) {
        case RetroFilter::off: return "Off";
        case RetroFilter::custom: return "Custom";
        case RetroFilter::greenTerminal: return "Green Terminal";
        case RetroFilter::amberTerminal: return "Amber Terminal";
        case RetroFilter::colourCRT: return "Colour CRT";
        case RetroFilter::monochromeTV: return "B&W Television";
        case RetroFilter::vhs: return "VHS";
        case RetroFilter::arcadePortrait: return "Arcade Portrait";
        case RetroFilter::arcadeLandscape: return "Arcade Landscape";
    }
    return "";
}

std::string retroFilterSubtitle(RetroFilter filter) {
    switch (filter) {
        case RetroFilter::off: return "Original display";
        case RetroFilter::custom: return "Your own retro effects · original resolution";
        case RetroFilter::greenTerminal: return "Soft green phosphor · quiet glass";
        case RetroFilter::amberTerminal: return "Warm amber phosphor · crisp type";
        case RetroFilter::colourCRT: return "Fine RGB grille · luminous colour";
        case RetroFilter::monochromeTV: return "Monochrome signal · rounded glass";
        case RetroFilter::vhs: return "Soft chroma · tape tracking";
        case RetroFilter::arcadePortrait: return "Vertical arcade · steady phosphor";
        case RetroFilter::arcadeLandscape: return "Wide arcade · steady phosphor";
    }
    return "";
}

std::string retroFilterHelp(RetroFilter filter) {
    std::string help = retroFilterSubtitle(filter);
    if (isArcadeFilter(filter)) help += "\nDesigned to work with retro games running in full screen mode.";
    return help;
}

std::vector<RetroControl> retroPanelControls(RetroFilter filter) {
    using C = RetroControl;
    // The order matters: RetroControlsLayout fills its slider rectangles in this order, so the
    // rectangle at an index belongs to the control at the same index. The key clack volume, where
    // present, comes first and shifts the others by one.
    std::vector<RetroControl> list;
    if (filter == RetroFilter::greenTerminal || filter == RetroFilter::amberTerminal || filter == RetroFilter::colourCRT)
        list.push_back(C::keyClackVolume);
    for (C c : {C::brightness, C::contrast, C::saturation, C::curvature, C::reflections, C::glow, C::flicker,
                C::persistence, C::vignette, C::vignetteFlicker, C::scanlines, C::mask, C::sharpness, C::ghostOffset,
                C::ghostIntensity, C::chromaBleed, C::chromaDelay, C::tracking, C::vhsScan, C::noise, C::detunedNoise,
                C::beam, C::beamSpeed})
        list.push_back(c);
    return list;
}

std::string retroControlTitle(RetroControl control) {
    switch (control) {
        case RetroControl::keyClackVolume: return "Key clack volume";
        case RetroControl::brightness: return "Brightness";
        case RetroControl::contrast: return "Contrast";
        case RetroControl::saturation: return "Retro colour saturation";
        case RetroControl::curvature: return "Screen curvature";
        case RetroControl::reflections: return "Reflections";
        case RetroControl::glow: return "Glow";
        case RetroControl::flicker: return "Flicker";
        case RetroControl::persistence: return "Phosphor persistence";
        case RetroControl::vignette: return "Vignette";
        case RetroControl::vignetteFlicker: return "Vignette flicker";
        case RetroControl::scanlines: return "Scanlines";
        case RetroControl::mask: return "Phosphor grille";
        case RetroControl::sharpness: return "Blur";
        case RetroControl::ghostOffset: return "Ghost offset";
        case RetroControl::ghostIntensity: return "Ghost intensity";
        case RetroControl::chromaBleed: return "Colour bleed";
        case RetroControl::chromaDelay: return "Colour delay";
        case RetroControl::tracking: return "Tracking wobble";
        case RetroControl::vhsScan: return "VHS scanning";
        case RetroControl::noise: return "Tape noise";
        case RetroControl::detunedNoise: return "Detuned TV noise";
        case RetroControl::beam: return "Beam amount";
        case RetroControl::beamSpeed: return "Beam speed";
    }
    return "";
}

std::string retroControlValueText(RetroControl control, double value) {
    char text[32];
    // Sharpness is shown as a plain signed number, so 2.5 gives "+2.5", and values that are
    // practically zero lose their sign. The other signed controls show percent: 0.25 gives "+25%",
    // while an unsigned 0.25 gives "25%".
    if (control == RetroControl::sharpness) {
        if (std::fabs(value) < 0.005) return "0";
        std::snprintf(text, sizeof text, "%+.1f", value);
    } else if (control == RetroControl::beamSpeed) {
        std::snprintf(text, sizeof text, "%.2f Hz", value);
    } else if (retropanel::isSignedControl(control)) {
        std::snprintf(text, sizeof text, "%+.0f%%", value * 100);
    } else {
        std::snprintf(text, sizeof text, "%.0f%%", value * 100);
    }
    return text;
}

bool isRetroMotionControl(RetroControl c) {
    using C = RetroControl;
    return c == C::flicker || c == C::persistence || c == C::vignetteFlicker || c == C::beam || c == C::beamSpeed ||
           c == C::tracking || c == C::vhsScan || c == C::noise || c == C::detunedNoise;
}

// The inverse of retroSliderValue for pointer moves. Zero sits in the middle and any other value
// starts beyond a 6% zone around it: 0.5 becomes 0.5 * 0.94 + 0.06 = 0.53, and a sharpness of 5
// becomes 5.3. Values past the end are held at the end. Change 0.94 and 0.06 in both functions or
// the knob will jump after a drag.
double retroSliderPosition(RetroControl control, double value) {
    if (!retropanel::isSignedControl(control) && control != RetroControl::sharpness) return value;
    const double s = control == RetroControl::sharpness ? 10 : 1;
    if (value == 0) return 0;
    return (value > 0 ? 1 : -1) * (std::min(std::fabs(value) / s, 1.0) * 0.94 + 0.06) * s;
}

double retroSliderValue(RetroControl control, double p, bool byKey, double current) {
    if (retropanel::isSignedControl(control) || control == RetroControl::sharpness) {
        const double s = control == RetroControl::sharpness ? 10 : 1;
        // A key press counts as a step from the current value, bypassing the zone around zero.
        // From 0.5 the knob stands at 0.53; a key that moves it to 0.54 gives 0.51. Without this,
        // a small step from zero would land inside the zone and be turned back into zero. It
        // relies on the slider having stood at the position of the current value.
        if (byKey) return std::clamp(current + p - retroSliderPosition(control, current), -s, s);
        const double t = p / s, a = std::fabs(t), sign = t < 0 ? -1 : 1;
        // A pointer within 6% of the middle gives exactly zero, which makes neutral easy to hit.
        // Beyond it the rest is stretched over the full range: 0.53 gives (0.53 - 0.06) / 0.94 =
        // 0.5.
        if (a <= 0.06) return 0;
        if (a < 1) return sign * (a - 0.06) / 0.94 * s;
        return sign * s;
    }
    if (control == RetroControl::beamSpeed || byKey) return p;
    // Dragging an unsigned control close to its lower end snaps to off: 0.01 gives 0, 0.02 stays
    // 0.02. Beam speed and key steps skip the snap, so small values remain reachable with the
    // keyboard.
    return p < 0.015 ? 0 : p;
}

// ---- RetroThumbnailButton --------------------------------------------------

RetroThumbnailButton::RetroThumbnailButton(RetroFilter f) : filter(f) {
    setButtonType(platform::ui::ButtonType::toggle);
    setBordered(false);
    setTitle(retroFilterName(f));
    accessibilityLabel = retroFilterName(f);
    accessibilityHelp = retroFilterHelp(f);
    setHoverHelp(retroFilterHelp(f), this);
}

void RetroThumbnailButton::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    using retropanel::rounded;
    const AppTheme theme = AppTheme::current();
    const bool on = isOn(), focused = isFirstResponder(), enabled = isEnabled();
    const QColor card = on ? theme.insetColour() : theme.surfaceColour();
    const QRectF b = bounds();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    if (!theme.isQuenlixFamily()) {
        const double alpha = !enabled ? 0.05 : theme.dark ? 0.26 : 0.13;
        const QRectF shape = b.adjusted(3, 3, -3, -3);
        retropanel::drawShadow(painter, shape, 14, alpha, focused ? 5 : 3, QPointF(0, 1));
        painter.setBrush(focused ? blended(card, 0.22, theme.accentColour()) : card);
        painter.drawPath(rounded(shape, 14));
    } else {
        painter.setBrush(card);
        painter.setPen(QPen(theme.borderColour(), 1));
        painter.drawPath(rounded(b.adjusted(4, 4, -4, -4), 8));
        if (focused) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(theme.accentColour(), 2));
            painter.drawPath(rounded(b.adjusted(2, 2, -2, -2), 10));
        }
        // The border and focus ring above leave a pen behind. It is cleared here because the
        // circle of the tick further down is filled without setting a pen and would otherwise get
        // an outline.
        painter.setPen(Qt::NoPen);
    }
    // The picture area leaves 34 points free below it. The title box starts 10 under the picture
    // and is 24 high, so it ends exactly at the card's lower edge.
    const QRectF P(4, 4, b.width() - 8, b.height() - 38);
    painter.save();
    painter.setClipPath(rounded(P, 12));
    painter.fillRect(P, theme.isQuenlixFamily() ? theme.insetColour() : QColor(17, 37, 42));
    if (preview && !preview->isNull() && P.width() > 0 && P.height() > 0) {
        // The larger of the two ratios makes the picture cover the area, with the overhang cut off
        // by the clip path. A 320 by 240 picture in a 160 by 90 area gets max(0.5, 0.375) = 0.5,
        // is drawn at 160 by 120 and loses 15 points at the top and at the bottom.
        const double scale = std::max(P.width() / preview->width(), P.height() / preview->height());
        const QSizeF size(preview->width() * scale, preview->height() * scale);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setOpacity(enabled ? 1.0 : 0.4);
        painter.drawImage(QRectF(P.center() - QPointF(size.width() / 2, size.height() / 2), size), *preview);
        painter.setOpacity(1);
    } else {
        painter.setFont(retropanel::scaledFont(systemFont(10)));
        painter.setPen(theme.isQuenlixFamily() ? theme.secondaryColour() : QColor(188, 208, 204));
        const QRectF box = P.adjusted(8, P.height() / 2 - 8, -8, -(P.height() / 2 - 8));
        const QString text = painter.fontMetrics().elidedText("Loading example…", Qt::ElideRight, int(box.width()));
        painter.drawText(box, Qt::AlignCenter, text);
    }
    painter.restore();
    if (on) {
        const QRectF mark(P.right() - 23, P.top() + 6, 17, 17);
        painter.setBrush(theme.accentColour());
        painter.drawEllipse(mark);
        painter.setFont(retropanel::scaledFont(systemFont(11, fontWeight::bold)));
        painter.setPen(theme.backgroundColour());
        painter.drawText(mark.translated(0, -1), Qt::AlignCenter, "✓");
    }
    painter.setFont(retropanel::scaledFont(systemFont(11, on ? fontWeight::semibold : fontWeight::medium)));
    painter.setPen(on ? theme.accentColour() : theme.foregroundColour());
    const QRectF titleBox(2, P.bottom() + 10, b.width() - 4, 24);
    const QString title = painter.fontMetrics().elidedText(QString::fromStdString(this->title()), Qt::ElideRight,
                                                           int(titleBox.width()));
    painter.drawText(titleBox, Qt::AlignHCenter | Qt::AlignTop, title);
}

// ---- RetroPatternSizeButton ------------------------------------------------

RetroPatternSizeButton::RetroPatternSizeButton(const QRectF& frame) : ThemedButton(frame) {}

void RetroPatternSizeButton::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    const bool on = isOn(), enabled = isEnabled();
    const double opacity = enabled ? 1.0 : 0.35;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor fill = on ? theme.accentColour() : theme.insetColour();
    // The alphas multiply: an unselected button has 0.45, or 0.95 under the pointer, and a
    // disabled one is further reduced to 0.35 of that.
    fill.setAlphaF(on ? opacity : (hovering() ? 0.95 : 0.45) * opacity);
    painter.setBrush(fill);
    painter.drawPath(retropanel::rounded(bounds().adjusted(0.5, 0.5, -0.5, -0.5), 3));
    const QFont base = theme.isQuenlixFamily() ? interFont(8.5, 550) : systemFont(8.5, on ? fontWeight::bold : fontWeight::medium);
    const QFont font = retropanel::scaledFont(base);
    QColor text = on ? theme.backgroundColour() : theme.foregroundColour();
    text.setAlphaF(opacity);
    painter.setFont(font);
    painter.setPen(text);
    const QString label = QString::fromStdString(title());
    // The label is centred by its measured width, but its height comes from textBaseline, which
    // RetroSliderRow::layout sets so that the label shares a baseline with the value text beside
    // it.
    const double width = QFontMetricsF(font).horizontalAdvance(label);
    // The label's top lies an ascender above the baseline.
    painter.drawText(QPointF((bounds().width() - width) / 2, textBaseline), label);
}

// ---- RetroSwitch -----------------------------------------------------------

RetroSwitch::RetroSwitch() {
    setButtonType(platform::ui::ButtonType::toggle);
    setBordered(false);
}

void RetroSwitch::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    const QRectF b = bounds();
    const QRectF track(1, (b.height() - 22) / 2, b.width() - 2, 22);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1.0 : 0.45);
    painter.setPen(Qt::NoPen);
    QColor offTrack = theme.secondaryColour();
    offTrack.setAlphaF(0.35);
    painter.setBrush(isOn() ? theme.accentColour() : offTrack);
    painter.drawPath(retropanel::rounded(track, track.height() / 2));
    // The knob is 4 smaller than the track, leaving a gap of 2 around it. In a switch 40 wide the
    // track runs from 1 to 39, so the 18 wide knob starts at 3 when off and at 19 when on.
    const double knob = track.height() - 4;
    const double x = isOn() ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(QColor(255, 255, 255));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

// ---- RetroSliderRow --------------------------------------------------------

bool RetroRowSlider::keyDown(const platform::ui::Event& event) {
    platform::assertMainThread();
    // The flag holds just while the base class handles the key. The slider's action has to run
    // inside that call, since changed reads the flag to choose between a key step and a pointer
    // position.
    movedByKey = true;
    const bool handled = ThemedSlider::keyDown(event);
    movedByKey = false;
    return handled;
}

RetroSliderRow::RetroSliderRow(RetroControl c) : control(c) {
    const std::string title = retroControlTitle(c);
    titleField = makeThemedLabel(title, 11, fontWeight::medium);
    valueField = makeThemedLabel("", 10, fontWeight::regular);
    valueField->setAlignment(platform::ui::TextAlignment::right);
    slider = new RetroRowSlider();
    const RetroControlRange r = range(c);
    slider->setRange(r.lower, r.upper);
    slider->action = [this] { changed(); };
    // A reset sends the stored value itself, not a slider position, so it must not go through
    // retroSliderValue.
    slider->onReset = [this] {
        if (slider->isEnabled() && onChange) onChange(resetValue);
    };
    slider->accessibilityLabel = c == RetroControl::sharpness ? "Blur | Sharp" : title;
    addSubview(titleField);
    addSubview(valueField);
    addSubview(slider);
    if (c == RetroControl::sharpness) {
        sharpTitle = makeThemedLabel("Sharp", 11, fontWeight::medium);
        sharpDivider = makeThemedLabel("|", 11, fontWeight::regular);
        for (ScalableLabel* label : {titleField, sharpTitle, sharpDivider}) {
            label->setAlignment(platform::ui::TextAlignment::centre);
            addSubview(label);
        }
        valueField->setAlignment(platform::ui::TextAlignment::centre);
    }
    if (c == RetroControl::scanlines || c == RetroControl::mask) {
        for (int n = 1; n <= 4; ++n) {
            auto* button = new RetroPatternSizeButton();
            // The tag carries the pattern scale, 1 to 4, and changePatternScale passes it on as it
            // is.
            button->tag = n;
            button->setTitle(std::to_string(n) + "x");
            button->setButtonType(platform::ui::ButtonType::toggle);
            button->setLabelPointSize(8.5);
            button->setLabelPadding(2);
            button->accessibilityLabel = title + " " + std::to_string(n) + "x source size";
            const std::string help = std::to_string(n) + "x the pattern’s spacing.";
            button->accessibilityHelp = help;
            setHoverHelp(help, button);
            button->action = [this, button] { changePatternScale(*button); };
            addSubview(button);
            sizeButtons.push_back(button);
        }
    }
}

void RetroSliderRow::changed() {
    platform::assertMainThread();
    if (!slider->isEnabled()) return;
    // The new value goes out through onChange and currentValue is left alone here. Whoever owns
    // the row has to update it, or the next key step will start from an old value.
    const double v = retroSliderValue(control, slider->value(), slider->movedByKey, currentValue);
    if (onChange) onChange(v);
}

void RetroSliderRow::changePatternScale(RetroPatternSizeButton& sender) {
    platform::assertMainThread();
    if (sender.isEnabled() && onPatternScale) onPatternScale(sender.tag);
}

void RetroSliderRow::layout() {
    platform::assertMainThread();
    const double g = retropanel::layoutScale();
    const double W = bounds().width();
    double vw = std::ceil(45 * g);
    // Rows with size buttons narrow the value field to the width of "100%", giving the space to
    // the title and the buttons. Beam speed needs more room than the usual 45 for its "Hz" text.
    if (!sizeButtons.empty())
        vw = std::ceil(QFontMetricsF(valueField->font()).horizontalAdvance("100%")) + 2;
    else if (control == RetroControl::beamSpeed)
        vw = std::ceil(60 * g);
    const double lh = std::ceil(17 * g) + 3;
    valueField->setFrame(QRectF(W - vw, 0, vw, lh));
    std::vector<RetroPatternSizeButton*> visible;
    for (auto* b : sizeButtons)
        if (!b->isHidden()) visible.push_back(b);
    double tw = W - vw - 4;
    const QFont natural = retropanel::scaledFont(systemFont(11, fontWeight::medium));
    titlePointSize_ = 11;
    if (!visible.empty()) {
        const double n = double(visible.size());
        const double block = 16 * g * n + 1.5 * g * (n - 1);
        // The buttons sit just left of the value and the title gets what remains. With a scale of
        // 1, a row 300 wide, a value field of 30 and four buttons, the block is 4 * 16 + 3 * 1.5 =
        // 68.5 wide, starts at 195.5 and leaves the title 187.5.
        const double bx = valueField->frame().left() - 6 * g - block;
        tw = std::max(bx - 8 * g, 0.0);
        const double naturalWidth = QFontMetricsF(natural).horizontalAdvance(QString::fromStdString(titleField->text()));
        // A title too wide for its space is set smaller, aiming 6 points short of the full width,
        // but not below 0.65 of 11 points. A title 200 wide with 187.5 free gets 11 * 181.5 / 200,
        // about 10 points. The floor also catches a space so small that the ratio turns negative.
        if (naturalWidth > tw || tw < 1) titlePointSize_ = 11 * std::max((tw - 6) / std::max(naturalWidth, 1.0), 0.65);
        const double baseline = QFontMetricsF(valueField->font()).ascent();
        for (std::size_t i = 0; i < visible.size(); ++i) {
            // The button's top lies 11 above the value text's baseline and its own textBaseline is
            // 11 (both scaled), so the two cancel out and the labels line up with the value.
            visible[i]->setFrame(QRectF(bx + (16 * g + 1.5 * g) * double(i), baseline - 11 * g, 16 * g, 16 * g));
            visible[i]->textBaseline = 11 * g;
        }
    }
    titleField->setFont(systemFont(titlePointSize_, fontWeight::medium));
    titleField->setFrame(QRectF(0, 0, tw, lh));
    slider->setFrame(QRectF(-2, lh, W + 4, 22));
    // The sharpness row names both ends of its slider, each title centred on its half, so the
    // value moves below the slider. That makes the row one text line taller, which
    // RetroControlsLayout allows for.
    if (control == RetroControl::sharpness) {
        const double hw = std::max(W / 2 - 16 * g, 0.0);
        titleField->setFrame(QRectF(W / 4 - hw / 2, 0, hw, lh));
        sharpTitle->setFrame(QRectF(3 * W / 4 - hw / 2, 0, hw, lh));
        sharpDivider->setFrame(QRectF(W / 2 - 4 * g, 0, 8 * g, lh));
        valueField->setFrame(QRectF(W / 2 - 20 * g, slider->frame().bottom(), 40 * g, lh));
    }
}

// ---- RetroControlsLayout ---------------------------------------------------

RetroControlsLayout::RetroControlsLayout(double X, const RetroSettings& settings) {
    const double g = retropanel::layoutScale();
    const double m = X - 32, gw = X - 60;
    // Four columns need 140 per card, scaled, plus three gaps of 12. At a scale of 1 that means a
    // panel at least 656 wide; narrower panels get three columns.
    const int c = 560 * g + 36 <= gw ? 4 : 3;
    const double cw = (gw - 12 * (c - 1)) / c;
    const QFont small = themeFont(10, fontWeight::regular);
    const QRectF measured = QFontMetricsF(small).boundingRect(
        QRectF(0, 0, std::max(cw - 28, 1.0), 1000), Qt::TextWordWrap,
        "3840 × 2160\nTransparent PNG\nLarge cut-out recommended");
    // The sample text is measured as wrapped in a card of this width, so narrow cards or large
    // fonts raise the height of all cards instead of cutting the text off.
    const double ch = std::max((X >= 760 ? 126 : 112) * g, std::ceil(measured.height()) + 2 + 82);
    // These rectangles count from the grid's own corner, unlike the others here, which count from
    // the panel's: the first card is at 0, 0 while the grid starts at 30.
    for (int i = 0; i < 8; ++i) thumbnails.emplace_back((cw + 12) * (i % c), (ch + 12) * (i / c), cw, ch);
    heading = QRectF(16, 14, m, std::ceil(24 * g));
    const QFont introFont = retropanel::scaledFont(systemFont(11));
    const double hi = QFontMetricsF(introFont)
                          .boundingRect(QRectF(0, 0, std::max(m, 1.0), 200), Qt::TextWordWrap,
                                        "Bonus fun: roll back the years with simulations of bygone display tech.")
                          .height();
    introduction = QRectF(16, heading.bottom() + 6, m, std::ceil(hi) + 6);
    // The integer division rounds the number of rows up: four columns give 11 / 4 = 2 rows for the
    // 8 cards, three give 10 / 3 = 3. The last row has no gap after it, hence the 12 taken off.
    grid = QRectF(30, introduction.bottom() + 18, gw, (ch + 12) * ((7 + c) / c) - 12);
    description = QRectF(16, grid.bottom() + 10, m, std::ceil(20 * g));
    const double G = description.bottom() + 8;
    // A wide panel puts the tint area and the buttons in a left column with the sliders beside it.
    // Otherwise the buttons stand next to the tint and the sliders go below both. The limit grows
    // with the text scale: at 1.25 the panel must be 900 wide.
    const bool wide = 720 * g <= X;
    const double s = (wide ? 136 : 120) * g;
    tint = QRectF(wide ? 16 + (156 * g - 136 * g) / 2 : 16, G, s, s);
    tintLabel = QRectF(tint.left() - 4, tint.bottom() + 3, s + 8, std::ceil(20 * g));
    const double bh = std::ceil(30 * g);
    int a = 1;
    double x0 = 16, bw = 156 * g, y0 = tintLabel.bottom() + 10;
    if (!wide) {
        x0 = tint.right() + 20;
        const double r = (X - 16) - x0;
        const AppTheme theme = AppTheme::current();
        const double size = theme.isQuenlixFamily() ? 13 : 11;
        const QFont buttonFont = retropanel::scaledFont(storedThemeChoice() != ThemeChoice::seagrass
                                                            ? interFont(size, 432)
                                                            : systemFont(size, fontWeight::regular));
        const double need = std::ceil(QFontMetricsF(buttonFont).horizontalAdvance("Original colours ✓")) + 18;
        // The buttons go in two columns when half the remaining width holds the measured label
        // plus 18 of padding. The font is chosen by theme first, because its width decides this.
        a = (r - 8) / 2 >= need ? 2 : 1;
        bw = (r - 8 * (a - 1)) / a;
        // Centres two rows of buttons on the tint's height. At a scale of 1 the tint is 120 high
        // and two rows take 68, so the first starts 26 down.
        y0 = G + (s - 2 * bh - 8) / 2;
    }
    QRectF* buttons[3] = {&original, &reset, &frameButton};
    for (int k = 0; k < 3; ++k) *buttons[k] = QRectF(x0 + (bw + 8) * (k % a), y0 + (bh + 8) * (k / a), bw, bh);
    const double L = wide ? 16 + 156 * g + 20 : 16;
    const double A = (X - 16) - L;
    // Three slider columns need 600, scaled. A panel 1000 wide at a scale of 1 leaves 984 - 192 =
    // 792 and gets three; one 760 wide leaves 552 and gets two.
    const int sc = 600 * g <= A ? 3 : 2;
    const double scw = (A - 16 * (sc - 1)) / sc;
    double top = wide ? G : std::max(frameButton.bottom(), tintLabel.bottom()) + 14;
    const std::vector<RetroControl> controls = retroPanelControls(settings.filter);
    for (std::size_t i = 0; i < controls.size(); i += std::size_t(sc)) {
        // The row is searched for sharpness before it is placed, because its extra text line must
        // raise the height of all its neighbours and push the next row down. At a scale of 1 a row
        // is 43 high, or 63 with sharpness, and 6 separates it from the next.
        bool sharp = false;
        for (std::size_t j = i; j < std::min(controls.size(), i + std::size_t(sc)); ++j)
            sharp = sharp || controls[j] == RetroControl::sharpness;
        const double e = sharp ? std::ceil(17 * g) + 3 : 0;
        for (std::size_t j = i; j < std::min(controls.size(), i + std::size_t(sc)); ++j)
            sliders.emplace_back(L + (scw + 16) * double(j - i), top, scw, std::ceil(17 * g) + 26 + e);
        top += std::ceil(17 * g) + 32 + e;
    }
    // The last slider is also the lowest, since rows go downwards and share one height. In the
    // wide arrangement the left column may still reach further down, so the content height takes
    // the largest of the three.
    const double lastSlider = sliders.empty() ? 0 : sliders.back().bottom();
    contentHeight = std::max({lastSlider, tintLabel.bottom(), frameButton.bottom()}) + 16;
}

}  // namespace vistrel
