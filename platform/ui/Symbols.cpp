/*
 * Draws named symbols as vector shapes, so they scale to any box and take any colour. Each symbol
 * has a drawing function whose coordinates are fractions of the box's width, and a table ties the
 * names to these functions. drawSymbol looks the name up, passes a centred square and restores the
 * painter afterwards, so the drawing functions may change pen and brush freely. drawImage chooses
 * between this path and a plain bitmap.
 */
#include "platform/ui/Symbols.h"

#include <cmath>
#include <numbers>

#include <QPainter>
#include <QPainterPath>

namespace platform::ui {

namespace {

void sun(QPainter& p, const QRectF& b, const QColor& c) {
    const QPointF centre = b.center();
    const double s = b.width();
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(centre, s * 0.22, s * 0.22);
    // The rays are strokes with round ends, so the pen turned off for the disc comes back here.
    QPen pen(c, s * 0.09, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    for (int i = 0; i < 8; ++i) {
        // The rays stand 45 degrees apart. Since y grows downwards, i = 2 gives the ray pointing
        // straight down.
        const double a = i * std::numbers::pi / 4;
        p.drawLine(centre + QPointF(std::cos(a), std::sin(a)) * s * 0.34,
                   centre + QPointF(std::cos(a), std::sin(a)) * s * 0.46);
    }
}

void moon(QPainter& p, const QRectF& b, const QColor& c) {
    const double s = b.width();
    QPainterPath disc;
    disc.addEllipse(b.center(), s * 0.40, s * 0.40);
    QPainterPath bite;
    // The second circle is shifted right and up, so subtracting it leaves a crescent that is
    // thickest at the lower left.
    bite.addEllipse(b.center() + QPointF(s * 0.22, -s * 0.18), s * 0.33, s * 0.33);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPath(disc.subtracted(bite));
}

void halfCircle(QPainter& p, const QRectF& b, const QColor& c) {
    const double s = b.width();
    // The ring's radius is 0.42 of the side and its pen adds half of 0.08, so the outer edge
    // reaches 0.46 and stays inside the box.
    const QRectF disc(b.center() - QPointF(s * 0.42, s * 0.42), QSizeF(s * 0.84, s * 0.84));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(c, s * 0.08));
    p.drawEllipse(disc);
    QPainterPath left;
    left.moveTo(disc.center());
    // Path arcs take degrees, counterclockwise from three o'clock. Starting at 90 and sweeping 180
    // runs from the top through the left to the bottom, which fills the left half.
    left.arcTo(disc, 90, 180);
    left.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPath(left);
}

void reload(QPainter& p, const QRectF& b, const QColor& c) {
    const double s = b.width();
    const QRectF arc(b.center() - QPointF(s * 0.36, s * 0.36), QSizeF(s * 0.72, s * 0.72));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(c, s * 0.1, Qt::SolidLine, Qt::RoundCap));
    // drawArc counts in sixteenths of a degree. The sweep goes from 100 to 390 degrees, which is
    // 30, and leaves a 70 degree gap at the upper right.
    p.drawArc(arc, 100 * 16, 290 * 16);
    QPainterPath head;
    // This is the arc's starting point at 100 degrees. The sine is negated because arc angles run
    // counterclockwise while y grows downwards. Changing the arc's start or radius means changing
    // this too.
    const QPointF tip = arc.center() + QPointF(std::cos(100 * std::numbers::pi / 180) * s * 0.36,
                                               -std::sin(100 * std::numbers::pi / 180) * s * 0.36);
    // The head points right from the arc's start, which makes the arrow read as clockwise.
    head.moveTo(tip + QPointF(s * 0.16, 0));
    head.lineTo(tip + QPointF(-s * 0.06, -s * 0.16));
    head.lineTo(tip + QPointF(-s * 0.06, s * 0.16));
    head.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPath(head);
}

void question(QPainter& p, const QRectF& b, const QColor& c) {
    const double s = b.width();
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(c, s * 0.08));
    p.drawEllipse(b.center(), s * 0.42, s * 0.42);
    p.setPen(QPen(c, s * 0.1, Qt::SolidLine, Qt::RoundCap));
    const QRectF hook(b.center() - QPointF(s * 0.15, s * 0.27), QSizeF(s * 0.3, s * 0.26));
    // The hook sweeps from -60 to 180 degrees, from the lower right over the top to the left end,
    // and stays open at the lower left.
    p.drawArc(hook, -60 * 16, 240 * 16);
    p.drawLine(b.center() + QPointF(0, 0.02 * s), b.center() + QPointF(0, 0.08 * s));
    // The dot is filled without a pen, so the stroke width does not enlarge it.
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(b.center() + QPointF(0, s * 0.24), s * 0.06, s * 0.06);
}

