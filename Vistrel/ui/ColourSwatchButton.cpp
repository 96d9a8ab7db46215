/*
 * Draws a band's colour as a shadowed circle, with a field face behind it when the button is
 * selected or focused. The mouse handlers merely set the hover flag and ask for a redraw;
 * swatchDiameter then derives the size from the current state.
 */
#include "Vistrel/ui/ColourSwatchButton.h"

#include <QPainter>
#include <QPainterPath>

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/ui/ThemedDrawing.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/MainThread.h"

namespace vistrel {

// The hues are unevenly spaced, so they are listed and not computed from the band's index.
double bandHueDegrees(SelectiveBand band) {
    switch (band) {
        case SelectiveBand::red: return 0;
        case SelectiveBand::orange: return 30;
        case SelectiveBand::yellow: return 60;
        case SelectiveBand::green: return 120;
        case SelectiveBand::cyan: return 180;
        case SelectiveBand::blue: return 240;
        case SelectiveBand::purple: return 270;
        case SelectiveBand::magenta: return 300;
    }
    return 0;
}

// hsbColour takes the hue as a fraction of a turn: orange is 30 / 360, about 0.083.
QColor bandSwatchColour(SelectiveBand band) { return hsbColour(bandHueDegrees(band) / 360, 0.9, 0.98); }

ColourSwatchButton::ColourSwatchButton(SelectiveBand band) : band(band) {}

double ColourSwatchButton::swatchDiameter() const {
    platform::assertMainThread();
    if (isOn() || isFirstResponder()) return 19;
    // Selection and focus are tested first, so they enlarge even a disabled swatch, while hovering
    // needs an enabled one.
    return hovering && isEnabled() ? 19 : 17;
}

void ColourSwatchButton::updateTrackingAreas() {
    platform::assertMainThread();
    installHoverTrackingArea(*this);
}

void ColourSwatchButton::mouseEntered(const platform::ui::Event&) {
    platform::assertMainThread();
    hovering = mayHover(*this);
    update();
}

void ColourSwatchButton::mouseExited(const platform::ui::Event&) {
    platform::assertMainThread();
    hovering = false;
    update();
}

void ColourSwatchButton::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    const AppTheme t = AppTheme::current();
    const bool selected = isOn(), focused = isFirstResponder();
    if (selected || focused) drawThemedFieldFace(painter, bounds(), t, isEnabled(), focused);
    const double d = swatchDiameter();
    QColor colour = customColour ? *customColour : bandSwatchColour(band);
    // This replaces any alpha a custom colour brings along, so the opacity depends on the enabled
    // state alone.
    colour.setAlphaF(isEnabled() ? 1.0f : 0.35f);
    QPainterPath circle;
    circle.addEllipse(bounds().center(), d / 2, d / 2);
    fillWithShadow(painter, circle, colour, isEnabled() ? 0.16 : 0.04, 3);
}

}  // namespace vistrel
