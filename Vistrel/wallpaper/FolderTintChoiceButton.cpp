/*
 * Draws a selectable folder icon in one colour, over a background that shows whether it is chosen
 * or hovered. The icon is tinted by a colour matrix on the GPU the first time it is drawn, then
 * kept in folderImage and reused by later draws. The source icon and the render context are shared
 * by all the buttons, so a button holds only its own tinted result.
 */
#include "Vistrel/wallpaper/FolderTintChoiceButton.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ThemedDrawing.h"
#include "platform/gpu/Device.h"
#include "platform/imaging/Context.h"
#include "platform/imaging/Filters.h"
#include "platform/imaging/QtImages.h"
#include "platform/workspace/WorkspaceIcons.h"

namespace vistrel {

FolderTintChoiceButton::FolderTintChoiceButton(int index) : ThemedButton(QRectF()), index(index) {
    tag = index;
    const std::string help = index == 0 ? "Do not match background" : "Use this colour for folders.";
    accessibilityLabel = index == 0 ? "Do not match background" : "Match wallpaper colour " + std::to_string(index);
    setHoverHelp(help, this);
}

const QImage& FolderTintChoiceButton::systemFolderIcon() {
    static const QImage icon = platform::iconForContentType(platform::kFolderContentType, 64);
    return icon;
}

const platform::imaging::Context& FolderTintChoiceButton::folderTintRenderContext() {
    // The context is allocated once and never deleted, so no destructor runs for it at process
    // exit.
    static const platform::imaging::Context* context = [] {
        platform::imaging::ContextOptions options;
        options.cacheIntermediates = false;
        return new platform::imaging::Context(platform::gpu::Device::systemDefault(), options);
    }();
    return *context;
}

std::optional<QImage> FolderTintChoiceButton::tintedFolderIcon(const Colour3& tint) {
    const QImage& icon = systemFolderIcon();
    if (icon.isNull()) return std::nullopt;
    namespace imaging = platform::imaging;
    const imaging::Image input = imaging::imageFromQImage(icon);
    imaging::ColourMatrixVectors m;
    auto row = [](double c) {
        // The first three weights are the Rec. 709 luminance weights times 1.1, for example 0.2126
        // x 1.1 = 0.23386. With a tint channel of 0.5 an opaque white pixel gives 0.5 x (1.1 +
        // 0.18) = 0.64 and an opaque black one 0.09. The lift hangs on alpha instead of the bias,
        // so fully transparent pixels gain nothing.
        return std::array<float, 4>{float(0.23386 * c), float(0.78672 * c), float(0.07942 * c), float(0.18 * c)};
    };
    m.r = row(tint[0]);
    m.g = row(tint[1]);
    m.b = row(tint[2]);
    m.a = {0, 0, 0, 1};
    m.bias = {0, 0, 0, 0};
    QImage out = imaging::renderQImage(folderTintRenderContext(), imaging::colourMatrixed(input, m), input.extent());
    if (out.isNull()) return std::nullopt;
    // Keeps the logical size at 64 points whatever the pixel size: an image 128 pixels wide gets a
    // ratio of 2.
    out.setDevicePixelRatio(out.width() / 64.0);
    return out;
}

void FolderTintChoiceButton::drawRect(QPainter& painter, const QRectF&) {
    const AppTheme theme = AppTheme::current();
    const double W = bounds().width(), H = bounds().height();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF r = bounds().adjusted(1, 1, -1, -1);
    if (chosen) {
        QColor fill = theme.accentColour();
        fill.setAlphaF(0.13f);
        painter.fillPath(roundedRect(r, 7), fill);
        QColor stroke = theme.accentColour();
        stroke.setAlphaF(0.55f);
        painter.setPen(QPen(stroke, 1));
        // A pen of width 1 is centred on its path, so the extra half inset keeps the outline
        // within the filled area.
        painter.drawPath(roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 7));
    } else if (hovering()) {
        painter.fillPath(roundedRect(r, 7), theme.foregroundColour(0.06));
    }
    // The icon takes the largest square that fits, up to 32: a 40 x 30 button gives min(24, 32,
    // 32) = 24. Very small bounds make this zero or negative, which the f > 0 tests below catch.
    const double f = std::min({H - 6, W - 8, 32.0});
    // The icon square, centred (the same in flipped and unflipped coordinates).
    const QRectF square((W - f) / 2, (H - f) / 2, f, f);
    // A choice still without a colour shows a plain block and leaves before anything is tinted or
    // cached; the early return needs its own restore to match the save above.
    if (index != 0 && !colour) {
        painter.fillPath(roundedRect(square.adjusted(4, 7, -4, -7), 3), theme.secondaryColour(0.3));
        painter.restore();
        return;
    }
    const Colour3 tint = colour.value_or(Colour3{0.7, 0.7, 0.7});
    // The cache is not compared with the colour, so a new colour shows only after folderImage has
    // been reset. A failed tint leaves it empty and is tried again at the next draw.
    if (!folderImage) folderImage = tintedFolderIcon(tint);
    const bool on = isEnabled();
    if (folderImage && f > 0) {
        painter.setOpacity(index == 0 ? (on ? 0.28 : 0.14) : (on ? 1.0 : 0.45));
        painter.drawImage(square, *folderImage);
        painter.setOpacity(1);
    }
    if (index == 0 && f > 0) {
        const QFont font = systemFont(std::min(0.3 * f, 9.0), fontWeight::medium);
        const double a = ascender(font), d = descender(font);
        // In unflipped terms the box's bottom is at midY - 0.5 x ascender - 2; flipped, the same line from the top.
        const double boxHeight = a - d + 2;
        const double bottomUp = square.center().y() - 0.5 * a - 2;
        // Turns the bottom edge measured upwards into a top edge measured downwards. With H 40,
        // centre 20, ascender 9 and descender -2 the box is 13 high, its bottom is at 20 - 4.5 - 2
        // = 13.5, and its top is 40 - 13.5 - 13 = 13.5.
        const QRectF box(square.x(), H - bottomUp - boxHeight, f, boxHeight);
        painter.setFont(font);
        painter.setPen(theme.foregroundColour(on ? 0.8 : 0.4));
        painter.drawText(box, Qt::AlignHCenter | Qt::AlignVCenter, "Off");
    }
    painter.restore();
}

}  // namespace vistrel
