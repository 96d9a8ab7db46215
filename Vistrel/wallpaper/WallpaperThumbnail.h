#pragma once
// One wallpaper of the gallery: its thumbnail in a rounded frame, and for
// the user's own pictures a round "×" that deletes it. It reports the
// pointer entering (over the picture, not the delete mark) and leaving.
// Made only in code; main thread only.
#include <functional>

#include <QImage>

#include "platform/ui/Button.h"

namespace vistrel {

class WallpaperThumbnail : public platform::ui::Button {
public:
    explicit WallpaperThumbnail(const QRectF& frame = {});

    platform::ui::Button* deleteButton = nullptr;  // hidden until the section shows it
    std::function<void()> onDelete;                // user wallpapers only; also makes the delete area
    QImage artwork;
    bool chosen = false;
    std::function<void(bool over)> onHover;

    // The delete button's frame in the thumbnail's (flipped) coordinates.
    QRectF deleteFrame() const;
    // Whether a point (thumbnail coordinates) lies on the delete mark or within 2 points of it.
    bool inDeleteZone(QPointF point) const;

    void setEnabled(bool enabled) override;
    void layout() override;
    void deleteWallpaper();
    void drawRect(QPainter& painter, const QRectF& dirty) override;
    void updateTrackingAreas() override;
    void mouseEntered(const platform::ui::Event& event) override;
    void mouseExited(const platform::ui::Event& event) override;
};

}  // namespace vistrel