void bubble(QPainter& p, const QRectF& b, const QColor& c) {
    const double s = b.width();
    QPainterPath path;
    path.addRoundedRect(QRectF(b.left() + s * 0.08, b.top() + s * 0.14, s * 0.84, s * 0.58), s * 0.18, s * 0.18);
    QPainterPath tail;
    // The tail starts at 0.66, above the body's bottom edge at 0.14 + 0.58 = 0.72, so the two
    // shapes overlap and unite into one.
    tail.moveTo(b.left() + s * 0.26, b.top() + s * 0.66);
    tail.lineTo(b.left() + s * 0.2, b.top() + s * 0.9);
    tail.lineTo(b.left() + s * 0.46, b.top() + s * 0.7);
    tail.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPath(path.united(tail));
}

void xmark(QPainter& p, const QRectF& b, const QColor& c) {
    const double s = b.width();
    p.setPen(QPen(c, s * 0.11, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    const QPointF centre = b.center();
    // Each stroke runs 0.3 of the side from the centre in x and y, and the round caps add half the
    // pen width beyond that.
    const double r = s * 0.3;
    p.drawLine(centre + QPointF(-r, -r), centre + QPointF(r, r));
    p.drawLine(centre + QPointF(-r, r), centre + QPointF(r, -r));
}

void triangleAlert(QPainter& p, const QRectF& b, const QColor& c) {
    const double s = b.width();
    QPainterPath outline;
    outline.moveTo(b.left() + s * 0.5, b.top() + s * 0.1);
    outline.lineTo(b.left() + s * 0.94, b.top() + s * 0.88);
    outline.lineTo(b.left() + s * 0.06, b.top() + s * 0.88);
    outline.closeSubpath();
    p.setBrush(Qt::NoBrush);
    // Round joins keep the stroke from forming long spikes at the triangle's corners.
    p.setPen(QPen(c, s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(outline);
    p.setPen(QPen(c, s * 0.1, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(b.left() + s * 0.5, b.top() + s * 0.38), QPointF(b.left() + s * 0.5, b.top() + s * 0.6));
    // The mark's dot is a fill of its own below the stem, which ends at 0.6. The dot's top is at
    // 0.74 - 0.055 = 0.685, so a gap remains even after the stem's round cap.
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(b.left() + s * 0.5, b.top() + s * 0.74), s * 0.055, s * 0.055);
}

void lightbulb(QPainter& p, const QRectF& b, const QColor& c) {
    const double s = b.width();
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(c, s * 0.08, Qt::SolidLine, Qt::RoundCap));
    QPainterPath bulb;
    bulb.moveTo(b.left() + s * 0.38, b.top() + s * 0.7);
    bulb.cubicTo(b.left() + s * 0.38, b.top() + s * 0.55, b.left() + s * 0.2, b.top() + s * 0.5, b.left() + s * 0.2,
                 b.top() + s * 0.36);
    // The negative sweep goes clockwise over the top from left to right. The rectangle's middle is
    // at 0.06 + 0.3 = 0.36, exactly where the curve before it ends; moving one without the other
    // would add a straight joining line.
    bulb.arcTo(QRectF(b.left() + s * 0.2, b.top() + s * 0.06, s * 0.6, s * 0.6), 180, -180);
    bulb.cubicTo(b.left() + s * 0.8, b.top() + s * 0.5, b.left() + s * 0.62, b.top() + s * 0.55, b.left() + s * 0.62,
                 b.top() + s * 0.7);
    p.drawPath(bulb);
    // The bulb's outline is left open at the bottom, and two separate strokes, the lower one
    // shorter, form the base.
    p.drawLine(QPointF(b.left() + s * 0.38, b.top() + s * 0.8), QPointF(b.left() + s * 0.62, b.top() + s * 0.8));
    p.drawLine(QPointF(b.left() + s * 0.42, b.top() + s * 0.92), QPointF(b.left() + s * 0.58, b.top() + s * 0.92));
}

void heart(QPainter& p, const QRectF& b, const QColor& c) {
    const double s = b.width();
    QPainterPath path;
    // The outline runs from the bottom point up the left side, over both lobes and down the right.
    // The control points mirror each other about 0.5, such as 0.02 with 0.98 and 0.42 with 0.58,
    // so an edit on one side needs its twin on the other.
    path.moveTo(b.left() + s * 0.5, b.top() + s * 0.88);
    path.cubicTo(b.left() + s * 0.1, b.top() + s * 0.6, b.left() + s * 0.02, b.top() + s * 0.38, b.left() + s * 0.1,
                 b.top() + s * 0.24);
    path.cubicTo(b.left() + s * 0.2, b.top() + s * 0.08, b.left() + s * 0.42, b.top() + s * 0.1, b.left() + s * 0.5,
                 b.top() + s * 0.28);
    path.cubicTo(b.left() + s * 0.58, b.top() + s * 0.1, b.left() + s * 0.8, b.top() + s * 0.08, b.left() + s * 0.9,
                 b.top() + s * 0.24);
    path.cubicTo(b.left() + s * 0.98, b.top() + s * 0.38, b.left() + s * 0.9, b.top() + s * 0.6, b.left() + s * 0.5,
                 b.top() + s * 0.88);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(c, s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(path);
}

void checkCircle(QPainter& p, const QRectF& b, const QColor& c) {
    const double s = b.width();
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(c, s * 0.05));
    p.drawEllipse(b.center(), s * 0.44, s * 0.44);
    // The tick gets a slightly heavier pen than the ring, and its path stays open so that only the
    // two strokes show.
    p.setPen(QPen(c, s * 0.06, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath tick;
    tick.moveTo(b.left() + s * 0.3, b.top() + s * 0.52);
    tick.lineTo(b.left() + s * 0.44, b.top() + s * 0.66);
    tick.lineTo(b.left() + s * 0.7, b.top() + s * 0.36);
    p.drawPath(tick);
}

void alertBubble(QPainter& p, const QRectF& b, const QColor& c) {
    const double s = b.width();
    QPainterPath path;
    path.addRoundedRect(QRectF(b.left() + s * 0.08, b.top() + s * 0.12, s * 0.84, s * 0.6), s * 0.18, s * 0.18);
    QPainterPath tail;
    tail.moveTo(b.left() + s * 0.26, b.top() + s * 0.68);
    tail.lineTo(b.left() + s * 0.2, b.top() + s * 0.9);
    tail.lineTo(b.left() + s * 0.46, b.top() + s * 0.72);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(c, s * 0.07, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Uniting treats the open tail as a closed area and drops the edges inside the shape, so the
    // stroke follows a single outline with no line across the tail's root.
    p.drawPath(path.united(tail));
    p.setPen(QPen(c, s * 0.09, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(b.left() + s * 0.5, b.top() + s * 0.25), QPointF(b.left() + s * 0.5, b.top() + s * 0.45));
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(b.left() + s * 0.5, b.top() + s * 0.58), s * 0.05, s * 0.05);
}

// The reload arrow mirrored left to right.
void reloadBack(QPainter& p, const QRectF& b, const QColor& c) {
    p.save();
    // Together with the scale, this maps x to twice the centre minus x. For a box from 10 to 30, x
    // = 10 lands on 30. The shift must come before the scale, or it would be mirrored too.
    p.translate(b.center().x() * 2, 0);
    p.scale(-1, 1);
    reload(p, b, c);
    p.restore();
}

// A bent arrow: a half turn ending in a head, pointing left (backward) or right.
void uturn(QPainter& p, const QRectF& b, const QColor& c, bool forward) {
    const double s = b.width();
    p.save();
    // The shape below is laid out pointing left; the forward version mirrors it about the box's
    // centre.
    if (forward) {
        p.translate(b.center().x() * 2, 0);
        p.scale(-1, 1);
    }
    QPainterPath path;
    path.moveTo(b.left() + s * 0.26, b.top() + s * 0.36);
    path.lineTo(b.left() + s * 0.58, b.top() + s * 0.36);
    // The sweep of -180 from 90 goes clockwise, from the top round the right side to the bottom.
    // The arc's top is at x = 0.61, so a short line joins it to the shaft ending at 0.58.
    path.arcTo(QRectF(b.left() + s * 0.4, b.top() + s * 0.36, s * 0.42, s * 0.42), 90, -180);
    path.lineTo(b.left() + s * 0.4, b.top() + s * 0.78);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(c, s * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(path);
    // The head is an open angle with its tip on the shaft's height of 0.36, its arms reaching 0.16
    // above and below.
    QPainterPath head;
    head.moveTo(b.left() + s * 0.38, b.top() + s * 0.2);
    head.lineTo(b.left() + s * 0.18, b.top() + s * 0.36);
    head.lineTo(b.left() + s * 0.38, b.top() + s * 0.52);
    p.drawPath(head);
    p.restore();
}
// The wrappers fix the direction flag so that the function fits the three-argument pointer in the
// symbol table.
void uturnBackward(QPainter& p, const QRectF& b, const QColor& c) { uturn(p, b, c, false); }
void uturnForward(QPainter& p, const QRectF& b, const QColor& c) { uturn(p, b, c, true); }

void chevron(QPainter& p, const QRectF& b, const QColor& c, bool right) {
    const double s = b.width();
    // The sign flips just the horizontal offsets, so both directions share one shape with its
    // point 0.14 of the side from the centre.
    const double x = right ? 1 : -1;
    QPainterPath path;
    path.moveTo(b.center() + QPointF(-0.12 * s * x, -0.28 * s));
    path.lineTo(b.center() + QPointF(0.14 * s * x, 0));
    path.lineTo(b.center() + QPointF(-0.12 * s * x, 0.28 * s));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(c, s * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(path);
}
void chevronRight(QPainter& p, const QRectF& b, const QColor& c) { chevron(p, b, c, true); }
void chevronLeft(QPainter& p, const QRectF& b, const QColor& c) { chevron(p, b, c, false); }

// Two diagonal arrows: outward (enlarge) or inward (back to four).
void diagonalArrows(QPainter& p, const QRectF& b, const QColor& c, bool outward) {
    const double s = b.width();
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(c, s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // -1 gives the arrow in the top left half and 1 the one in the bottom right.
    for (int corner : {-1, 1}) {
        const QPointF far = b.center() + QPointF(corner * s * 0.34, corner * s * 0.34);
        const QPointF near = b.center() + QPointF(corner * s * 0.08, corner * s * 0.08);
        // Both directions use the same two points; swapping tip and tail turns the arrow round.
        const QPointF tip = outward ? far : near;
        const QPointF tail = outward ? near : far;
        p.drawLine(tail, tip);
        // A vector from the tip back towards the tail, 0.2 of the side long. Its x and y parts
        // become the head's two arms. With side 100 and an outward tip at (34, 34) from the
        // centre, it is about (-14, -14), so the arms end near (20, 34) and (34, 20).
        const QPointF back = (tail - tip) / std::hypot(tail.x() - tip.x(), tail.y() - tip.y()) * s * 0.2;
        const QPointF along(back.x(), 0), up(0, back.y());
        QPainterPath head;
        head.moveTo(tip + along);
        head.lineTo(tip);
        head.lineTo(tip + up);
        p.drawPath(head);
    }
}
void enlarge(QPainter& p, const QRectF& b, const QColor& c) { diagonalArrows(p, b, c, true); }
void shrink(QPainter& p, const QRectF& b, const QColor& c) { diagonalArrows(p, b, c, false); }

// A dropper lying from top right (its bulb) to bottom left (its tip).
void eyedropper(QPainter& p, const QRectF& b, const QColor& c) {
    const double s = b.width();
    // Turns fractions of the box, measured from its top left corner, into painter coordinates.
    auto at = [&](double x, double y) { return QPointF(b.left() + s * x, b.top() + s * y); };
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    QPainterPath bulb;
    bulb.moveTo(at(0.52, 0.3));
    bulb.lineTo(at(0.66, 0.16));
    bulb.cubicTo(at(0.74, 0.08), at(0.9, 0.08), at(0.9, 0.24));
    bulb.cubicTo(at(0.92, 0.3), at(0.9, 0.34), at(0.84, 0.34));
    bulb.lineTo(at(0.7, 0.48));
    bulb.closeSubpath();
    p.drawPath(bulb);
    p.setPen(QPen(c, s * 0.09, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(at(0.44, 0.26), at(0.74, 0.56));  // the collar
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(c, s * 0.07, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath tube;
    // The tube is open at the top, where both ends lie under the collar's wide stroke, and narrows
    // to the tip at (0.14, 0.86).
    tube.moveTo(at(0.54, 0.38));
    tube.lineTo(at(0.2, 0.72));
    tube.lineTo(at(0.14, 0.86));
    tube.lineTo(at(0.28, 0.8));
    tube.lineTo(at(0.62, 0.46));
    p.drawPath(tube);
}

void trash(QPainter& p, const QRectF& b, const QColor& c) {
    const double s = b.width();
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(c, s * 0.07, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(b.left() + s * 0.2, b.top() + s * 0.26), QPointF(b.left() + s * 0.8, b.top() + s * 0.26));
    p.drawLine(QPointF(b.left() + s * 0.4, b.top() + s * 0.16), QPointF(b.left() + s * 0.6, b.top() + s * 0.16));
    QPainterPath can;
    // The can's sides taper from 0.46 of the side at the top to 0.36 at the bottom. The top is
    // left open below the lid's line.
    can.moveTo(b.left() + s * 0.27, b.top() + s * 0.3);
    can.lineTo(b.left() + s * 0.32, b.top() + s * 0.86);
    can.lineTo(b.left() + s * 0.68, b.top() + s * 0.86);
    can.lineTo(b.left() + s * 0.73, b.top() + s * 0.3);
    p.drawPath(can);
    // The two ribs stand 0.08 either side of the middle.
    for (double x : {0.42, 0.58}) p.drawLine(QPointF(b.left() + s * x, b.top() + s * 0.4), QPointF(b.left() + s * x, b.top() + s * 0.76));
}

// A symbol's name and the function that draws it. The function expects a square box, since it
// scales by the width alone.
struct Entry {
    const char* name;
    void (*draw)(QPainter&, const QRectF&, const QColor&);
};
// A new symbol needs a drawing function above and a row here. Names must be unique, because
// drawSymbol does not stop at the first match and would draw both.
constexpr Entry kSymbols[] = {
    {"sun.max.fill", sun},
    {"moon.fill", moon},
    {"circle.lefthalf.filled", halfCircle},
    {"arrow.clockwise", reload},
    {"arrow.counterclockwise", reloadBack},
    {"questionmark.circle", question},
    {"bubble.left.fill", bubble},
    {"xmark", xmark},
    {"exclamationmark.triangle", triangleAlert},
    {"lightbulb", lightbulb},
    {"heart", heart},
    {"checkmark.circle", checkCircle},
    {"exclamationmark.bubble", alertBubble},
    {"arrow.uturn.backward", uturnBackward},
    {"arrow.uturn.forward", uturnForward},
    {"chevron.right", chevronRight},
    {"chevron.left", chevronLeft},
    {"arrow.up.left.and.arrow.down.right", enlarge},
    {"arrow.down.right.and.arrow.up.left", shrink},
    {"trash", trash},
    {"eyedropper", eyedropper},
};

}  // namespace

// The match is exact, including case. A false result means drawSymbol would fall back to its dot.
bool hasSymbol(const std::string& name) {
    for (const auto& e : kSymbols)
        if (name == e.name) return true;
    return false;
}

void drawSymbol(QPainter& painter, const std::string& name, const QRectF& box, const QColor& colour) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(box.width(), box.height());
    // The largest square centred in the box, so a symbol is never stretched. A 40 by 20 box at the
    // origin gives a 20 wide square starting at x = 10.
    const QRectF square(box.center() - QPointF(side / 2, side / 2), QSizeF(side, side));
    bool drawn = false;
    for (const auto& e : kSymbols)
        if (name == e.name) {
            e.draw(painter, square, colour);
            drawn = true;
        }
    // An unknown or empty name still leaves a visible mark, a small dot in the middle.
    if (!drawn) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(square.center(), side * 0.2, side * 0.2);
    }
    painter.restore();
}

void drawImage(QPainter& painter, const Image& image, const QRectF& box, const QColor& colour) {
    if (image.isSymbol()) {
        drawSymbol(painter, image.symbolName, box, colour);
    } else if (!image.bitmap.isNull()) {
        // The bitmap is stretched to fill the whole box, without keeping its proportions, and the
        // colour is not used. An image that is neither a symbol nor a bitmap draws nothing.
        painter.drawImage(box, image.bitmap);
    }
}

}  // namespace platform::ui
