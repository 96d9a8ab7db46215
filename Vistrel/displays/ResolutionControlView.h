#pragma once
// The panel "Resolution, clarity & text size": one slider that matches the
// selected display's text size to the main display, the resulting size and
// rendering quality, the restore button and the experimental iPad portrait
// choice. It holds no resolution logic: it reads the scaling controller and
// the portrait mode and forwards the user's actions. Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Vistrel/displays/ResolutionPanelPortrait.h"
#include "platform/core/Notifications.h"
#include "platform/ui/Button.h"
#include "platform/ui/View.h"

namespace vistrel {

class DisplayScalingController;
class ResolutionSlider;
class ScalableLabel;
class ThemedButton;
class ThemedPopup;

struct ResolutionPanelMetrics {
    double leftWidth = 0;
    double rightX = 0;
    double rightWidth = 0;
    double sliderTop = 0;
    double restoreWidth = 0;
    double restoreHeight = 0;
    double height = 0;  // everything but the portrait group
    bool stacksQuality = false;
    bool stacksRestore = false;
};

// The "(Current: HiDPI)" button, its quality word underlined when it can be switched.
class QualityButton : public platform::ui::Button {
public:
    std::string quality;
    bool underlined = false;
    QFont font;
    QColor colour;
    // The title's width in `font`.
    double titleWidth() const;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
};

class ResolutionControlView : public platform::ui::View {
public:
    explicit ResolutionControlView(DisplayScalingController& model, const QRectF& frame = {});
    ~ResolutionControlView() override;

    static constexpr const char* kHeading = "Adjust slider until external display text looks the same size as this.";
    static constexpr const char* kExternalHeading =
        "Adjust the slider until this text is the same size as your main display.";

    bool isExternalCopy = false;
    ScalableLabel* titleLabel = nullptr;
    ScalableLabel* heading = nullptr;
    ScalableLabel* explanation = nullptr;
    ScalableLabel* result = nullptr;
    QualityButton* quality = nullptr;
    ScalableLabel* left = nullptr;
    ScalableLabel* right = nullptr;
    ResolutionSlider* slider = nullptr;
    platform::ui::View* edgeHighlight = nullptr;
    ThemedButton* restore = nullptr;
    ScalableLabel* portraitTitle = nullptr;
    ThemedPopup* portraitChoice = nullptr;
    ThemedButton* portraitTest = nullptr;
    ScalableLabel* portraitHelp = nullptr;
    DisplayScalingController& model;
    std::function<void()> onSliderHoverChanged;
    // A refresh found the panel's preferred height different from its own
    // (the portrait group came or went): the host lays it out again.
    std::function<void()> onPreferredHeightChanged;
    ResolutionPanelPortrait portrait;

    // Recomputes every text, colour and enabled state.
    void refresh();
    void layout() override;
    ResolutionPanelMetrics layout(double forWidth) const;
    double headingHeight(double forWidth) const;
    // What a host gives the panel: height + 12, plus 110 with the portrait group.
    double preferredHeight(double forWidth) const;
    QRectF sliderHighlightFrame() const;
    void updateTrackingAreas() override;
    void mouseEntered(const platform::ui::Event& event) override;
    void mouseExited(const platform::ui::Event& event) override;

    // Actions.
    void slid();
    void toggleQuality();
    void revert();
    void rotateSidecar();
    void testSidecar();

private:
    std::vector<platform::ObserverToken> observers_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace vistrel
