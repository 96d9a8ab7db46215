/*
 * Turns edits reported by the controls panel into changes on a DisplayAdjustment. Nine callbacks
 * are replaced, each wrapping its new value in a small function that it passes to apply, so this
 * code never holds the adjustment itself.
 */
#include "Vistrel/controls/ControlsCallbacks.h"

#include "platform/core/MainThread.h"

namespace vistrel {

// Each callback keeps its own copy of apply, which must hold a function, as it is called without a
// test. The values are captured by copy too, so a change does not depend on the callback's
// reference arguments still existing when it runs.
void setAdjustmentEdits(ControlsCallbacks& c,
                        std::function<void(const std::function<void(DisplayAdjustment&)>& change)> apply) {
    platform::assertMainThread();
    c.onSaturationChanged = [apply](double v) { apply([v](DisplayAdjustment& a) { a.saturationIndex = v; }); };
    c.onColourChanged = [apply](int i, ColourOffset o) { apply([i, o](DisplayAdjustment& a) { a.setWheelPosition(i, o.x, o.y); }); };
    c.onSelectiveChanged = [apply](int band, const SelectiveAdjustment& s) {
        apply([band, s](DisplayAdjustment& a) {
            // The band is checked inside the change, where the adjustment's array size is known.
            // An index outside it still reaches apply, but the change then alters nothing.
            if (band >= 0 && band < int(a.selectiveColours.size())) a.selectiveColours[band] = s;
        });
    };
    c.onCustomColoursChanged = [apply](const std::vector<CustomSelectiveColour>& colours) {
        apply([colours](DisplayAdjustment& a) { a.customColours = colours; });
    };
    c.onCurveChanged = [apply](const std::vector<float>& points) {
        apply([points](DisplayAdjustment& a) { a.curvePoints = points; });
    };
    c.onGammaModifiersChanged = [apply](float brightness, float contrast) {
        // Both values travel in one change, so apply is called once for the pair.
        apply([brightness, contrast](DisplayAdjustment& a) {
            a.gammaBrightness = brightness;
            a.gammaContrast = contrast;
        });
    };
    c.onBalanceChanged = [apply](float temperature, float tint) {
        apply([temperature, tint](DisplayAdjustment& a) {
            a.temperature = temperature;
            a.tint = tint;
        });
    };
    c.onSimpleColourChanged = [apply](ColourOffset o) { apply([o](DisplayAdjustment& a) { a.setColourGroupShift(o.x, o.y); }); };
    c.onRetroChanged = [apply](const RetroSettings& retro) { apply([retro](DisplayAdjustment& a) { a.retro = retro; }); };
}

}  // namespace vistrel
