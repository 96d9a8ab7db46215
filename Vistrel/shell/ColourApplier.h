#pragma once
// The shell's colour applier: every change of settings and every colour edit
// ends here. A pass reduces the colours once for the CPU mode and hands that
// one list to the retro sizes, the overlay sessions and the hardware gamma
// route; a whole pass first lists the displays again and brings the display
// panels and the wallpaper in line. It holds the user's filter choice with
// the safety hold, and the gamma controller. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/colour/DisplayColour.h"
#include "Vistrel/foundation/DisplayRecords.h"

namespace platform {
class Defaults;
class System;
}  // namespace platform

namespace vistrel {

class CaptureCPUSettings;
class DisplayColourSettings;
class GammaRampController;
class OverlayController;
struct ShellServices;

// The user's filter choice and the safety hold.
struct ColourFilterActivation {
    bool requestedEnabled = true;
    bool safetyPaused = false;
};

class ColourApplier {
public:
    // What a pass asks of the delegate.
    struct Host {
        // Permissions are complete, no termination was asked for and the
        // scaling is not closing: a pass may run.
        std::function<bool()> mayApply;
        std::function<void()> refreshDisplays;
        std::function<void()> updateRetroLiveFeatures;
        std::function<void()> refreshMenuState;
    };

    // The references are the delegate's and outlive this object; `displays`
    // is the delegate's display list. The filter choice is read from
    // `defaults`; the gamma controller exists only where the system has
    // gamma tables and display services and the services carry a recovery
    // and a conflict monitor.
    ColourApplier(platform::System& system, platform::Defaults& defaults, const ShellServices& services,
                  CaptureCPUSettings& cpu, OverlayController& overlays, DisplayColourSettings& colour,
                  const std::vector<DisplayInfo>& displays, Host host);
    ~ColourApplier();
    ColourApplier(const ColourApplier&) = delete;
    ColourApplier& operator=(const ColourApplier&) = delete;

    // The one place every change of settings ends in: the display list, its
    // panels and wallpaper, then the colour.
    void applySettings();
    // What an edit of the colour needs: the colour of every display as now
    // listed (retro size, overlays, gamma route, live retro features) and
    // the panel; the display list, panels and wallpaper stay as they are.
    void applyColour();
    // One edit of the selected display's adjustment, or of `displayKey`'s:
    // stored by the colour state, then applied as colour.
    void edit(const std::function<void(DisplayAdjustment&)>& change);
    void edit(const std::string& displayKey, const DisplayAdjustment& adjustment);
    // The selected display's adjustment back to its defaults, and its retro
    // size released where the CPU mode runs retro filters.
    void resetSelected();
    // The overlay sessions brought in line with the settings, reduced once for the CPU mode.
    void applyOverlays();
    // The panel's frame preview of the selected display (none ends it),
    // shown only where the CPU mode runs retro filters.
    void previewRetroFrame(const std::optional<RetroSettings>& retro);
    // The overlay engine's bypass amount changed: the gamma route follows.
    void bypassAmountChanged(double amount);
    // The open controls window's refill from the display list and settings.
    void refreshControls();

    // ---- The filter choice and the safety hold ----------------------------------------
    const ColourFilterActivation& activation() const { return activation_; }
    // Chosen on and not paused for safety.
    bool filtersRun() const { return activation_.requestedEnabled && !activation_.safetyPaused; }
    // The user's choice, stored under "colourFiltersEnabled".
    void setRequestedEnabled(bool enabled);
    void setSafetyPaused(bool paused) { activation_.safetyPaused = paused; }
    // The overlay engine is switched on exactly while the filters run.
    void enableOverlaysAsChosen();

    // ---- The hardware gamma route ------------------------------------------------------
    void restoreOriginalTables();
    void checkExternalTableChanges();

    // What tests reach of the applier.
    struct TestApi {
        ColourApplier& applier;
        ColourFilterActivation& activation() const { return applier.activation_; }
        GammaRampController* gamma() const { return applier.gamma_.get(); }
    };

private:
    void applyPass(bool wholeDisplayList);
    // The hardware gamma route over `colours` (already reduced); `amount` is
    // the fade-in of displays without a session of their own.
    void applyGammaRoute(const std::vector<DisplayColour>& colours, bool enabled, double amount);
    void updateDisplayPanels();

    platform::System& system_;
    platform::Defaults& defaults_;
    const ShellServices& services_;
    CaptureCPUSettings& cpu_;
    OverlayController& overlays_;
    DisplayColourSettings& colour_;
    const std::vector<DisplayInfo>& displays_;
    Host host_;
    ColourFilterActivation activation_;
    std::unique_ptr<GammaRampController> gamma_;
};

}  // namespace vistrel
