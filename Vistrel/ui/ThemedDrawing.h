#pragma once
// Drawing pieces the themed controls share: a soft shadow under a shape, the
// field face of pop-ups and swatches, the section icon painter and the
// dotted drop outline. They paint into the given painter in flipped
// coordinates and leave its state as they found it.
#include <QColor>
#include <QPainterPath>
#include <QRectF>

#include "Vistrel/ui/AppTheme.h"

class QPainter;

namespace vistrel {

// Fills `path` with `fill`, casting a shadow of `shadowColour` (black unless
// given) at `shadowAlpha`, blur radius `blur`, `down` points lower.
void fillWithShadow(QPainter& painter, const QPainterPath& path, const QColor& fill, double shadowAlpha, double blur,
                    double down = 1, const QColor& shadowColour = QColor(0, 0, 0));

QPainterPath roundedRect(const QRectF& rect, double radius);

// `colour` with its alpha multiplied by `alpha`.
QColor withAlpha(QColor colour, double alpha);

// The pop-up face: Zodevizo a shadowed inset fill (accent-tinted when
// focused) on `frame` inset by 2; Quenlix the inset fill and border on
// `frame` inset by 3, with a 2 point accent ring when focused.
void drawThemedFieldFace(QPainter& painter, const QRectF& frame, const AppTheme& theme, bool enabled, bool focused);

// A path of the 116-unit design square drawn as the outline of its stroke in
// the 23 x 23 square at `origin`, filled by theme.
void drawThemedMarkIcon(QPainter& painter, const QPainterPath& path, const AppTheme& theme, bool selected, QPointF origin);

// Round dots about 6 points apart along a rounded rectangle (radius 10);
// nothing when the outline is too short for one dash.
void drawDottedDropOutline(QPainter& painter, const QColor& colour, const QRectF& rect);
// The face of an "add" tile that takes a dropped file: Quenlix an inset
// fill and border (a 2 point accent ring when focused), the others a
// shadowed card (accent-tinted when focused), then the dotted drop outline,
// stronger while a drop would be accepted.
void drawDropTileFace(QPainter& painter, const AppTheme& theme, const QRectF& bounds, bool enabled, bool focused,
                      bool acceptingDrop);
// The dash period of the outline, nullopt when nothing is drawn.
std::optional<double> dottedOutlineSpacing(const QRectF& rect);

}  // namespace vistrel
