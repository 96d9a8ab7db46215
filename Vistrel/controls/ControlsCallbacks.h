#pragma once
// What the controls panel reads from its owner and reports to it: the
// owner's colour state, read at each refill, and one callback per kind of
// edit, each with the new value. Main thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/controls/ControlsTypes.h"

namespace vistrel {

// The owner's colour state as the panel shows it. The panel keeps none of
// it: it reads these at each refill and after each edit it reports.
struct ControlsColourSource {
    // The selected display; none: no display.
    std::function<std::optional<std::string>()> selectedDisplayKey;
    // The selected display's adjustment as shown (the owner may put in what
    // only showing needs, such as a fullscreen Space's frame choice).
    std::function<DisplayAdjustment()> adjustment;
};

// The owner's callbacks (the first thirteen are given at construction).
struct ControlsCallbacks {
    std::function<void(const PresetAction&)> onPresetAction;
    std::function<void(const std::string& displayKey)> onDisplayChanged;
    std::function<void(double)> onSaturationChanged;
    std::function<void(int wheel, ColourOffset)> onColourChanged;
    std::function<void(int band, const SelectiveAdjustment&)> onSelectiveChanged;
    std::function<void(const std::vector<CustomSelectiveColour>&)> onCustomColoursChanged;
    std::function<void(const std::vector<float>&)> onCurveChanged;
    std::function<void(float brightness, float contrast)> onGammaModifiersChanged;
    std::function<void(float temperature, float tint)> onBalanceChanged;
    std::function<void(ColourOffset)> onSimpleColourChanged;
    std::function<void(const RetroSettings&)> onRetroChanged;
    std::function<void(const std::optional<RetroSettings>&)> onRetroFramePreview;
    std::function<void()> onReset;
};

// Sets the callbacks that change the edited adjustment (saturation, wheels,
// selective colours, custom colours, curve, brightness and contrast,
// temperature and tint, colour group shift, retro settings): each hands
// `apply` the change to make; the owner makes it on its adjustment and
// commits. The other callbacks are left as they are.
void setAdjustmentEdits(ControlsCallbacks& callbacks,
                        std::function<void(const std::function<void(DisplayAdjustment&)>& change)> apply);

}  // namespace vistrel
