/*
 * Draws the section tabs and the collapsible section header by hand. A tab is painted in layers:
 * background by selection and theme style, icon, title, then the focus ring. iconRect fixes where
 * the icon goes and drawRect derives the title's place from it, so both have to measure the title
 * with the same font and the same cap. The icon is chosen by comparing the title text, which means
 * that renaming a tab changes its picture to the fallback one, the retro screen.
 */
#include "Vistrel/controls/ControlsTabButton.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QPainterPath>

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ThemedDrawing.h"
#include "platform/core/MainThread.h"
#include "platform/ui/Window.h"

namespace vistrel {

namespace {

QFont tabTitleFont(bool selected) {
    // The font is built at 13 points and then resized by the text scale. The selected weight is
    // wider, so measuring with the wrong selection state would shift the icon and title.
    return resizedFont(themedFont(themeFont(13, selected ? fontWeight::semibold : fontWeight::medium)), 13 * textSizeScale());
}

const QColor kRed(255, 69, 58), kBlue(10, 132, 255), kGreen(48, 209, 88);

void strokeLine(QPainterPath& path, double x1, double y1, double x2, double y2) {
    path.moveTo(x1, y1);
    path.lineTo(x2, y2);
}

// The green-blue themes' icons, drawn in a 23-point box.
void drawPlainIcon(QPainter& p, const std::string& title, const QColor& colour, const AppTheme& theme) {
    QPen pen(colour, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    if (title == "Manage displays") {
        QColor faint = colour;
        faint.setAlphaF(colour.alphaF() * 0.12);
        p.setBrush(faint);
        p.drawRoundedRect(QRectF(1, 3, 14, 11), 2, 2);
        p.drawLine(QPointF(6, 14), QPointF(6, 18));
        p.drawLine(QPointF(3, 18), QPointF(8, 18));
        // The front screen is filled with the surface colour so that it covers the lines of the
        // one behind it.
        p.setBrush(theme.surfaceColour());
        p.drawRoundedRect(QRectF(10, 9, 12, 10), 2, 2);
        p.drawLine(QPointF(16, 19), QPointF(16, 22));
        p.drawLine(QPointF(13, 22), QPointF(20, 22));
    } else if (title == "Colours") {
        const double tops[] = {7, 13, 5};
        const QColor fills[] = {kRed, kBlue, kGreen};
        for (int i = 0; i < 3; ++i) {
            const double x = 3 + 8 * i;
            p.setBrush(Qt::NoBrush);
            p.drawLine(QPointF(x, 3), QPointF(x, 21));
            p.setPen(Qt::NoPen);
            p.setBrush(fills[i]);
            p.drawEllipse(QRectF(x - 2.7, tops[i], 5.4, 5.4));
            // The knob was drawn without an outline; the line pen has to come back before the next
            // slider's track.
            p.setPen(pen);
        }
    } else {
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(1, 3, 21, 16), 3, 3);
        p.drawRoundedRect(QRectF(4, 6, 15, 10), 3, 3);
        QColor scan = colour;
        scan.setAlphaF(colour.alphaF() * 0.55);
        p.setPen(QPen(scan, 0.8, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(7, 9), QPointF(16, 9));
        p.drawLine(QPointF(7, 12), QPointF(16, 12));
        p.setPen(pen);
        p.drawLine(QPointF(11.5, 19), QPointF(11.5, 22));
        p.drawLine(QPointF(7, 22), QPointF(16, 22));
    }
}

// The violet themes' icons: mark paths in a 116-unit square.
void drawMarkIcon(QPainter& p, const std::string& title, const AppTheme& theme, bool selected, QPointF origin) {
    QPainterPath path;
    if (title == "Manage displays") {
        path.addRoundedRect(QRectF(8, 16, 65, 49), 8, 8);
        path.addRoundedRect(QRectF(45, 41, 61, 47), 8, 8);
        strokeLine(path, 29, 65, 29, 83);
        strokeLine(path, 17, 83, 41, 83);
        strokeLine(path, 76, 88, 76, 103);
        strokeLine(path, 61, 103, 91, 103);
    } else if (title == "Colours") {
        for (double x : {22.0, 58.0, 94.0}) strokeLine(path, x, 12, x, 104);
    } else {
        path.addRoundedRect(QRectF(8, 15, 100, 76), 12, 12);
        path.addRoundedRect(QRectF(22, 28, 72, 48), 10, 10);
        strokeLine(path, 35, 43, 81, 43);
        strokeLine(path, 35, 60, 81, 60);
        strokeLine(path, 58, 91, 58, 105);
        strokeLine(path, 37, 105, 79, 105);
    }
    // The outline goes through the shared themed drawing; the coloured knobs of the Colours icon
    // follow on top because they need their own fills.
    drawThemedMarkIcon(p, path, theme, selected, origin);
    if (title != "Colours") return;
    p.save();
    p.translate(origin);
    // Maps the 116-unit square to the 23-point icon, so the 4.875-unit ring below comes out just
    // under 1 point wide. The knobs are 22 units across, which centres them on the tracks at 22,
    // 58 and 94 (for example 11 + 11 = 22).
    p.scale(23.0 / 116, 23.0 / 116);
    // The lighter ring serves dark themes and the selected tab of style 10, whose background is
    // the accent gradient.
    const QColor ring = (theme.dark || (selected && theme.style == 10)) ? QColor(172, 165, 181) : QColor(133, 125, 145);
    const QPointF corners[] = {{11, 26}, {47, 55}, {83, 17}};
    const QColor fills[] = {kRed, kBlue, kGreen};
    for (int i = 0; i < 3; ++i) {
        p.setBrush(fills[i]);
        p.setPen(QPen(ring, 4.875));
        p.drawEllipse(QRectF(corners[i], QSizeF(22, 22)));
    }
    p.restore();
}

}  // namespace

QRectF ControlsTabButton::iconRect() const {
    platform::assertMainThread();
    // Icon (23), gap (8) and title form one block of title width + 31, centred in the button.
    // Capping the title at the width less 39 leaves at least 4 points on each side. For a
    // 200-point tab and a 100-point title the icon starts at 100 - 65.5 = 34.5 and the title at
    // 65.5.
    const double textWidth = std::min(vistrel::textWidth(tabTitleFont(sectionSelected()), title()), bounds().width() - 39);
    const QPointF c = bounds().center();
    return QRectF(c.x() - (textWidth + 31) / 2, c.y() - 11.5, 23, 23);
}

void ControlsTabButton::drawRect(QPainter& p, const QRectF&) {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    const bool selected = sectionSelected();
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF b = bounds();
    if (selected) {
        QPainterPath shape;
        shape.addRoundedRect(b, 10, 10);
        if (theme.style == 10) {
            // The accent gradient at -20 degrees across the bounds.
            const double angle = -20 * M_PI / 180, half = std::hypot(b.width(), b.height()) / 2;
            // With y pointing down, the negated sine makes d point right and slightly down, so the
            // gradient runs from the upper left to the lower right. Half the diagonal as length
            // puts both ends at or beyond the button's edge.
            const QPointF c = b.center(), d(std::cos(angle) * half, -std::sin(angle) * half);
            QLinearGradient g(c - d, c + d);
            const Gradient accent = accentGradient();
            g.setColorAt(0, accent.start);
            g.setColorAt(1, accent.end);
            p.fillPath(shape, g);
        } else if (theme.style == 11) {
            p.fillPath(shape, theme.primaryFill());
            p.strokePath(shape, QPen(theme.primaryStroke(), 1));
        } else {
            p.fillPath(shape, theme.surfaceColour());
            // Fills the lower 10 points square again, so the selected tab runs into the panel
            // below without rounded bottom corners.
            p.fillRect(QRectF(0, b.height() - 10, b.width(), 10), theme.surfaceColour());
        }
    } else if (hovering() || cell().highlighted) {
        QColor inset = theme.insetColour();
        inset.setAlphaF(0.4);
        p.fillRect(b, inset);
    }
    const QRectF icon = iconRect();
    const QColor iconColour = selected ? theme.accentColour() : theme.secondaryColour();
    if (theme.isQuenlixFamily()) {
        drawMarkIcon(p, title(), theme, selected, icon.topLeft());
    } else {
        p.save();
        p.translate(icon.topLeft());
        drawPlainIcon(p, title(), iconColour, theme);
        p.restore();
    }
    const QFont font = tabTitleFont(selected);
    // The same cap as in iconRect; if the two differed, the title would no longer sit centred with
    // its icon.
    const double textWidth = std::min(vistrel::textWidth(font, title()), b.width() - 39);
    const double h = std::ceil(textSizeScale() * 13 * 1.3);
    QColor text = selected ? (theme.style == 10 ? QColor(Qt::white) : theme.foregroundColour()) : theme.secondaryColour();
    // Multiplies the alpha the colour already has, so a translucent theme colour is dimmed further
    // instead of being replaced.
    if (!isEnabled()) text.setAlphaF(text.alphaF() * 0.4);
    p.setFont(font);
    p.setPen(text);
    const QRectF textRect(icon.left() + 31, b.center().y() - h / 2, textWidth + 1, h + 2);
    // A title cut by the cap ends in an ellipsis instead of running over the tab's edge.
    const QString elided = QFontMetricsF(font).elidedText(QString::fromStdString(title()), Qt::ElideRight, textRect.width());
    p.drawText(textRect, Qt::AlignCenter, elided);
    if (window() && window()->firstResponder() == this) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(theme.accentColour(), 1));
        p.drawRoundedRect(b.adjusted(3, 3, -3, -3), 6, 6);
    }
}

