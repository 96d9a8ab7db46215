#pragma once
// The controls window's pure layout functions: rectangles for one section
// from a width, in the section's flipped coordinates (y down, points),
// recomputed on every layout pass. Fonts are measured with the current theme
// and text-size step, so the functions run on the main thread.
#include <array>
#include <optional>

#include <QRectF>

namespace vistrel {

struct SelectiveColourLayout {
    QRectF title;
    std::array<QRectF, 8> swatches;
    QRectF wheel;
    QRectF wheelLabel;
    QRectF brightness;
    QRectF label;
    QRectF value;
    QRectF saturation;
    QRectF saturationLabel;
    QRectF saturationValue;
    double barLabelPointSize = 10;
    double height = 0;
};

// The selective colour block of width `width`; without a wheel size the
// wheel takes min(max(0.4 x width, 88), 154).
SelectiveColourLayout selectiveColourLayout(std::optional<double> wheelSize, double width);

struct ControlsLayout {
    double margin = 0;
    double contentWidth = 0;
    QRectF header;
    QRectF displayColumn;
    QRectF presetColumn;
    QRectF tabRow;
    QRectF workspace;
    QRectF workspaceContent;
    double wheelDiameter = 0;
    QRectF wheels;
    QRectF selective;
    QRectF curve;
    QRectF globalControls;  // under the workspace; the panel places its own block
    double contentHeight = 0;
};

// The colour-tools section for the window width; `inWorkspace` puts the
// wheel row at the top of the workspace's own coordinates.
ControlsLayout colourToolsLayout(bool inWorkspace, double width, double workspaceHeight);

struct GlobalControlsLayout {
    QRectF sliders;
    QRectF matchButton;
    QRectF matchHint;
    double height = 0;
};

GlobalControlsLayout globalControlsLayout(double width);

// The "Matching folder colours" row of the Manage displays section.
struct FolderTintLayout {
    QRectF title;
    QRectF help;
    std::array<QRectF, 6> buttons;
    double bottom = 0;
};

// The row laid out from `top` in a column of width max(width - 48, 200) / 2 + 16.
FolderTintLayout folderTintSectionLayout(double width, double top);
// Where the resolution panel starts in the Manage displays section.
double manageResolutionTop(double width);
// The manage section's resolution column width for an inner width.
double resolutionColumnWidth(double inner);
// The Manage displays content height for the section width, with the height
// the resolution panel takes in it (its own layout + 12, + 110 with the
// portrait choice).
double workspaceHeight(double width, double resolutionPanelHeight);

}  // namespace vistrel
