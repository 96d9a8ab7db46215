/*
 * Paints the list of wallpaper choices into an offscreen layer, fades the edges beyond which more
 * items lie, and then draws the layer in one go. Items and viewport share y-up coordinates, which
 * viewRect turns into the view's y-down ones. edgeMaskStops compares them before that turn, so its
 * first stop belongs to the lower edge on screen.
 */
#include "Vistrel/wallpaper/WallpaperChoicesView.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "Vistrel/ui/ThemedDrawing.h"
#include "Vistrel/wallpaper/WallpaperScrollNavigation.h"

namespace vistrel {

WallpaperEdgeMaskStops edgeMaskStops(const QRectF& visible, const QRectF& content) {
    WallpaperEdgeMaskStops s;
    // The fade is 6 units long as a share of the height: 300 high gives 0.02. The cap at 0.5 keeps
    // the two middle stops in order on a very low viewport.
    const double f = visible.height() >= 1 ? std::min(6 / visible.height(), 0.5) : 0.5;
    // Half a unit of tolerance keeps rounding from starting a fade; null content never fades.
    const bool before = !content.isNull() && content.top() < visible.top() - 0.5;
    const bool after = !content.isNull() && content.bottom() > visible.bottom() + 0.5;
    s.alphas = {before ? 0.0 : 1.0, 1, 1, after ? 0.0 : 1.0};
    s.locations = {0, f, 1 - f, 1};
    return s;
}

WallpaperChoicesView::WallpaperChoicesView(const QRectF& frame) {
    setFrame(frame);
    isAccessibilityElement = false;
    navigation = new WallpaperScrollNavigation();
    addSubview(navigation);
    navigation->setHidden(true);
}

// With bounds 400 high and origin y 20, a rectangle at y 100 and 50 high lands at 400 - (150 - 20)
// = 270 and ends at 320.
QRectF WallpaperChoicesView::viewRect(const QRectF& r) const {
    // Screen rectangles have their top at maxY (QRectF's bottom() of a y-up rectangle).
    return QRectF(r.x() - origin.x(), bounds().height() - (r.bottom() - origin.y()), r.width(), r.height());
}

void WallpaperChoicesView::drawRect(QPainter& painter, const QRectF&) {
    const QSize size(std::max(1, int(std::ceil(bounds().width()))), std::max(1, int(std::ceil(bounds().height()))));
    // One transparency layer: the edge fade applies to what the list drew only.
    QImage layer(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels until it is filled.
    layer.fill(Qt::transparent);
    {
        // The inner scope ends this painter before the finished layer is drawn.
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF visible = viewRect(viewport);
        p.setClipRect(visible);
        for (const Item& item : items) {
            const QRectF r = viewRect(item.frame).adjusted(3, 3, -3, -3);
            const QPainterPath path = roundedRect(r, 7);
            // The black fill also stands in for an item whose image is null.
            fillWithShadow(p, path, Qt::black, 0.35, 9, 2);
            if (!item.image.isNull()) {
                p.save();
                p.setClipPath(path, Qt::IntersectClip);
                const QSizeF is = item.image.deviceIndependentSize();
                // The larger ratio fills the cell and the clip trims the rest: a 400 x 300 image
                // in a 100 x 100 cell scales by 1/3 to about 133 x 100, centred.
                const double s = std::max(r.width() / std::max(is.width(), 1.0), r.height() / std::max(is.height(), 1.0));
                const QSizeF drawn(is.width() * s, is.height() * s);
                p.drawImage(QRectF(r.center().x() - drawn.width() / 2, r.center().y() - drawn.height() / 2, drawn.width(),
                                   drawn.height()),
                            item.image);
                p.restore();
            }
            p.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.65f), 1));
            p.setBrush(Qt::NoBrush);
            p.drawPath(path);
            if (item.deleteFrame) {
                const QRectF d = viewRect(*item.deleteFrame);
                p.setPen(Qt::NoPen);
                p.setBrush(QColor::fromRgbF(0, 0, 0, 0.7f));
                p.drawEllipse(d);
                const QPointF c = d.center();
                p.setPen(QPen(Qt::white, 1.5));
                p.drawLine(c + QPointF(-4, -4), c + QPointF(4, 4));
                p.drawLine(c + QPointF(-4, 4), c + QPointF(4, -4));
            }
        }
        // The edges beyond which more items lie fade out (list minY is the view's bottom).
        QRectF content;
        for (const Item& item : items) content = content.isNull() ? item.frame : content.united(item.frame);
        const WallpaperEdgeMaskStops stops = edgeMaskStops(viewport, content);
        // Runs from bottom to top, because the list's smallest y is shown lowest and stop 0
        // describes that end.
        QLinearGradient gradient(QPointF(visible.center().x(), visible.bottom()), QPointF(visible.center().x(), visible.top()));
        for (int i = 0; i < 4; ++i) gradient.setColorAt(stops.locations[i], QColor::fromRgbF(0, 0, 0, float(stops.alphas[i])));
        gradient.setSpread(QGradient::PadSpread);
        // The item clip must go, or the clearing below could not reach the area outside the
        // viewport.
        p.setClipping(false);
        // DestinationIn keeps the drawn colours and multiplies them by the gradient's alpha, so
        // the gradient itself is never seen.
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        p.fillRect(visible, gradient);
        // Outside the viewport nothing shows.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        QPainterPath outside;
        outside.addRect(QRectF(QPointF(0, 0), QSizeF(size)));
        QPainterPath inside;
        inside.addRect(visible);
        p.fillPath(outside.subtracted(inside), Qt::transparent);
    }
    painter.drawImage(QPointF(0, 0), layer);
}

}  // namespace vistrel
