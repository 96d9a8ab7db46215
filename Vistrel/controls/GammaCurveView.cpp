/*
 * Draws an editable tone curve with a row of range labels along its bottom, and holds the
 * arithmetic linking the shown curve to the stored one. A press picks the nearest point, dragStep
 * sets its value from the pointer's height, and onChange hands out the whole list. The pointer
 * handlers keep pointerLocation, hoveredIndex and draggedIndex up to date, and drawRect enlarges
 * the points the two indices name. Among the free functions, curveOutputRange gives the ends that
 * brightness and contrast produce, and storedCurveFromEdited takes both back out of edited values.
 */
#include "Vistrel/controls/GammaCurveView.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>

#include "Vistrel/colour/CurvePoints.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/ControlDragSession.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/ui/ThemedDrawing.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/MainThread.h"
#include "platform/ui/Window.h"

namespace vistrel {

namespace {

// The height of a point on the straight diagonal: with 12 points, point 3 sits at 3 / 11 = 0.273.
// Counts below 2 are raised to 2 so that the divisor is at least 1.
double identityAt(int index, std::size_t count) { return index / double(std::max<std::size_t>(count, 2) - 1); }

// A dot, casting a shadow when `shadowAlpha` is given.
void drawShadowedDot(QPainter& p, QPointF centre, double radius, const QColor& fill, std::optional<double> shadowAlpha,
                     double blur) {
    if (shadowAlpha && *shadowAlpha > 0) {
        QPainterPath dot;
        dot.addEllipse(centre, radius, radius);
        fillWithShadow(p, dot, fill, *shadowAlpha, blur, 1);
        return;
    }
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(centre, radius, radius);
}

}  // namespace

BrightnessRangeLabel::BrightnessRangeLabel(const std::string& text) {
    setText(text);
    setFont(systemFont(9, fontWeight::medium));
    setAlignment(platform::ui::TextAlignment::centre);
    setSelectable(true);
}

void BrightnessRangeLabel::drawRect(QPainter& painter, const QRectF& dirty) {
    platform::assertMainThread();
    if (!cell.gradient) {
        ScalableLabel::drawRect(painter, dirty);
        return;
    }
    // The text drawn into its own layer, then only its glyphs keep the gradient.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // Sized in device pixels and given the same ratio, so the text is drawn in view units yet
    // stays sharp on dense screens.
    QImage layer((bounds().size() * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(ratio);
    layer.fill(Qt::transparent);
    {
        QPainter lp(&layer);
        ScalableLabel::drawRect(lp, dirty);
        // SourceIn keeps the gradient where the layer already has ink and scales it by that alpha,
        // so smooth glyph edges survive. Used directly on the painter, it would act on the
        // background already there instead of the glyphs alone.
        lp.setCompositionMode(QPainter::CompositionMode_SourceIn);
        QLinearGradient g = *cell.gradient;
        const double mid = bounds().center().y();
        g.setStart(cell.gradientStart, mid);
        g.setFinalStop(cell.gradientEnd, mid);
        g.setSpread(QGradient::PadSpread);
        lp.fillRect(bounds(), g);
    }
    painter.drawImage(QPointF(0, 0), layer);
}

// Negative contrast squeezes the range around 0.5, then brightness lifts the bottom or lowers the
// top. With g = 0 and c = -1, h is 0.125 and the range is 0.375 to 0.625. With c = 0, g = 1 gives
// 0.45 to 1 and g = -1 gives 0 to 0.55. Positive contrast does not move the ends.
std::pair<float, float> curveOutputRange(float g, float c) {
    if (g == 0 && c == 0) return {0.0f, 1.0f};
    const double h = (0.75 * c + 1) / 2;
    const double lo0 = c < 0 ? 0.5 - h : 0, hi0 = c < 0 ? 0.5 + h : 1;
    const double b = 0.45 * g;
    if (b >= 0) return {float(b + lo0 * (1 - b)), float(b + hi0 * (1 - b))};
    return {float(lo0 * (1 + b)), float(hi0 * (1 + b))};
}

// Works point by point: a value still equal to the shown curve gets its stored value back, and a
// changed one has brightness undone first, then contrast. The shown curve is computed from the
// adjustment passed in, so this must be the one the editor was displaying.
std::vector<float> storedCurveFromEdited(const DisplayAdjustment& adjustment, const std::vector<float>& edited) {
    const std::vector<float>& stored = adjustment.curvePoints;
    const std::vector<float> shown = adjustment.effectiveCurvePoints();
    const double b = adjustment.gammaBrightness, c = adjustment.gammaContrast;
    const std::size_t n = stored.size();
    std::vector<float> result(edited.size());
    for (std::size_t i = 0; i < edited.size(); ++i) {
        // A stored point the editor has but the store lacks reads as the diagonal.
        const float storedValue = i < n ? stored[i] : float(identityAt(int(i), edited.size()));
        // The exact comparison keeps untouched points bit for bit. Sent through the inverse, they
        // could shift by rounding or clamping whenever a neighbour is dragged.
        if (i < shown.size() && edited[i] == shown[i]) {
            result[i] = storedValue;
            continue;
        }
        // Positive contrast bends the curve between its ends, so it is dropped for the first and
        // last stored point; negative contrast applies there too.
        const double contrast = (i == 0 || i + 1 == n) ? std::min(c, 0.0) : c;
        if (b == 0 && contrast == 0) {
            result[i] = std::clamp(edited[i], 0.0f, 1.0f);
            continue;
        }
        const double first = n ? stored[0] : 0, last = n ? stored[n - 1] : 1;
        // Undoes brightness. At b = 1, f is 0.45 and an edited 0.725 gives 0.275 / 0.55 = 0.5; at
        // b = -1, 0.275 / 0.55 gives 0.5 as well. A height the slider cannot produce, such as 0.3
        // at b = 1, comes out negative and is clamped to 0.
        const double f = 0.45 * b;
        double u = f >= 0 ? (edited[i] - f) / (1 - f) : edited[i] / (1 + f);
        u = std::clamp(u, 0.0, 1.0);
        // Positive contrast is undone by a power between the stored end values: with ends 0 and 1
        // and contrast 1 the exponent is 0.5, so 0.25 becomes 0.5. The guards rule out a zero span
        // and a negative base. Negative contrast is stretched back around 0.5: at -1 the divisor
        // is 0.25, so 0.55 becomes 0.7.
        if (contrast > 0 && first < last && first < u && u < last)
            u = first + (last - first) * std::pow((u - first) / (last - first), std::pow(2.0, -contrast));
        else if (contrast < 0)
            u = (u - 0.5) / (contrast * 0.75 + 1) + 0.5;
        result[i] = float(std::clamp(u, 0.0, 1.0));
    }
    return result;
}

// Resets the point in the stored curve, so brightness and contrast still act on it and the shown
// point may lie off the diagonal. Index 6 of 12 stores 6 / 11 = 0.545; an index outside the list
// gives none.
std::optional<std::vector<float>> storedCurveAfterReset(const DisplayAdjustment& adjustment, int index) {
    std::vector<float> stored = adjustment.curvePoints;
    if (index < 0 || index >= int(stored.size())) return std::nullopt;
    stored[index] = float(identityAt(index, stored.size()));
    return stored;
}

GammaCurveView::GammaCurveView(View* superview) : View(superview), points(defaultCurvePoints()) {
    // Created from left to right, the order in which layoutRangeLabels places them.
    for (const char* text : {"SHADOWS", "MIDTONES", "HIGHLIGHTS", "WHITES"}) {
        auto* label = new BrightnessRangeLabel(text);
        addSubview(label);
        rangeLabels.push_back(label);
    }
}

// The number of steps between points, at least 1. The size becomes a double before the
// subtraction, because an unsigned 0 - 1 would wrap to a huge number.
double GammaCurveView::divisor() const { return std::max<double>(double(points.size()) - 1, 1); }

QRectF GammaCurveView::plotRect() const {
    platform::assertMainThread();
    return curvePlotRect(bounds());
}

QPointF GammaCurveView::pointPosition(int index) const {
    platform::assertMainThread();
    const QRectF p = plotRect();
    // View y grows downward, so value 1 lies at the plot's top and 0 at its bottom. The index is
    // not checked here and must be below points.size().
    return QPointF(p.left() + index / divisor() * p.width(), p.bottom() - points[index] * p.height());
}

// The strict comparison gives a tie to the lower index. An empty list returns 0, which is no valid
// index, so callers test for points first.
int GammaCurveView::nearestPoint(QPointF location) const {
    platform::assertMainThread();
    int best = 0;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (int i = 0; i < int(points.size()); ++i) {
        const QPointF d = pointPosition(i) - location;
        const double distance = std::hypot(d.x(), d.y());
        if (distance < bestDistance) best = i, bestDistance = distance;
    }
    return best;
}

void GammaCurveView::updateHover() {
    platform::assertMainThread();
    std::optional<int> hover;
    if (pointerLocation && !points.empty()) {
        const int i = nearestPoint(*pointerLocation);
        const QPointF d = pointPosition(i) - *pointerLocation;
        // Hovering needs the pointer within 10 units of a point, whereas a press takes the nearest
        // point at whatever distance.
        if (std::hypot(d.x(), d.y()) <= 10) hover = i;
    }
    if (hover != hoveredIndex) {
        hoveredIndex = hover;
        update();
    }
}

void GammaCurveView::cancelDrag() {
    platform::assertMainThread();
    draggedIndex.reset();
    // Another view may own the shared session by now, and ending it without this test would cut
    // off that view's drag.
    if (ControlDragSession::shared().owner() == this) ControlDragSession::shared().end();
    update();
}

void GammaCurveView::trackPointer(const platform::ui::Event& event) {
    platform::ui::Window* w = window();
    // If one of these tests fails the location is cleared, and updateHover then removes the
    // highlight as well.
    if (!isHiddenOrHasHiddenAncestor() && isReachableThroughOverlay(this) && isPointerOverOwnWindow(w, event.screenLocation)) {
        const QPointF at = convertFromWindow(event.locationInWindow);
        pointerLocation = bounds().contains(at) ? std::optional<QPointF>(at) : std::nullopt;
    } else {
        pointerLocation.reset();
    }
    updateHover();
}

void GammaCurveView::viewDidMoveToWindow() {
    platform::assertMainThread();
    // The flag sits on the window, so it is set again whenever the view joins one; after removal
    // there is no window to set it on.
    if (platform::ui::Window* w = window()) w->setAcceptsMouseMovedEvents(true);
}

void GammaCurveView::updateTrackingAreas() {
    platform::assertMainThread();
    namespace t = platform::ui::tracking;
    // The previous area is removed by the same tag that is set below; otherwise repeated calls
    // would pile up areas.
    removeTrackingAreas("VistrelHover");
    platform::ui::TrackingArea area;
    area.rect = bounds();
    area.options = t::mouseEnteredAndExited | t::mouseMoved | t::activeInKeyWindow | t::inVisibleRect | t::enabledDuringMouseDrag;
    area.userInfo["VistrelHover"] = true;
    addTrackingArea(area);
}

void GammaCurveView::resetCursorRects() {
    platform::assertMainThread();
    if (isReachableThroughOverlay(this)) addCursorRect(plotRect(), platform::ui::CursorKind::openHand);
}

void GammaCurveView::mouseEntered(const platform::ui::Event& event) {
    platform::assertMainThread();
    trackPointer(event);
}
void GammaCurveView::mouseMoved(const platform::ui::Event& event) {
    platform::assertMainThread();
    trackPointer(event);
}

void GammaCurveView::mouseExited(const platform::ui::Event&) {
    platform::assertMainThread();
    // Leaving the view ends the hover but not a drag: draggedIndex stays set, so the dragged point
    // remains enlarged and keeps following.
    pointerLocation.reset();
    updateHover();
}

void GammaCurveView::mouseDown(const platform::ui::Event& event) {
    platform::assertMainThread();
    if (!isEnabled || points.empty()) return;
    trackPointer(event);
    const QPointF at = convertFromWindow(event.locationInWindow);
    const int i = nearestPoint(at);
    // With onResetPoint set, the owner makes the change and points stays untouched here. Without
    // it, the point goes to the diagonal of the shown curve and onChange reports it.
    if (event.clickCount == 2) {
        draggedIndex.reset();
        update();
        if (onResetPoint) {
            onResetPoint(i);
            return;
        }
        points[i] = float(i / divisor());
        updateHover();
        update();
        if (onChange) onChange(points);
        return;
    }
    // Must be set before dragStep, which returns at once without it. That call moves the point to
    // the pointer's height on the press itself, before the pointer travels.
    draggedIndex = i;
    update();
    ControlDragSession::shared().begin(this);
    dragStep(at);
}

void GammaCurveView::mouseDragged(const platform::ui::Event& event) {
    platform::assertMainThread();
    if (!isEnabled) return;
    trackPointer(event);
    dragStep(convertFromWindow(event.locationInWindow));
}

void GammaCurveView::dragStep(QPointF location) {
    // The index is tested against the present list, in case points became shorter during the drag.
    if (!draggedIndex || *draggedIndex >= int(points.size())) return;
    const int i = *draggedIndex;
    const QRectF p = plotRect();
    // Only the height counts; sideways movement changes nothing. In a plot less than 1 unit high
    // the offset is used undivided, which avoids dividing by zero, and the clamp brings it into
    // range.
    double v = p.height() < 1 ? p.bottom() - location.y() : (p.bottom() - location.y()) / p.height();
    v = std::clamp(v, 0.0, 1.0);
    const double diagonal = i / divisor();
    // Snaps to the diagonal from close by: for point 3 of 12, at 0.273, a height of 0.29 snaps and
    // 0.30 does not.
    if (std::abs(v - diagonal) <= 0.02) v = diagonal;
    points[i] = float(v);
    updateHover();
    update();
    if (onChange) onChange(points);
}

void GammaCurveView::mouseUp(const platform::ui::Event& event) {
    platform::assertMainThread();
    draggedIndex.reset();
    update();
    if (ControlDragSession::shared().owner() == this) ControlDragSession::shared().end();
    trackPointer(event);
}

std::vector<QSizeF> GammaCurveView::measureRangeLabels(double pointSize) {
    platform::assertMainThread();
    std::vector<QSizeF> sizes;
    for (BrightnessRangeLabel* label : rangeLabels) {
        // Measuring also sets the font, so the size tried last is the one the labels show.
        label->setFont(systemFont(pointSize, fontWeight::medium));
        const QSizeF natural = label->intrinsicSize();
        sizes.emplace_back(std::ceil(natural.width()) + 2, std::ceil(natural.height()));
    }
    return sizes;
}

void GammaCurveView::layoutRangeLabels(const QLinearGradient& gradient) {
    if (rangeLabels.empty()) return;
    const QRectF p = plotRect();
    double size = 9;
    std::vector<QSizeF> sizes = measureRangeLabels(size);
    auto total = [&] {
        double t = 0;
        for (const QSizeF& s : sizes) t += s.width();
        return t;
    };
    // Reserves 18 units, 6 for each of the three gaps between the four labels.
    const double available = std::max(p.width() - 18, 1.0);
    // Several passes, because rounded widths do not shrink exactly with the font. The ratio treats
    // 24 units of the total as fixed: a plot 218 wide leaves 200, and a total of 244 gives 176 /
    // 220 = 0.8, so size 9 becomes 7.2. The lower limit of 0.1 keeps the size positive.
    for (int pass = 0; pass < 3 && total() > available; ++pass) {
        const double t = total();
        const double ratio = t - 24 >= 1 ? std::max((available - 24) / (t - 24), 0.1) : std::max(available - 24, 0.1);
        size *= ratio;
        sizes = measureRangeLabels(size);
    }
    // Spreads the row from edge to edge: 218 wide with labels totalling 188 gives gaps of 10. If
    // the labels still do not fit, the gap is 0 and the row runs past the plot's right edge.
    const double gap = std::max((p.width() - total()) / 3, 0.0);
    double x = p.left();
    for (std::size_t i = 0; i < rangeLabels.size(); ++i) {
        BrightnessRangeLabel* label = rangeLabels[i];
        label->setFrame(QRectF(x, bounds().bottom() - 5 - sizes[i].height(), sizes[i].width(), sizes[i].height()));
        label->setTextColour(AppTheme::current().accentColour());
        label->cell.gradient = gradient;
        // Places the plot's edges in the label's own coordinates, so one gradient runs on through
        // all four labels. With the plot from 10 to 210 and a label at x = 80, it starts at -70
        // and ends at 130.
        label->cell.gradientStart = p.left() - x;
        label->cell.gradientEnd = p.right() - x;
        label->setNeedsDisplay();
        x += sizes[i].width() + gap;
    }
}

void GammaCurveView::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    const bool violet = theme.isQuenlixFamily();
    const QRectF p = plotRect();
    painter.setRenderHint(QPainter::Antialiasing);
    const double radius = std::min(theme.radius, 10.0);
    QPainterPath background;
    background.addRoundedRect(bounds(), radius, radius);
    painter.fillPath(background, theme.insetColour());
    if (!violet) {
        painter.save();
        // The gradient fills a plain rectangle, so it is clipped to the rounded background;
        // restore lifts the clip before the curve is drawn.
        painter.setClipPath(background);
        QLinearGradient g(p.bottomLeft(), p.topRight());
        g.setColorAt(0, theme.dark ? QColor(6, 27, 32) : QColor(186, 203, 182));
        g.setColorAt(1, theme.dark ? QColor(60, 95, 96) : QColor(252, 255, 247));
        g.setSpread(QGradient::PadSpread);
        painter.fillRect(bounds(), g);
        painter.restore();
    }

    // The reference line of the sliders, in a faint layer.
    {
        const double alpha = theme.dark ? 0.14 : 0.1;
        QPainterPath reference;
        // Twelve evenly spaced places on the straight line between the ends of outputRange,
        // independent of points. For a range of 0.45 to 1, the first lies 45% up the plot and the
        // last at its top.
        auto at = [&](int i) {
            const double u = i / 11.0;
            const double v = outputRange.first + u * (outputRange.second - outputRange.first);
            return QPointF(p.left() + u * p.width(), p.bottom() - v * p.height());
        };
        QPainterPathStroker stroker;
        stroker.setWidth(4);
        stroker.setCapStyle(Qt::RoundCap);
        stroker.setJoinStyle(Qt::RoundJoin);
        QPainterPath line;
        line.moveTo(at(0));
        line.lineTo(at(11));
        reference = stroker.createStroke(line);
        // The dots join the line's outline so that both are filled in one go; simplified() merges
        // the overlaps, which keeps the faint layer even.
        for (int i = 0; i < 12; ++i) reference.addEllipse(at(i), 3.5, 3.5);
        painter.save();
        painter.setOpacity(alpha);
        // The layer's alpha scales the line and its shadow (the foreground at 0.7) alike.
        fillWithShadow(painter, reference.simplified(), theme.foregroundColour(), 0.7, 3, 0, theme.foregroundColour());
        painter.restore();
    }

    // With no points, the background and the reference line are still drawn.
    if (points.empty()) return;
    QPainterPath curve;
    for (int j = 0; j < int(points.size()); ++j) {
        const QPointF at(p.left() + j / divisor() * p.width(), p.bottom() - points[j] * p.height());
        if (j == 0) curve.moveTo(at);
        else curve.lineTo(at);
    }
    // A copy, closed along the plot's bottom edge for the tint; curve itself must stay open, or
    // its stroke would run round the whole area.
    QPainterPath area = curve;
    area.lineTo(p.right(), p.bottom());
    area.lineTo(p.left(), p.bottom());
    area.closeSubpath();
    const QColor accent = theme.accentColour();
    if (violet) {
        painter.fillPath(area, withAlpha(accent, 0.035));
    } else {
        QLinearGradient g(QPointF(0, p.bottom()), QPointF(0, p.top()));
        g.setColorAt(0, withAlpha(accent, 0.045));
        g.setColorAt(1, withAlpha(accent, 0.005));
        painter.fillPath(area, g);
    }
    const QLinearGradient stroke = curveGradient();
    QPainterPathStroker stroker;
    stroker.setWidth(2);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    painter.fillPath(stroker.createStroke(curve), stroke);

    for (int j = 0; j < int(points.size()); ++j) {
        // Comparing with an empty optional is false, so without a hover or drag no point is
        // enlarged. In a dark theme with shadows, a lifted dot gets alpha 0.4 and blur 4.5 instead
        // of 0.3 and 3.
        const bool lifted = j == draggedIndex || j == hoveredIndex;
        const double r = lifted ? 5.5 : 3.5;
        const QColor fill = theme.dark ? QColor(Qt::white) : accent;
        std::optional<double> shadow;
        double blur = 0;
        if (!violet) {
            shadow = (theme.dark ? 0.3 : 0.13) + (lifted ? 0.1 : 0);
            blur = (theme.dark ? 3 : 2) + (lifted ? 1.5 : 0);
        }
        drawShadowedDot(painter, pointPosition(j), r, fill, shadow, blur);
    }
}

// Runs from the plot's bottom left to its top right. Outside the isQuenlixFamily themes both stops
// are the accent, which makes the result a solid colour.
QLinearGradient GammaCurveView::curveGradient() const {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    const QRectF p = plotRect();
    QLinearGradient g(p.bottomLeft(), p.topRight());
    g.setColorAt(0, theme.isQuenlixFamily() ? packedColour(theme.accent) : theme.accentColour());
    g.setColorAt(1, theme.isQuenlixFamily() ? packedColour(theme.companion) : theme.accentColour());
    g.setSpread(QGradient::PadSpread);
    return g;
}

void GammaCurveView::layout() {
    platform::assertMainThread();
    // The labels keep a copy of this gradient, while drawRect builds a new one on each paint.
    // After a theme change the curve therefore follows on a repaint, but the labels need
    // layoutRangeLabels to run again.
    layoutRangeLabels(curveGradient());
}

}  // namespace vistrel
