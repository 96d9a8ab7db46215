/*
 * Cuts a display's crop out of a whole picture while drawing. draw does the coordinate work,
 * picture runs it into a new image, and layer wraps that image through wallpaperPictureLayer. The
 * scale changes only the pixel count; the layer keeps the frame's size.
 */
#include "Vistrel/wallpaper/QuickWallpaperPreviewView.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "platform/gpu/PixelBuffer.h"
#include "platform/imaging/QtImages.h"
#include "platform/windows/Layer.h"

namespace vistrel {

QuickWallpaperPreviewView::QuickWallpaperPreviewView(QImage image, QRectF crop, QRectF frame)
    : image(std::move(image)), crop(crop), frame(frame) {}

void QuickWallpaperPreviewView::draw(QPainter& painter, const QRectF& bounds) const {
    if (image.isNull() || crop.isEmpty()) return;
    // The crop counts from the bottom left; the picture's rows from the top.
    const double pixelScaleX = image.width() / std::max(image.deviceIndependentSize().width(), 1.0);
    // Points become pixels here. For a picture 200 pixels high at ratio 2 (100 points), a crop
    // with y 10 and height 30 ends at 40, so its source starts at row (100 - 40) * 2 = 120 and is
    // 60 rows high.
    const double pixelScaleY = image.height() / std::max(image.deviceIndependentSize().height(), 1.0);
    const double pointHeight = image.deviceIndependentSize().height();
    const QRectF source(crop.x() * pixelScaleX, (pointHeight - crop.bottom()) * pixelScaleY, crop.width() * pixelScaleX,
                        crop.height() * pixelScaleY);
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setOpacity(1.0);
    painter.drawImage(bounds, image, source);
    painter.restore();
}

QImage QuickWallpaperPreviewView::picture(double scale) const {
    // At least one pixel each way, so an empty frame still gives a valid image.
    const int w = std::max(1, static_cast<int>(std::lround(frame.width() * scale)));
    const int h = std::max(1, static_cast<int>(std::lround(frame.height() * scale)));
    QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
    // Black remains where draw returns early or the picture is translucent.
    out.fill(Qt::black);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    draw(painter, QRectF(0, 0, w, h));
    return out;
}

std::shared_ptr<platform::Layer> QuickWallpaperPreviewView::layer(double scale) const {
    return wallpaperPictureLayer(picture(scale), frame.size());
}

std::shared_ptr<platform::Layer> wallpaperPictureLayer(const QImage& picture, const QSizeF& size) {
    auto layer = platform::Layer::make();
    layer->setAnchorPoint({0, 0});
    layer->setBounds({size.width(), size.height()});
    if (!picture.isNull()) layer->setContents(platform::imaging::pixelBufferFromPicture(picture));
    return layer;
}

}  // namespace vistrel
