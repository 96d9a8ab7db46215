#pragma once
// The size slider of the resolution panel: a themed hand slider from -1 to 1
// that reports the begin and end of every change, stops for 4 track points at
// the alignment targets while dragged, and lets the scaling engine take arrow
// keys and accessibility steps first. Main thread only.
#include <functional>
#include <optional>
#include <vector>

#include "Vistrel/displays/ArrangementAxisDetent.h"
#include "Vistrel/ui/HandleSlider.h"

namespace vistrel {

class ResolutionSlider : public HandleSlider {
public:
    // Width of every detent, in track points.
    static constexpr double kDetentThreshold = 4;

    explicit ResolutionSlider(const QRectF& frame = {});

    std::function<void()> onBegin;
    std::function<void()> onEnd;
    // Move by one offered size (+1 or -1); true when handled.
    std::function<bool(int)> onStep;
    std::function<std::vector<double>()> alignmentTargets = [] { return std::vector<double>{}; };
    // The scaling controller's alignment hold: whether a target holds the value.
    std::function<void(bool)> onAlignmentHeld;

    std::optional<ArrangementAxisDetent> alignmentDetent;
    std::vector<double> detentTargets;
    double detentScale = 1;

    void mouseDown(const platform::ui::Event& event) override;
    bool keyDown(const platform::ui::Event& event) override;
    void sendAction() override;
    bool accessibilityPerformIncrement();
    bool accessibilityPerformDecrement();

protected:
    void didFinishDrag() override;

private:
    bool accessibilityStep(int direction);
    bool pressed_ = false;
};

}  // namespace vistrel
