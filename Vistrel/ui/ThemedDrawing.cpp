/*
 * Paints the faces and outlines that the themed controls have in common, straight into the
 * caller's painter. Shapes are built as rounded paths with a limited radius. Themes outside the
 * Quenlix family then get a layered soft shadow, while Quenlix themes get a flat fill with a
 * border and a separate focus ring. The dotted outline first derives a spacing that fits its
 * length and draws nothing when there is none.
 */
#include "Vistrel/ui/ThemedDrawing.h"

#include <cmath>

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPathStroker>

namespace vistrel {

void fillWithShadow(QPainter& painter, const QPainterPath& path, const QColor& fill, double shadowAlpha, double blur,
                    double down, const QColor& shadowColour) {
    painter.save();
    if (shadowAlpha > 0 && blur > 0) {
        // Layers of growing outlines approximate a Gaussian blur of the shape.
        const int layers = std::max(2, static_cast<int>(std::ceil(blur)));
        const QPainterPath shifted = path.translated(0, down);
        for (int i = layers; i >= 1; --i) {
            const double spread = blur * i / layers;
            QPainterPathStroker stroker;
            // A stroke is centred on the outline, so only half its width reaches outwards;
            // doubling makes the shape grow by the full spread. Uniting it with the shape fills
            // the middle.
            stroker.setWidth(spread * 2);
            stroker.setJoinStyle(Qt::RoundJoin);
            const QPainterPath grown = stroker.createStroke(shifted).united(shifted);
            QColor layer = shadowColour;
            // This replaces the alpha of the shadow colour, so any transparency in the colour
            // passed in has no effect.
            layer.setAlphaF(static_cast<float>(shadowAlpha / layers));
            painter.fillPath(grown, layer);
        }
    }
    painter.fillPath(path, fill);
    painter.restore();
}

QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(colour.alphaF() * alpha);
    return colour;
}

QPainterPath roundedRect(const QRectF& rect, double radius) {
    QPainterPath p;
    // The radius is limited to half the shorter side, so corners never overlap: radius 10 on a 40
    // x 12 rectangle becomes 6. A negative size gives 0.
    const double r = std::max(0.0, std::min(radius, std::min(rect.width(), rect.height()) / 2));
    p.addRoundedRect(rect, r, r);
    return p;
}

void drawThemedFieldFace(QPainter& painter, const QRectF& frame, const AppTheme& theme, bool enabled, bool focused) {
    const double radius = std::min(theme.radius, 8.0);
    if (!theme.isQuenlixFamily()) {
        const double alpha = enabled ? (theme.dark ? 0.26 : 0.13) : 0.05;
        QColor fill = theme.insetColour();
        if (focused) fill = blended(fill, 0.22, theme.accentColour());
        fillWithShadow(painter, roundedRect(frame.adjusted(2, 2, -2, -2), radius), fill, alpha, focused ? 5 : 3);
        return;
    }
    const QRectF face = frame.adjusted(3, 3, -3, -3);
    painter.save();
    painter.fillPath(roundedRect(face, radius), theme.insetColour());
    painter.setPen(QPen(theme.borderColour(), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(roundedRect(face, radius));
    if (focused) {
        painter.setPen(QPen(theme.accentColour(), 2));
        // Growing the face by 2 puts the ring 1 point inside the frame, where the themed button
        // has its ring too.
        painter.drawPath(roundedRect(face.adjusted(-2, -2, 2, 2), 10));
    }
    painter.restore();
}

void drawThemedMarkIcon(QPainter& painter, const QPainterPath& path, const AppTheme& theme, bool selected, QPointF origin) {
    painter.save();
    painter.translate(origin);
    // Everything after this is in design units. The 6.5 unit pen comes out about 1.29 points wide
    // on screen.
    painter.scale(23.0 / 116, 23.0 / 116);
    QPainterPathStroker stroker;
    stroker.setWidth(6.5);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    stroker.setMiterLimit(2);
    QPainterPath outline = stroker.createStroke(path).simplified();
    outline.setFillRule(Qt::WindingFill);
    // The icon is a clip with a full square painted through it. The gradient therefore runs over
    // the whole 116 unit square, and icons of different heights share the same colour at the same
    // level.
    painter.setClipPath(outline, Qt::IntersectClip);
    const QRectF square(0, 0, 116, 116);
    if (theme.isQuenlixSoft()) {
        painter.fillRect(square, selected ? theme.foregroundColour() : theme.secondaryColour());
    } else if (selected) {
        painter.fillRect(square, Qt::white);
    } else {
        QLinearGradient g(QPointF(58, 0), QPointF(58, 116));
        g.setColorAt(0, packedColour(theme.accent));
        g.setColorAt(1, packedColour(theme.companion));
        painter.fillRect(square, g);
    }
    painter.restore();
}

std::optional<double> dottedOutlineSpacing(const QRectF& rect) {
    // 2 (w + h) minus what the four radius-10 corners save: 80 - 20 pi.
    const double length = 2 * (rect.width() + rect.height()) - 17.168146928204138;
    // Written as a negated comparison so that a NaN length is rejected as well as zero and
    // negative ones.
    if (!(length > 0)) return std::nullopt;
    // The spacing is adjusted so that a whole number of dots closes the loop without a seam. A 100
    // x 60 rectangle has length 302.83, which rounds to 50 dots 6.06 points apart. The lower bound
    // of 1 prevents a division by zero for lengths under 3.
    return length / std::max(std::round(length / 6), 1.0);
}

void drawDropTileFace(QPainter& painter, const AppTheme& theme, const QRectF& b, bool enabled, bool focused,
                      bool acceptingDrop) {
    if (theme.isQuenlixFamily()) {
        const QPainterPath face = roundedRect(b.adjusted(4, 4, -4, -4), 8);
        painter.fillPath(face, theme.surfaceColour());
        painter.setPen(QPen(theme.borderColour(), 1));
        painter.drawPath(face);
        if (focused) {
            painter.setPen(QPen(theme.accentColour(), 2));
            painter.drawPath(roundedRect(b.adjusted(2, 2, -2, -2), 10));
        }
    } else {
        const double alpha = enabled ? (theme.dark ? 0.26 : 0.13) : 0.05;
        const QColor fill = focused ? blended(theme.surfaceColour(), 0.22, theme.accentColour()) : theme.surfaceColour();
        fillWithShadow(painter, roundedRect(b.adjusted(3, 3, -3, -3), 14), fill, alpha, focused ? 5 : 3, 1);
    }
    // The dots go on last so that neither face covers them.
    drawDottedDropOutline(painter, theme.secondaryColour(acceptingDrop ? 1 : 0.65), b.adjusted(7, 7, -7, -7));
}

void drawDottedDropOutline(QPainter& painter, const QColor& colour, const QRectF& rect) {
    const auto spacing = dottedOutlineSpacing(rect);
    if (!spacing) return;
    painter.save();
    QPen pen(colour, 2, Qt::CustomDashLine, Qt::RoundCap);
    // Qt dash lengths are in pen widths; a zero dash with round caps is a dot.
    pen.setDashPattern({0.0001, *spacing / 2});
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(roundedRect(rect, 10));
    painter.restore();
}

}  // namespace vistrel
