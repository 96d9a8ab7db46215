/*
 * Paints the rounded card behind a section and the chevron button that minimises the workspace.
 * The card takes its look from the current theme plus two fields the owner sets, expanded and
 * tabJoin, so the owner has to request a repaint after changing them. The button's enter and exit
 * events drive hoverLift through lift(), and drawRect turns its amount into a tint and a small
 * upward shift.
 */
#include "Vistrel/controls/ControlsPanelView.h"

#include <QPainter>
#include <QPainterPath>

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ThemedButton.h"
#include "platform/core/MainThread.h"

namespace vistrel {

ControlsPanelView::ControlsPanelView(View* superview) : View(superview) { isAccessibilityElement = false; }

double ControlsPanelView::cornerRadius() const {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    return theme.isQuenlixFamily() || expanded ? theme.radius : 18;
}

void ControlsPanelView::drawRect(QPainter& p, const QRectF&) {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    const double r = cornerRadius();
    p.setRenderHint(QPainter::Antialiasing);
    // Half a point of inset puts the centre of the 1-point border inside the bounds, so the stroke
    // is not cut off at the edge; the fill uses the same shape.
    const QRectF shape = theme.isQuenlixFamily() ? bounds().adjusted(0.5, 0.5, -0.5, -0.5) : bounds();
    p.setPen(Qt::NoPen);
    p.setBrush(theme.surfaceColour());
    p.drawRoundedRect(shape, r, r);
    if (theme.isQuenlixFamily()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(theme.borderColour(), 1));
        p.drawRoundedRect(bounds().adjusted(0.5, 0.5, -0.5, -0.5), r, r);
    }
    // Squares off the top corner under the first or last tab so that tab and card meet without a
    // notch. A middle tab (1) or an empty tabJoin matches neither test and leaves both corners
    // round.
    if (tabJoin == 0) p.fillRect(QRectF(0, 0, r, r), theme.surfaceColour());
    if (tabJoin == 2) p.fillRect(QRectF(bounds().width() - r, 0, r, r), theme.surfaceColour());
}

WorkspaceCollapseButton::WorkspaceCollapseButton(View* superview) : Button(superview) {
    setBordered(false);
    setTitle("");
    accessibilityLabel = "Minimise section";
    accessibilityHelp = "Minimise section";
    setHoverHelp("Minimise section", this);
}

void WorkspaceCollapseButton::updateTrackingAreas() {
    platform::assertMainThread();
    Button::updateTrackingAreas();
    installHoverTrackingArea(*this);
}

void WorkspaceCollapseButton::lift(double target) {
    hoverLift.animate(target, [this](double) { update(); });
    update();
}

void WorkspaceCollapseButton::mouseEntered(const platform::ui::Event&) {
    platform::assertMainThread();
    if (mayHover(*this)) lift(1);
}

void WorkspaceCollapseButton::mouseExited(const platform::ui::Event&) {
    platform::assertMainThread();
    lift(0);
}

void WorkspaceCollapseButton::drawRect(QPainter& p, const QRectF&) {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    p.setRenderHint(QPainter::Antialiasing);
    const double amount = hoverLift.amount;
    const bool highlighted = cell().highlighted;
    if (highlighted || amount > 0) {
        QColor fill = theme.accentColour();
        // A press gives a fixed 0.1 and overrides the hover tint, which grows with the lift: half
        // way it is 0.03.
        fill.setAlphaF(highlighted ? 0.1 : 0.06 * amount);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(bounds().adjusted(3, 2, -3, -2), 8, 8);
    }
    const QPointF c = bounds().center();
    // With Reduce Motion the chevron stays centred and the tint alone shows the hover.
    const double y = reduceMotionEnabled() ? c.y() : c.y() - 2 * amount;
    QPainterPath chevron;
    chevron.moveTo(c.x() - 5, y + 2);
    chevron.lineTo(c.x(), y - 3);
    chevron.lineTo(c.x() + 5, y + 2);
    p.strokePath(chevron, QPen(theme.secondaryColour(), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

}  // namespace vistrel