void ControlsSectionButton::drawRect(QPainter& p, const QRectF&) {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF b = bounds();
    const double s = textSizeScale();
    const QFont font = resizedFont(themedFont(systemFont(18, fontWeight::semibold)), 18 * s);
    const bool focused = window() && window()->firstResponder() == this;
    const double h = std::ceil(s * 18 * 1.3);
    // Starts 20 points in and leaves 50 at the right, where the chevron is centred 25 points from
    // the edge.
    const QRectF textRect(20, b.center().y() - h / 2, b.width() - 70, h + 2);
    p.setFont(font);
    p.setPen(focused || cell().highlighted ? theme.accentColour() : theme.foregroundColour());
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(font).elidedText(QString::fromStdString(title()), Qt::ElideRight, std::max(textRect.width(), 0.0)));
    // The sign of e turns the chevron: expanded gives -2, which puts the tip above the arms
    // (pointing up), and collapsed gives 2, pointing down.
    const double x = b.right() - 25, y = b.center().y(), e = expanded ? -2 : 2;
    QPainterPath chevron;
    chevron.moveTo(x - 4, y - e);
    chevron.lineTo(x, y + e);
    chevron.lineTo(x + 4, y - e);
    p.strokePath(chevron, QPen(theme.accentColour(), 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

}  // namespace vistrel
