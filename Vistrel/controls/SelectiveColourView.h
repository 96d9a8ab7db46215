#pragma once
// The "Specific colour shifts" card: eight colour bands and up to sixteen
// custom colours sampled with the eyedropper; for the selected entry a hue
// and richness wheel that snaps onto the band's hue and the neutral ring,
// and brightness and saturation sliders. It reports each edit of a band
// through onChange and of the custom colours through onCustomChange; the
// owner stores and applies them. Main thread only.
#include <array>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QRectF>

#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/controls/GlobalControlsView.h"
#include "Vistrel/ui/ColourSwatchButton.h"
#include "Vistrel/ui/ColourWheelView.h"
#include "Vistrel/ui/HandleSlider.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "Vistrel/ui/ThemedButton.h"
#include "platform/core/Notifications.h"
#include "platform/ui/Animation.h"
#include "platform/ui/View.h"

namespace platform::ui {
class Window;
}

namespace vistrel {

inline constexpr std::size_t kCustomColourLimit = 16;

// The eyedropper as the card uses it; the process's pixel picker implements it.
class ColourPicking {
public:
    virtual ~ColourPicking() = default;
    using Completion = std::function<void(std::vector<double> rgb, std::vector<double> sourceRGB)>;
    using Failure = std::function<void(const std::string& message)>;
    virtual void start(platform::ui::Window* returnWindow, Completion completion, Failure failure) = 0;
    virtual void cancel() = 0;
};

// The pointer snap of the band wheel for base hue `hue` (turns): the band's
// own hue and the neutral ring hold the dot within their dead zones.
ColourOffset selectiveWheelSnap(double hue, ColourOffset pointer);
// The adjustment for a new wheel position; brightness (and, at the centre, the hue shift) kept.
SelectiveAdjustment selectiveWheelChange(double hue, ColourOffset position, const SelectiveAdjustment& old);
// The frames of `count` swatches spread over a row `width` wide.
std::vector<QRectF> swatchFrames(std::size_t count, double width);
// The hue and richness disc shown in the band wheel (256 x 256, made once).
const QImage& selectiveHueDisc();
// "Hue +45 degrees, saturation +20 percent", or "Unchanged".
std::string selectiveAccessibilityValue(const SelectiveAdjustment& adjustment);

class SelectiveColourView final : public platform::ui::View {
public:
    // `eyedropper` (none: picking does nothing) outlives the view.
    explicit SelectiveColourView(ColourPicking* eyedropper = nullptr, View* superview = nullptr);

    std::optional<double> wheelDiameter;
    std::function<void(int band, SelectiveAdjustment)> onChange;
    std::function<void(const std::vector<CustomSelectiveColour>&)> onCustomChange;
    std::vector<CustomSelectiveColour> customColours;
    bool canApply = true;
    bool animateSwatches = false;
    View* swatchScroll = nullptr;
    View* swatchRow = nullptr;
    ThemedButton* addButton = nullptr;
    ScalableLabel* customTitle = nullptr;
    ThemedButton* dropper = nullptr;
    ThemedButton* deleteButton = nullptr;
    std::vector<SelectiveAdjustment> adjustments = std::vector<SelectiveAdjustment>(kBandCount);
    int selectedBand = 0;
    std::vector<ColourSwatchButton*> buttons;
    ColourWheelView* colourWheel = nullptr;
    DeadZoneSlider* brightness = nullptr;
    DeadZoneSlider* saturation = nullptr;
    ScalableLabel* brightnessLabel = nullptr;
    ScalableLabel* saturationLabel = nullptr;
    ScalableLabel* saturationValue = nullptr;
    ScalableLabel* brightnessValue = nullptr;
    ScalableLabel* wheelLabel = nullptr;
    ScalableLabel* sectionTitle = nullptr;
    ColourPicking* picker = nullptr;

    // Replaces the custom colours, keeping the selected entry by id.
    void setCustomColours(std::vector<CustomSelectiveColour> colours);
    std::string entryName() const;
    // The selected band's or custom colour's hue in turns.
    double selectedHue() const;

    void selectBand(int tag);
    void adjustBrightness();
    void adjustSaturation();
    void addColour();
    void pickColour();
    void deleteColour();
    void applySampledColour(const std::string& id, std::vector<double> rgb, std::vector<double> sourceRGB);
    void showPickFailure(const std::string& message);
    void refresh();
    void rebuildSwatches();
    void reportChange();
    void applyTheme();
    void layout() override;

private:
    void wheelChanged(ColourOffset position);

    platform::ObserverToken appearance_;
    std::shared_ptr<platform::ui::Animation> swatchMotion_;  // the swatches' 0.2 s move and fade
    std::vector<QRectF> swatchTargets_;                       // where that move ends
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vistrel
