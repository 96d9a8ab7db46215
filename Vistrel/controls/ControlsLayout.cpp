/*
 * Computes the rectangles of the controls window's sections from a width, without touching any
 * view. colourToolsLayout stacks the blocks from the top down, each placed from the bottom of the
 * one before, and calls selectiveColourLayout with the shared wheel diameter just to learn that
 * block's height. workspaceHeight chains manageResolutionTop, the resolution panel's height and
 * folderTintSectionLayout to size the Manage displays content. Results depend on the theme's fonts
 * and the text scale as well as the width, so a kept layout goes stale when either changes.
 */
#include "Vistrel/controls/ControlsLayout.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <QFontMetricsF>

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/ThemeFonts.h"

namespace vistrel {

namespace {

// 24-based heights never shrink below their step-0 value.
double scaledAtLeastOne(double base) { return std::ceil(base * std::max(textSizeScale(), 1.0)); }

QFont wheelTitleFont() {
    const double s = textSizeScale();
    if (AppTheme::current().isQuenlixFamily()) return interFont(12 * s, 500);
    return systemFont(12 * s, fontWeight::medium);
}

}  // namespace

SelectiveColourLayout selectiveColourLayout(std::optional<double> wheelSize, double width) {
    SelectiveColourLayout l;
    const double s = textSizeScale();
    const double c = width - 16;
    l.title = QRectF(8, 16, c, std::max(std::ceil(24 * s), 24.0));
    const double e = std::min(c / 8, 30.0);
    for (int j = 0; j < 8; ++j) l.swatches[j] = QRectF(c * (j + 0.5) / 8 + 8 - e / 2, l.title.bottom() + 6, e, 30);
    const double m = textWidth(themedFont(systemFont(10 * s, fontWeight::medium)), "brightness");
    const double o = m + 12;
    const double d0 = wheelSize ? *wheelSize : std::min(std::max(0.4 * width, 88.0), 154.0);
    // Width of one bar column: half of what the wheel leaves, at least 44, but no wider than the
    // full-size label needs. For width 300 without a wheel size, c is 284 and d0 is 120, so the
    // columns could take (284 - 120 - 16) / 2 = 74 points each.
    const double t = std::min(std::max((c - d0 - 16) / 2, 44.0), o);
    // Shrinks the label in proportion until "brightness" fits the column less 12: a text 60 wide
    // in a 44-point column gives 32 * 10 / 60 = 5.3 points. The m < 1 branch avoids dividing by a
    // width near zero.
    l.barLabelPointSize = m < 1 ? (t - 12) * 10 : std::min((t - 12) * 10 / m, 10.0);
    QFontMetricsF metrics(themedFont(systemFont(l.barLabelPointSize * s, fontWeight::medium)));
    const double v = std::ceil(2 * (metrics.ascent() + metrics.descent() + metrics.leading())) + 8;
    const double top = l.title.bottom() + 6 + 30 + 8 + v + 6;
    const double wheel = std::min(std::max(c - 2 * t - 16, 64.0), d0);
    const double bar = std::max(wheel, 110.0);
    // The spare width is split over four gaps: before the wheel, after it, between the two bars
    // and after the second bar.
    const double gap = std::max((c - wheel - 2 * t) / 4, 4.0);
    l.wheel = QRectF(gap + 8, top + bar / 2 - wheel / 2, wheel, wheel);
    l.wheelLabel = QRectF(l.wheel.left() - 3, l.wheel.bottom() + 4, wheel + 6, std::ceil(19 * s));
    const double g = l.wheel.right() + gap;
    l.brightness = QRectF(g + (t - 30) / 2, top, 30, bar);
    l.label = QRectF(g, top - v - 6, t, v);
    l.value = QRectF(g, l.brightness.bottom() + 6, t, std::ceil(18 * s));
    l.saturation = l.brightness.translated(t + gap, 0);
    l.saturationLabel = l.label.translated(t + gap, 0);
    l.saturationValue = l.value.translated(t + gap, 0);
    l.height = std::max(l.value.bottom(), l.wheelLabel.bottom()) + 12;
    return l;
}

ControlsLayout colourToolsLayout(bool inWorkspace, double width, double workspaceHeight) {
    ControlsLayout l;
    const double h = width < 700 ? 20 : 28;
    const double e = std::max(width - 2 * h, 1.0);
    l.margin = h;
    l.contentWidth = e;
    l.header = QRectF(h, 10, e, width < 760 ? 148 : 108);
    // The 48 is the 16-point inset at both card edges plus the 16 between the columns; the display
    // column takes 34% of the rest.
    const double m = (e - 48) * 0.34;
    l.displayColumn = QRectF(h + 16, 44, m, 62);
    l.presetColumn = QRectF(l.displayColumn.right() + 16, 44, e - 48 - m, 62);
    l.tabRow = QRectF(h, l.header.bottom() + 14, e, 40);
    l.workspace = QRectF(h, l.tabRow.bottom(), e, workspaceHeight + 28);
    l.workspaceContent = QRectF(h + 16, l.tabRow.bottom() + 18, e - 32, workspaceHeight);
    l.globalControls = QRectF(h, l.workspace.bottom() + 14, e, scaledAtLeastOne(30) + 190);
    const double column = (e - 28) / 5;
    l.wheelDiameter = std::min(column - 8, 154.0);
    const QFont font = wheelTitleFont();
    double titles = 20;
    for (const char* title : {"Dark colours", "Mid colours", "Light colours", "Whites", "Neutral greys"})
        titles = std::max(titles, std::ceil(wrappedTextHeight(font, title, column - 4, 100)) + 4);
    // With inWorkspace the wheels start at 0, so the selective block, the curve and contentHeight
    // below are all relative to the detail body instead of the window.
    l.wheels = QRectF(h, inWorkspace ? 0 : l.header.bottom() + 16, e, l.wheelDiameter + 54 + titles);
    const double k = e < 660 ? 12 : 16;
    const double half = (e - k) / 2;
    const double block = selectiveColourLayout(l.wheelDiameter, half).height;
    l.selective = QRectF(h, l.wheels.bottom() + 16, half, block);
    l.curve = QRectF(l.selective.right() + k, l.selective.top(), e - k - half, block);
    l.contentHeight = l.curve.bottom() + 16;
    return l;
}

GlobalControlsLayout globalControlsLayout(double width) {
    GlobalControlsLayout l;
    const double s = textSizeScale();
    const double g = std::max((width - 264) / 12, 12.0);
    // The 264 is the 144-point match button column plus 24 for each of five sliders, so the two
    // margins, the button column and the slider block add up to the full width.
    const double c = (width - 2 * g - 264) / 5;
    const double f = s < 1 ? 30 : std::ceil(30 * s);
    l.sliders = QRectF(g + 144 + c / 2, 10, 5 * (c + 24), f + 190);
    l.matchButton = QRectF(g + 2, f + 22, 140, 140);
    l.matchHint = QRectF(g - 4, l.matchButton.bottom() + 6, 152, s < 1 ? 36 : std::ceil(36 * s));
    l.height = std::max(l.matchHint.bottom(), l.sliders.bottom()) + 12;
    return l;
}

FolderTintLayout folderTintSectionLayout(double width, double top) {
    FolderTintLayout l;
    const double s = textSizeScale();
    const double column = resolutionColumnWidth(width);
    const double w = column - 32;
    const double titleHeight =
        wrappedTextHeight(themeFont(13 * s, fontWeight::semibold), "Matching folder colours", std::max(w - 4, 1.0), 1e6);
    l.title = QRectF(16, top, w, std::ceil(titleHeight) + 2);
    const double helpHeight = wrappedTextHeight(themeFont(13 * s, fontWeight::regular),
                                            "Choose a folder colour that matches your background.", std::max(w - 4, 1.0), 1e6);
    l.help = QRectF(16, l.title.bottom() + 6, w, std::ceil(helpHeight) + 2);
    // Six buttons in one row need 6 * 32 + 5 * 6 = 222 points. Below that, up to three go in a
    // row: w = 200 gives floor(206 / 38) = 5, clamped to 3, hence two rows 44 apart.
    const int n = w >= 222 ? 6 : std::clamp(int(std::floor((w + 6) / 38)), 1, 3);
    const double b = std::min((w - (n - 1) * 6) / n, 42.0);
    for (int i = 0; i < 6; ++i)
        l.buttons[i] = QRectF(16 + (b + 6) * (i % n), l.help.bottom() + 8 + (i / n) * 44, b, 38);
    l.bottom = l.buttons[5].bottom();
    return l;
}

double resolutionColumnWidth(double inner) { return std::max(inner - 48, 200.0) * 0.5 + 16; }

double manageResolutionTop(double width) {
    const double y = 0.45 * width;
    // Grows with the width between 358 and 488: a width of 900 gives 405 + 18 = 423, and from 470
    // upwards the result stays at 488.
    return y < 470 ? std::max(y, 340.0) + 18 : 488;
}

double workspaceHeight(double width, double resolutionPanelHeight) {
    const double top = manageResolutionTop(width);
    const FolderTintLayout folder = folderTintSectionLayout(width, top + resolutionPanelHeight + 20);
    return std::max(top + 320, folder.bottom) + 28;
}

}  // namespace vistrel
