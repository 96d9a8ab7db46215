#pragma once
// The brightness-mapping editor: a plot of evenly spaced curve points that
// the user drags (snapping onto the diagonal) or double-clicks to reset,
// the reference line of the Brightness and Contrast sliders, and four range
// labels painted with the curve's gradient. It reports the whole shown
// array after each edit; the owner maps it back to the stored curve with
// storedCurveFromEdited. Main thread only.
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QLinearGradient>
#include <QRectF>

#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "platform/ui/View.h"

namespace vistrel {

// How a range label paints its text: through the gradient spanning
// `gradientStart` ... `gradientEnd` in the label's coordinates, when set.
struct BrightnessRangeLabelCell {
    std::optional<QLinearGradient> gradient;
    double gradientStart = 0;
    double gradientEnd = 1;
};

class BrightnessRangeLabel final : public ScalableLabel {
public:
    explicit BrightnessRangeLabel(const std::string& text);
    BrightnessRangeLabelCell cell;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
};

// The reference line's span for the adjustment's brightness and contrast.
std::pair<float, float> curveOutputRange(float gammaBrightness, float gammaContrast);
// The stored curve for edited shown points: unchanged shown points keep
// their stored values; moved ones undo the brightness and contrast modifiers.
std::vector<float> storedCurveFromEdited(const DisplayAdjustment& adjustment, const std::vector<float>& edited);
// The stored curve with point `index` back on the diagonal; none when the
// stored curve has no such point.
std::optional<std::vector<float>> storedCurveAfterReset(const DisplayAdjustment& adjustment, int index);

class GammaCurveView final : public platform::ui::View {
public:
    explicit GammaCurveView(View* superview = nullptr);

    bool isEnabled = true;
    std::vector<BrightnessRangeLabel*> rangeLabels;
    std::pair<float, float> outputRange{0.0f, 1.0f};
    std::vector<float> points;
    std::function<void(const std::vector<float>&)> onChange;
    std::function<void(int)> onResetPoint;
    std::optional<int> draggedIndex;
    std::optional<int> hoveredIndex;
    std::optional<QPointF> pointerLocation;

    QRectF plotRect() const;
    QPointF pointPosition(int index) const;
    int nearestPoint(QPointF location) const;
    // Sets the labels' font size and returns their sizes (width rounded up + 2, height rounded up).
    std::vector<QSizeF> measureRangeLabels(double pointSize);
    // Re-evaluates the hover from `pointerLocation`; redraws on a change.
    void updateHover();
    // Stops an edit (the owner disables the view).
    void cancelDrag();

    void viewDidMoveToWindow() override;
    void updateTrackingAreas() override;
    void resetCursorRects() override;
    void mouseEntered(const platform::ui::Event& event) override;
    void mouseMoved(const platform::ui::Event& event) override;
    void mouseExited(const platform::ui::Event& event) override;
    void mouseDown(const platform::ui::Event& event) override;
    void mouseDragged(const platform::ui::Event& event) override;
    void mouseUp(const platform::ui::Event& event) override;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
    // Places the range labels under the plot and hands them the curve's gradient.
    void layout() override;
    QLinearGradient curveGradient() const;

private:
    void trackPointer(const platform::ui::Event& event);
    void dragStep(QPointF location);
    void layoutRangeLabels(const QLinearGradient& gradient);
    double divisor() const;
};

}  // namespace vistrel
