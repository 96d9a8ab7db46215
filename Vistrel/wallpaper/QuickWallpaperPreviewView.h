#pragma once
// One display's part of a whole wallpaper picture, drawn straight from the
// picture (no crop file is cut): the instant first picture of a hover
// preview. Made only with its picture, crop and frame; main thread only.
#include <memory>

#include <QImage>
#include <QRectF>

class QPainter;

namespace platform {
class Layer;
}

namespace vistrel {

class QuickWallpaperPreviewView {
public:
    // `crop` is the part of `image` to show, in the image's point
    // coordinates with the origin at its bottom left; `frame` the view's
    // frame (its size is what the crop is stretched to).
    QuickWallpaperPreviewView(QImage image, QRectF crop, QRectF frame);

    QImage image;
    QRectF crop;
    QRectF frame;

    // Draws `crop` of `image` stretched over `bounds` (source over, opaque).
    void draw(QPainter& painter, const QRectF& bounds) const;
    // The drawing as a picture of the frame's size times `scale` pixels.
    QImage picture(double scale = 1) const;
    // The drawing as a layer of the frame's size (for a preview surface).
    std::shared_ptr<platform::Layer> layer(double scale = 1) const;
};

// A picture shown stretched over a layer of `size` points (the preview surfaces' picture views).
std::shared_ptr<platform::Layer> wallpaperPictureLayer(const QImage& picture, const QSizeF& size);

}  // namespace vistrel
