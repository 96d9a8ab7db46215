#pragma once
// The "Colours" section's five global sliders (Brightness, Contrast, Colour
// saturation, Temperature, Tint) on their card, the simple section's two
// wheels, and the dead-zone scale the colour sliders share. The views keep
// no settings: the owner writes what to show and hears every change through
// the callbacks. Main thread only.
#include <array>
#include <optional>
#include <functional>
#include <string>

#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/ui/ColourWheelView.h"
#include "Vistrel/ui/HandleSlider.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "platform/core/Notifications.h"
#include "platform/ui/View.h"

namespace vistrel {

// A normalised value's slider position: 0 stays 0, any other value sits
// outside a dead zone of 0.06 around the centre.
double deadZonePosition(double value);
// The value of a pointer position (within 0.06 of the centre: 0).
double deadZoneValue(double position);
// A keyboard step from `current`: the slider's own step, skipping the dead zone.
double deadZoneKeyboardValue(double current, double position);
// "0%" for amounts that round to zero, else "+12%" / "-40%".
std::string colourAmountText(double amount);

// A colour slider on the dead-zone scale that tells a key step from a pointer change.
class DeadZoneSlider final : public ColourBrightnessSlider {
public:
    using ColourBrightnessSlider::ColourBrightnessSlider;
    bool keyboardChange = false;  // set while a key changes the value
    bool keyDown(const platform::ui::Event& event) override;
    // The normalised value the slider's position asks for, from the shown `stored` value.
    double editedValue(double stored) const;
};

class GlobalControlsView final : public platform::ui::View {
public:
    explicit GlobalControlsView(View* superview = nullptr);

    std::function<void(double)> onSaturation;
    std::function<void(float, float)> onGamma;
    std::function<void(float, float)> onBalance;
    DisplayAdjustment adjustment;
    std::array<DeadZoneSlider*, 5> sliders{};
    std::array<ScalableLabel*, 5> titles{};
    std::array<ScalableLabel*, 5> values{};

    static const std::array<const char*, 5>& titleTexts();
    // The model value of control `index` normalised to -1...1.
    static double normalisedValue(const DisplayAdjustment& adjustment, int index);
    // The shown amount of control `index` (percent).
    static double shownAmount(const DisplayAdjustment& adjustment, int index);

    // Shows `adjustment`: positions and value texts; `enabled` per control.
    void show(const DisplayAdjustment& adjustment, const std::array<bool, 5>& enabled);
    void sliderChanged(int index);
    void themeChanged();
    double titlePointSize() const;
    void layout() override;
    void drawRect(QPainter& painter, const QRectF& dirty) override;

    // Where the background may go, in the view's coordinates: the inside of
    // the card it lies on, whose outline the wide layouts would otherwise
    // cover. None: the whole bounds.
    std::optional<QRectF> backgroundLimit;

private:
    platform::ObserverToken appearance_;
};

class SimpleControlsView final : public platform::ui::View {
public:
    explicit SimpleControlsView(View* superview = nullptr);

    std::function<void(ColourOffset)> onColour;
    std::function<void(ColourOffset)> onWhite;
    ColourWheelView* colour = nullptr;
    ColourWheelView* white = nullptr;
    std::array<ScalableLabel*, 2> wheelTitles{};

    void themeChanged();
    void layout() override;

private:
    platform::ObserverToken appearance_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vistrel
