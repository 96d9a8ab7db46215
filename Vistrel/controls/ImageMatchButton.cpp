/*
 * Draws the button by hand and turns pointer events into hover and click reports. The tracking
 * area set up here brings in the enter and exit events; these set the hover flag, which drawRect
 * reads along with the on, pressed, focused and enabled states. Clicks reach the base class only
 * while the button is enabled.
 */
#include "Vistrel/controls/ImageMatchButton.h"

#include <cmath>

#include <QPainter>
#include <QPainterPath>

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ThemedDrawing.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/MainThread.h"
#include "platform/ui/Window.h"

namespace vistrel {

void ImageMatchButton::mouseDown(const platform::ui::Event& event) {
    platform::assertMainThread();
    if (!isEnabled()) {
        if (onDisabledClick) onDisabledClick();
        return;
    }
    ThemedButton::mouseDown(event);
}

// The old area goes before the new one is added, because this can run many times in a view's life
// and leftover areas would report one enter several times. The key in userInfo has to stay the
// same text as the one removed.
void ImageMatchButton::updateTrackingAreas() {
    platform::assertMainThread();
    View::updateTrackingAreas();
    namespace t = platform::ui::tracking;
    removeTrackingAreas("VistrelHover");
    platform::ui::TrackingArea area;
    area.rect = bounds();
    area.options = t::mouseEnteredAndExited | t::inVisibleRect;
    area.userInfo["VistrelHover"] = true;
    addTrackingArea(area);
}

void ImageMatchButton::mouseEntered(const platform::ui::Event& event) {
    platform::assertMainThread();
    // An enter counts only if the button can really be seen and reached at the pointer. The exit
    // has no such test, so a hover can always end, and onHover(false) may arrive without an
    // onHover(true) before it.
    if (isHiddenOrHasHiddenAncestor() || !isReachableThroughOverlay(this) ||
        !isPointerOverOwnWindow(window(), event.screenLocation))
        return;
    setHovering(true);
    if (onHover) onHover(true);
}

void ImageMatchButton::mouseExited(const platform::ui::Event&) {
    platform::assertMainThread();
    setHovering(false);
    if (onHover) onHover(false);
}

void ImageMatchButton::drawRect(QPainter& p, const QRectF&) {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF b = bounds();
    const bool focused = window() && window()->firstResponder() == this;
    const bool on = isOn();
    // On or pressed wins over hovering, and hovering over the plain fill.
    QColor fill = on || cell().highlighted ? theme.pressedFill() : hovering() ? theme.insetColour() : theme.controlFill();
    if (!theme.isQuenlixFamily()) {
        if (focused) fill = blended(fill, 0.22, theme.accentColour());
        const double shadow = !isEnabled() ? 0.05 : theme.dark ? 0.26 : 0.13;
        fillWithShadow(p, roundedRect(b, 10), fill, shadow, focused ? 5 : 3, 1);
    } else {
        const QPainterPath face = roundedRect(b.adjusted(1, 1, -1, -1), 8);
        p.fillPath(face, fill);
        p.strokePath(face, QPen(theme.borderColour(), 1));
        if (focused) p.strokePath(roundedRect(b.adjusted(-1, -1, 1, 1), 10), QPen(theme.accentColour(), 2));
    }
    const double a = isEnabled() ? 1 : 0.35;
    const QColor accent = theme.accentColour();
    const double top = 0.18 * b.height();
    // The pair is centred with a gap of 4: in a button 100 wide the screens span 21 to 48 and 52
    // to 79.
    for (double left : {b.center().x() - 29, b.center().x() + 2}) {
        const QRectF screen(left, top, 27, 27);
        QLinearGradient g(screen.topLeft(), screen.bottomRight());  // -45 degrees: down to the right
        g.setColorAt(0, withAlpha(accent, 0.75 * a));
        g.setColorAt(1, theme.foregroundColour(0.2 * a));
        p.fillPath(roundedRect(screen.adjusted(3, 3, -3, -3), 1), g);
        p.strokePath(roundedRect(screen, 3), QPen(withAlpha(accent, a), 1.7));
        p.setPen(QPen(withAlpha(accent, a), 1.5));
        p.drawLine(QPointF(left + 6, top + 31), QPointF(left + 21, top + 31));
    }
    const double s = textSizeScale();
    const QFont font = resizedFont(themedFont(systemFont(14, fontWeight::semibold)), 14 * s);
    const double lineHeight = std::ceil(s * 14 * 1.3);
    // The title keeps clear of the screens in a low button and sits just under the middle in a
    // tall one: height 100 gives max(62, 55) = 62, height 150 gives max(71, 80) = 80.
    double y = std::max(top + 44, b.center().y() + 5);
    p.setFont(font);
    p.setPen(theme.foregroundColour(a));
    const QFontMetricsF metrics(font);
    for (const char* line : {"Side by side", "colour match"}) {
        const QRectF rect(5, y, b.width() - 10, lineHeight + 2);
        p.drawText(rect, Qt::AlignHCenter | Qt::AlignTop, metrics.elidedText(line, Qt::ElideRight, rect.width()));
        y += lineHeight;
    }
    if (on) {
        p.setPen(QPen(accent, 2));
        p.drawLine(QPointF(12, b.height() - 7), QPointF(b.width() - 12, b.height() - 7));
    }
}

}  // namespace vistrel
