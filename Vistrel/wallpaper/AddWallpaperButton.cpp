/*
 * Draws a tile that can be clicked or given a dropped picture, and judges whether a drag may land
 * on it. The platform's drag callbacks turn the dragged file paths into URL texts and pass them to
 * the overloads that take texts, where the hover answer and the drop itself go through the same
 * droppedImageURL test. The flag acceptingDrop carries the hover answer to drawRect, so each hook
 * that changes it also asks for a redraw. The fonts are worked out from the tile's width at each
 * draw.
 */
#include "Vistrel/wallpaper/AddWallpaperButton.h"

#include <QFontMetricsF>
#include <QMimeDatabase>
#include <QPainter>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ThemedDrawing.h"

namespace vistrel {

AddWallpaperFonts addWallpaperFonts(double width) {
    const double s = textSizeScale();
    AddWallpaperFonts fonts;
    double size = 12 * s;
    fonts.title = themeFont(size, fontWeight::semibold);
    // The 24 is the 12 of margin that drawRect leaves on each side; one more is taken off so the
    // title ends just inside its box.
    const double fitting = std::max(width - 24, 1.0) - 1;
    for (int i = 0; i < 4; ++i) {
        const double measured = textWidth(fonts.title, kAddWallpaperTitle);
        if (!(measured > fitting)) break;
        // Scales by the overshoot: at width 100 the room is 75, so a title measuring 90 at size 12
        // goes to 12 x 75 / 90 = 10. It is measured again because text width need not follow the
        // size exactly, and the lower limits keep the size above zero in a very narrow tile.
        size = size * std::max(fitting, 0.01) / std::max(measured, 1.0);
        fonts.title = themeFont(size, fontWeight::semibold);
    }
    fonts.detail = themeFont(10 * s, fontWeight::regular);
    return fonts;
}

AddWallpaperButton::AddWallpaperButton(const QRectF& frame) {
    setFrame(frame);
    setBordered(false);
    setTitle(kAddWallpaperTitle);
    accessibilityLabel = "Add wallpaper. Drop an image here or click to choose one. Recommended: 11,250 x 6480, 16:9, jpg";
    registerForDraggedTypes({platform::ui::kPasteboardTypeFileURL});
}

std::optional<std::string> AddWallpaperButton::droppedImageURL(const std::vector<std::string>& urls) {
    std::vector<QUrl> files;
    for (const std::string& text : urls) {
        const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
        if (url.isValid() && url.isLocalFile()) files.push_back(url);
    }
    if (files.size() != 1) return std::nullopt;
    const QString name = files.front().fileName();
    if (!name.contains('.')) return std::nullopt;
    // Matches by extension alone, so the file is not opened while a drag hovers. An unknown
    // extension yields the default type, which is refused below.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    if (!type.isValid() || type.isDefault() || !type.name().startsWith("image/")) return std::nullopt;
    return files.front().toString(QUrl::FullyEncoded).toStdString();
}

bool AddWallpaperButton::draggingEntered(const std::vector<std::string>& urls) {
    if (onInteraction) onInteraction();
    // A disabled button refuses the drag but still reports the interaction above.
    acceptingDrop = isEnabled() && droppedImageURL(urls).has_value();
    setNeedsDisplay();
    return acceptingDrop;
}

void AddWallpaperButton::draggingExited() {
    acceptingDrop = false;
    setNeedsDisplay();
}

bool AddWallpaperButton::performDragOperation(const std::vector<std::string>& urls) {
    bool taken = false;
    // The drop is tested afresh on its own URLs, not on the earlier hover answer. Without a
    // handler, or with an unsuitable file, the drop is reported as not taken; otherwise onDrop
    // decides.
    if (isEnabled() && onDrop)
        if (auto url = droppedImageURL(urls)) taken = onDrop(*url);
    acceptingDrop = false;
    setNeedsDisplay();
    return taken;
}

namespace {

std::vector<std::string> addWallpaperButtonURLTexts(const platform::ui::DraggingInfo& info) {
    std::vector<std::string> urls;
    for (const std::string& path : info.pasteboard.fileURLs)
        urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded).toStdString());
    return urls;
}

}  // namespace

platform::ui::DragOperation AddWallpaperButton::draggingEntered(const platform::ui::DraggingInfo& info) {
    return draggingEntered(addWallpaperButtonURLTexts(info)) ? platform::ui::DragOperation::copy : platform::ui::DragOperation::none;
}

void AddWallpaperButton::draggingExited(const platform::ui::DraggingInfo&) { draggingExited(); }

bool AddWallpaperButton::performDragOperation(const platform::ui::DraggingInfo& info) {
    return performDragOperation(addWallpaperButtonURLTexts(info));
}

void AddWallpaperButton::drawRect(QPainter& painter, const QRectF&) {
    const AppTheme theme = AppTheme::current();
    const QRectF b = bounds();
    const double W = b.width(), H = b.height();
    const bool focused = isFirstResponder();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    drawDropTileFace(painter, theme, b, isEnabled(), focused, acceptingDrop);
    const AddWallpaperFonts fonts = addWallpaperFonts(W);
    const double textW = std::max(W - 24, 1.0);
    const double titleH = std::ceil(ascender(fonts.title) - descender(fonts.title));
    const double detailH = std::ceil(wrappedTextHeight(fonts.detail, kAddWallpaperNote, textW)) + 2;
    // Centres title, gap of 6 and note as one block, but never starts above 12. With H 120, title
    // 16 and note 28 the top is (120 - 16 - 6 - 28) / 2 = 35; with H 60 the result 5 is raised to
    // 12.
    const double top = std::max((H - titleH - 6 - detailH) * 0.5, 12.0);
    painter.setFont(fonts.title);
    painter.setPen(theme.foregroundColour());
    // ElideNone does not shorten the text; the fit comes from the font size chosen in
    // addWallpaperFonts.
    const QString title = QFontMetricsF(fonts.title).elidedText(kAddWallpaperTitle, Qt::ElideNone, textW);
    painter.drawText(QRectF(12, top, textW, titleH), Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine, title);
    painter.setFont(fonts.detail);
    painter.setPen(theme.secondaryColour());
    painter.drawText(QRectF(12, top + titleH + 6, textW, detailH), Qt::AlignHCenter | Qt::TextWordWrap, kAddWallpaperNote);
    painter.restore();
}

}  // namespace vistrel
