/*
 * Draws a double-headed ruler with dashed end ticks along one edge of a display, and manages the
 * windows that carry such views, one per display key. The ruler's place and size come from the
 * view's public fields, read afresh at each draw. setDisplays() matches the windows to the
 * connected displays; hideAll() shrinks and fades them without dropping them, and also runs on
 * destruction.
 */
#include "Vistrel/displays/ClarityRulers.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QPainterPathStroker>

#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/ThemedDrawing.h"
#include "platform/core/MainThread.h"

namespace vistrel {

namespace {

using Edge = DisplayArrangementGeometry::Edge;

// min(max(v, low), high): on an edge too short for the ruler low lies above
// high, and the ruler then stands at high rather than failing.
double clampTolerant(double v, double low, double high) { return std::min(std::max(v, low), high); }

// A dashed line 6 points wide, 6 on and 4 off, as a fillable outline.
QPainterPath dashedTick(QPointF from, QPointF to) {
    QPainterPath line(from);
    line.lineTo(to);
    QPainterPathStroker stroker;
    stroker.setWidth(6);
    stroker.setCapStyle(Qt::FlatCap);
    // Qt counts dash lengths in pen widths, so 6 points on and 4 off are divided by the width of
    // 6.
    stroker.setDashPattern(QList<qreal>{6.0 / 6, 4.0 / 6});
    return stroker.createStroke(line);
}

// The arrow head with its tip at `tip`, pointing along `outward` (a unit vector).
QPainterPath arrowHead(QPointF tip, QPointF outward) {
    const QPointF base = tip - outward * 16;
    // The outward vector turned by a quarter; the head is thus 16 points long and 20 wide at its
    // base.
    const QPointF side(-outward.y() * 10, outward.x() * 10);
    QPainterPath head(tip);
    head.lineTo(base + side);
    head.lineTo(base - side);
    head.closeSubpath();
    return head;
}

}  // namespace

ClarityRulerView::ClarityRulerView(const QRectF& frame) { setFrame(frame); }

void ClarityRulerView::drawRect(QPainter& painter, const QRectF&) {
    const double w = bounds().width();
    const double h = bounds().height();
    const bool across = edge == Edge::top || edge == Edge::bottom;  // the ruler runs along x
    const double length = across ? w : h;
    const double scale = std::clamp(previewScale, 0.25, 4.0);
    // At scale 1 a length of 200 gives a half of 100. An edge of 150 points caps it at 67, which
    // keeps 8 points free at both ends; the floor of 1 keeps it positive on tiny edges.
    const double half = std::min(referenceLength * scale / 2, std::max(length / 2 - 8, 1.0));
    const double centre = clampTolerant(coordinate, half + 8, length - half - 8);

    double line = 18;  // where the ruler lies across the edge
    if (edge == Edge::right) line = w - 18;
    if (edge == Edge::top) line = safeTop + 18;
    if (edge == Edge::bottom) line = h - 18;
    auto point = [&](double along, double acrossAt) { return across ? QPointF(along, acrossAt) : QPointF(acrossAt, along); };
    const QPointF direction = across ? QPointF(1, 0) : QPointF(0, 1);

    QPainterPath ruler;
    // The heads overlap the shaft, and with the winding rule an overlap stays filled instead of
    // becoming a hole.
    ruler.setFillRule(Qt::WindingFill);
    const QPointF a = point(centre - half, line);
    const QPointF b = point(centre + half, line);
    {
        // The shaft stops 12 points short of the tips while the heads are 16 long, so they overlap
        // by 4 and no gap shows.
        QPainterPath shaft(a + direction * 12);
        shaft.lineTo(b - direction * 12);
        QPainterPathStroker stroker;
        stroker.setWidth(6);
        stroker.setCapStyle(Qt::FlatCap);
        ruler.addPath(stroker.createStroke(shaft));
    }
    ruler.addPath(arrowHead(a, -direction));
    ruler.addPath(arrowHead(b, direction));

    // The ticks run 30 points inwards from the view's edge.
    double tickFrom = 0, tickTo = 30;
    if (edge == Edge::right) tickFrom = w, tickTo = w - 30;
    if (edge == Edge::top) tickFrom = safeTop, tickTo = safeTop + 30;
    if (edge == Edge::bottom) tickFrom = h, tickTo = h - 30;
    for (double end : {centre - half, centre + half}) ruler.addPath(dashedTick(point(end, tickFrom), point(end, tickTo)));

    painter.setRenderHint(QPainter::Antialiasing);
    fillWithShadow(painter, ruler.simplified(), Qt::white, 0.65, 5, 2);
}

ClarityRulers::~ClarityRulers() { hideAll(); }

void ClarityRulers::setDisplays(const std::map<std::string, platform::Rect>& displayFrames) {
    platform::assertMainThread();
    for (auto it = panels.begin(); it != panels.end();) {
        if (displayFrames.count(it->first)) {
            ++it;
            continue;
        }
        if (it->second) it->second->orderOut();
        // erase() returns the next entry, so the loop must not advance again here.
        it = panels.erase(it);
    }
    constexpr int clarityRulerLevel = 1003;
    // The frame matters only when a window is made; one that already exists is kept as it is.
    for (const auto& [key, frame] : displayFrames)
        if (!panels[key]) panels[key] = makePreparedDisplayPanel(frame, clarityRulerLevel, new ClarityRulerView());
}

void ClarityRulers::hideAll() {
    platform::assertMainThread();
    for (auto& [key, window] : panels) {
        if (!window) continue;
        window->setAlphaValue(0.001);
        const platform::Rect frame = window->frame();
        // Keeping the old origin leaves the shrunken window on its own display.
        window->setFrame(platform::Rect(frame.minX(), frame.minY(), 1, 1), false);
    }
}

}  // namespace vistrel
