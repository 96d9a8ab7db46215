#pragma once
// One of the six folder colour choices under the gallery: a folder icon
// tinted with a colour of the wallpaper's palette (indexes 1 to 5), or the
// faint grey folder labelled "Off" (index 0). The tinted icon is made once
// per colour. Not flipped (y grows upwards). Made only with its index; main
// thread only.
#include <optional>

#include <QImage>

#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/wallpaper/WallpaperFolderColour.h"

namespace platform::imaging {
class Context;
}

namespace vistrel {

class FolderTintChoiceButton : public ThemedButton {
public:
    explicit FolderTintChoiceButton(int index);

    const int index;
    std::optional<Colour3> colour;
    bool chosen = false;
    std::optional<QImage> folderImage;  // 64 x 64 points; dropped by the section when `colour` changes

    void drawRect(QPainter& painter, const QRectF& dirty) override;

    // The workspace's folder icon and the render context, made once per process.
    static const QImage& systemFolderIcon();
    static const platform::imaging::Context& folderTintRenderContext();
    // The folder icon tinted with (r, g, b): every channel the tint times
    // (1.1 x the icon's luminance + 0.18 x its alpha); alpha the icon's.
    // None when the icon is unavailable.
    static std::optional<QImage> tintedFolderIcon(const Colour3& tint);
};

}  // namespace vistrel
