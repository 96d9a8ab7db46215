/*
 * Draws a pop-up button's field, title and chevron from the current theme, and passes pointer
 * crossings to a callback. The title rectangle and the font both follow the stored text size, and
 * the rectangle leaves the right end free for the chevron. A replacement title or a dimmed,
 * slanted style can be set on the button, and the cell looks them up each time it draws.
 */
#include "Vistrel/ui/ThemedPopup.h"

#include <cmath>

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/ui/ThemedDrawing.h"
#include "platform/core/MainThread.h"

namespace vistrel {

double popupLineHeight(bool pullsDown, int step) {
    // At scale 1 this gives ceil(14.3) = 15 for a pull-down and ceil(15.6) = 16 for a pop-up.
    return std::ceil((pullsDown ? 11 : 12) * textSizeScale(step) * 1.3);
}

QRectF popupTitleRect(const QRectF& frame, bool pullsDown, int step) {
    const double L = popupLineHeight(pullsDown, step);
    // Of the 30 points taken off the width, 11 lie on the left and 19 on the right. In a 100 point
    // frame the title spans 11 to 81 and the chevron 83 to 89. A frame under 30 points gives width
    // 0, and the cell then skips the text.
    return QRectF(frame.left() + 11, frame.center().y() - L / 2, std::max(frame.width() - 30, 0.0), L + 2);
}

void ThemedPopupCell::drawWithFrame(QPainter& painter, const QRectF& frame, platform::ui::View* view) {
    platform::assertMainThread();
    const AppTheme t = AppTheme::current();
    // The step is read once so that the font and the title rectangle use the same scale.
    const int step = storedTextSizeStep();
    const double k = textSizeScale(step);
    const bool focused = view && view->isFirstResponder();
    drawThemedFieldFace(painter, frame, t, enabled, focused);

    auto* popup = dynamic_cast<ThemedPopup*>(view);
    // A replacement title wins as soon as it is set, even when it is an empty string.
    const std::string text = popup && popup->displayTitle ? *popup->displayTitle : title;
    const bool dimmed = popup && popup->dimmedDisplay;
    const double F = t.isQuenlixFamily() ? 13 : (dimmed ? 12 : (pullsDown ? 11 : 12));
    QFont base = t.isQuenlixFamily() ? interFont(F, 432) : systemFont(F, fontWeight::medium);
    QFont font = resizedFont(themedFont(base), F * k);
    QColor colour = dimmed ? t.secondaryColour(enabled ? 0.8 : 0.35) : t.foregroundColour(enabled ? 1 : 0.35);
    const QRectF rect = popupTitleRect(frame, pullsDown, step);
    painter.save();
    if (rect.width() > 0) {
        QString shown = QFontMetricsF(font).elidedText(QString::fromStdString(text), Qt::ElideRight, rect.width());
        painter.setPen(colour);
        if (dimmed) {
            // Obliqueness 0.16: shear the text about its own baseline area.
            painter.translate(rect.left(), rect.center().y());
            // The origin now lies on the text's middle line, so the slant pivots there and the
            // title does not drift sideways. With a rectangle 18 high, the top edge moves 1.44
            // points right and the bottom edge as much left.
            painter.shear(-0.16, 0);
            painter.setFont(font);
            painter.drawText(QRectF(0, -rect.height() / 2, rect.width(), rect.height()), Qt::AlignLeft | Qt::AlignTop, shown);
        } else {
            painter.setFont(font);
            painter.drawText(rect, Qt::AlignLeft | Qt::AlignTop, shown);
        }
    }
    painter.restore();
    const double x = frame.right() - 14, m = frame.center().y();
    QPainterPath chevron;
    chevron.moveTo(x - 3, m - 2);
    chevron.lineTo(x, m + 1);
    chevron.lineTo(x + 3, m - 2);
    painter.save();
    painter.setPen(QPen(t.secondaryColour(), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(chevron);
    painter.restore();
}

ThemedPopup::ThemedPopup(const QRectF& frame, bool pullsDown) : PopUpButton(frame, pullsDown) {
    setCell(std::make_unique<ThemedPopupCell>("", pullsDown));
}

void ThemedPopup::updateTrackingAreas() {
    platform::assertMainThread();
    using namespace platform::ui::tracking;
    // The tag differs from the one the themed buttons use, so replacing one kind of area leaves
    // the other alone.
    removeTrackingAreas("VistrelPopupHover");
    addTrackingArea({QRectF(), mouseEnteredAndExited | activeInKeyWindow | inVisibleRect, {{"VistrelPopupHover", true}}});
}

void ThemedPopup::mouseEntered(const platform::ui::Event&) {
    platform::assertMainThread();
    // A blocked entry is not reported, but leaving always is. The callback must therefore accept
    // false without a true before it.
    if (!mayHover(*this)) return;
    if (onHover) onHover(true);
}

void ThemedPopup::mouseExited(const platform::ui::Event&) {
    platform::assertMainThread();
    if (onHover) onHover(false);
}

}  // namespace vistrel
