#pragma once
// The round colour swatch of a selective colour band. Main thread only.
#include <optional>

#include <QColor>

#include "Vistrel/colour/ColourModel.h"
#include "platform/ui/Button.h"

namespace vistrel {

// The swatch colour of a band: its hue at saturation 0.9, brightness 0.98.
QColor bandSwatchColour(SelectiveBand band);
double bandHueDegrees(SelectiveBand band);

class ColourSwatchButton : public platform::ui::Button {
public:
    explicit ColourSwatchButton(SelectiveBand band);
    SelectiveBand band;
    std::optional<QColor> customColour;
    bool hovering = false;

    // 19 with a face (selected or focused) or while hovering enabled, else 17.
    double swatchDiameter() const;

    void updateTrackingAreas() override;
    void mouseEntered(const platform::ui::Event& event) override;
    void mouseExited(const platform::ui::Event& event) override;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
};

}  // namespace vistrel
