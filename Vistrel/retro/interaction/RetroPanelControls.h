#pragma once
// The controls of the retro panel and its layout: one filter card
// (RetroThumbnailButton, also the floating cards' card), one control row
// with its slider, value text and, for scanlines and the phosphor grille,
// four pattern-size buttons (RetroSliderRow, RetroPatternSizeButton), the
// panel's on/off switch, and every frame of the panel for a width
// (RetroControlsLayout, which the controls window also uses to size the
// section). They draw with the current theme and scale with the text size
// step; flipped coordinates. Main thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QRectF>

#include "Vistrel/colour/RetroSettings.h"
#include "Vistrel/ui/HandleSlider.h"
#include "Vistrel/ui/ThemedButton.h"
#include "platform/ui/Button.h"
#include "platform/ui/View.h"

namespace vistrel {

class ScalableLabel;

// The names and subtitles the panel shows for a filter.
std::string retroFilterName(RetroFilter filter);
std::string retroFilterSubtitle(RetroFilter filter);
// A card's help: the subtitle, and for the arcade filters a second line.
std::string retroFilterHelp(RetroFilter filter);

// The rows of the panel for a filter, in order: key clack first for the
// terminal and colour CRT filters, then the 23 shared controls.
std::vector<RetroControl> retroPanelControls(RetroFilter filter);
std::string retroControlTitle(RetroControl control);
std::string retroControlValueText(RetroControl control, double value);
// Controls that change the picture over time (off with Reduce Motion).
bool isRetroMotionControl(RetroControl control);

// The slider: signed controls and sharpness keep a dead zone of 6% of the
// travel around the centre.
double retroSliderPosition(RetroControl control, double value);
// The value for a slider position: with the pointer, through the dead zone
// (and 0 below 0.015 for the plain controls); by a key, the slider's step
// added to `current`.
double retroSliderValue(RetroControl control, double position, bool byKey, double current);

class RetroThumbnailButton : public platform::ui::Button {
public:
    explicit RetroThumbnailButton(RetroFilter filter);
    RetroFilter filter;
    std::optional<QImage> preview;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
};

class RetroPatternSizeButton : public ThemedButton {
public:
    explicit RetroPatternSizeButton(const QRectF& frame = {});
    double textBaseline = 11;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
};

// The panel's on/off switch: a toggle drawn as a rounded track and knob.
class RetroSwitch : public platform::ui::Button {
public:
    RetroSwitch();
    void drawRect(QPainter& painter, const QRectF& dirty) override;
};

// The row's slider, which tells the row whether a key moved it.
class RetroRowSlider : public ThemedSlider {
public:
    using ThemedSlider::ThemedSlider;
    bool keyDown(const platform::ui::Event& event) override;
    bool movedByKey = false;
};

class RetroSliderRow : public platform::ui::View {
public:
    explicit RetroSliderRow(RetroControl control);
    RetroControl control;
    RetroRowSlider* slider = nullptr;
    ScalableLabel* titleField = nullptr;
    ScalableLabel* valueField = nullptr;
    ScalableLabel* sharpTitle = nullptr;
    ScalableLabel* sharpDivider = nullptr;
    std::function<void(double)> onChange;
    double currentValue = 0;
    double resetValue = 0;
    std::vector<RetroPatternSizeButton*> sizeButtons;
    std::function<void(int)> onPatternScale;

    void changed();
    void changePatternScale(RetroPatternSizeButton& sender);
    void layout() override;
    // The title's font after the last layout (it shrinks beside the pattern buttons).
    double titlePointSize() const { return titlePointSize_; }

private:
    double titlePointSize_ = 11;
};

struct RetroControlsLayout {
    std::vector<QRectF> thumbnails;  // grid cells in the grid's coordinates; the last is the add-frame cell
    QRectF heading, introduction, grid, description, reset, original, frameButton, tint, tintLabel;
    std::vector<QRectF> sliders;
    double contentHeight = 0;

    RetroControlsLayout(double width, const RetroSettings& settings);
};

}  // namespace vistrel
