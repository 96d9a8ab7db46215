/*
 * Paints the icon for a content type on request. Folders are the one type with a picture; other
 * types and sizes below 1 give a null image before any painting starts.
 */
#include "platform/workspace/WorkspaceIcons.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace platform {

namespace {

// A folder in the file manager's light blue: the back with its tab, a paper
// edge, and the front panel, lit from above.
QImage drawFolderIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so it must be cleared before the shapes are blended onto
    // it.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // All coordinates below lie on a 64 x 64 grid; a 128 pixel icon doubles them.
    p.scale(size / 64.0, size / 64.0);
    QPainterPath back;
    back.moveTo(6, 16);
    back.quadTo(6, 11, 11, 11);
    back.lineTo(24, 11);
    back.quadTo(27, 11, 29, 14);
    back.lineTo(31, 16);
    back.lineTo(53, 16);
    back.quadTo(58, 16, 58, 21);
    back.lineTo(58, 50);
    back.quadTo(58, 55, 53, 55);
    back.lineTo(11, 55);
    back.quadTo(6, 55, 6, 50);
    back.closeSubpath();
    p.fillPath(back, QColor(82, 163, 222));
    // The paper begins at y 18 and the front panel, painted later, at 22, so a strip of 4 units
    // stays visible.
    p.fillRect(QRectF(10, 18, 44, 10), QColor(245, 248, 252));
    QPainterPath front;
    front.addRoundedRect(QRectF(6, 22, 52, 33), 5, 5);
    QLinearGradient light(0, 22, 0, 55);
    light.setColorAt(0, QColor(133, 199, 242));
    light.setColorAt(1, QColor(98, 178, 234));
    p.fillPath(front, light);
    p.setPen(QPen(QColor(255, 255, 255, 90), 0.8));
    p.drawLine(QPointF(8, 23.5), QPointF(56, 23.5));
    p.end();
    return image;
}

}  // namespace

QImage iconForContentType(std::string_view contentType, int pixelSize) {
    if (pixelSize < 1 || contentType != kFolderContentType) return QImage();
    return drawFolderIcon(pixelSize);
}

}  // namespace platform
