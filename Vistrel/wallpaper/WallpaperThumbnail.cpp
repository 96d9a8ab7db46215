/*
 * Draws one gallery picture, scaled to fill a rounded frame, with a small child button near its
 * top right corner for deleting it. The constructor makes that child hidden and sends its click to
 * deleteWallpaper(), which ends the hover before it calls onDelete. deleteFrame() alone decides
 * where the mark lies: layout() places the button by it and inDeleteZone() tests points against
 * it, so mark and zone move together. The enabled state passes from the thumbnail to the child.
 */
#include "Vistrel/wallpaper/WallpaperThumbnail.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/ui/ThemedDrawing.h"
#include "platform/ui/Window.h"

namespace vistrel {

namespace {

// The delete mark: a black disc at alpha 0.7 with a white "×".
class WallpaperDeleteMarkCell final : public platform::ui::ButtonCell {
public:
    using ButtonCell::ButtonCell;
    void drawWithFrame(QPainter& painter, const QRectF& frame, platform::ui::View*) override {
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        // This opacity multiplies the brush's alpha: a disabled mark has a disc of 0.5 × 0.7 =
        // 0.35.
        painter.setOpacity(enabled ? 1.0 : 0.5);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.7f));
        // The radius is half of the 23 point side that deleteFrame() gives, which turns the square
        // into a circle.
        painter.drawRoundedRect(frame, 11.5, 11.5);
        painter.setPen(Qt::white);
        painter.setFont(systemFont(19, fontWeight::medium));
        painter.drawText(frame, Qt::AlignCenter, QString::fromStdString(title));
        painter.restore();
    }
};

}  // namespace

WallpaperThumbnail::WallpaperThumbnail(const QRectF& frame) {
    deleteButton = new platform::ui::Button();
    deleteButton->setCell(std::make_unique<WallpaperDeleteMarkCell>());
    deleteButton->setTitle("\u00d7");  // after the cell: a new cell takes the old one's title
    deleteButton->setBordered(false);
    deleteButton->action = [this] { deleteWallpaper(); };
    setHoverHelp("Delete custom wallpaper", deleteButton);
    deleteButton->accessibilityLabel = "Delete custom wallpaper";
    setFrame(frame);
    setBordered(false);
    addSubview(deleteButton);
    deleteButton->setHidden(true);  // after adding: adding shows a view
}

// In a thumbnail 200 wide this spans x 173 to 196, which leaves 4 points at the right as at the
// top.
QRectF WallpaperThumbnail::deleteFrame() const { return QRectF(bounds().right() - 27, 4, 23, 23); }

bool WallpaperThumbnail::inDeleteZone(QPointF p) const {
    // Without onDelete the zone is empty, and the whole picture counts for the hover.
    return onDelete && deleteFrame().adjusted(-2, -2, 2, 2).contains(p);
}

void WallpaperThumbnail::setEnabled(bool enabled) {
    Button::setEnabled(enabled);
    deleteButton->setEnabled(isEnabled());
}

void WallpaperThumbnail::layout() {
    deleteButton->setFrame(deleteFrame());
    deleteButton->setEnabled(isEnabled());
}

void WallpaperThumbnail::deleteWallpaper() {
    if (onHover) onHover(false);
    if (onDelete) onDelete();
}

void WallpaperThumbnail::drawRect(QPainter& painter, const QRectF&) {
    const AppTheme theme = AppTheme::current();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF r = bounds().adjusted(3, 3, -3, -3);
    const QPainterPath path = roundedRect(r, 7);
    if (!artwork.isNull()) {
        painter.save();
        painter.setClipPath(path);
        const QSizeF is = artwork.deviceIndependentSize();
        // The larger ratio fills the frame: a 400 × 200 picture in a 100 × 100 frame gets 0.5, is
        // drawn 200 × 100 and loses 50 at each side to the clip. The lower bound of 1 prevents a
        // division by zero.
        const double s = std::max(r.width() / std::max(is.width(), 1.0), r.height() / std::max(is.height(), 1.0));
        const QSizeF drawn(is.width() * s, is.height() * s);
        painter.setOpacity(cell().highlighted ? 0.7 : 1.0);
        painter.drawImage(QRectF(r.center().x() - drawn.width() / 2, r.center().y() - drawn.height() / 2, drawn.width(),
                                 drawn.height()),
                          artwork);
        painter.restore();
    }
    // The border comes after restore(), so the clip does not cut off its outer half and the
    // highlight does not dim it.
    painter.setPen(QPen(theme.borderColour(), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
}

void WallpaperThumbnail::updateTrackingAreas() { installHoverTrackingArea(*this); }

void WallpaperThumbnail::mouseEntered(const platform::ui::Event& event) {
    if (!isEnabled() || !mayHover(*this)) return;
    // Entering over the mark reports false, so the picture is not taken as hovered there.
    if (onHover) onHover(!inDeleteZone(convertFromWindow(event.locationInWindow)));
}

void WallpaperThumbnail::mouseExited(const platform::ui::Event&) {
    if (onHover) onHover(false);
}

}  // namespace vistrel
