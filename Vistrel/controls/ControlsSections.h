#pragma once
// The views and services the controls panel hosts from other subsystems, as
// the panel uses them: the unified wallpaper section and the retro filters
// (their interfaces are in Vistrel/ui, below both), the scaling controller
// behind the resolution panel and its iPad portrait choice, and the
// arrangement's display highlight. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/displays/ResolutionPanelPortrait.h"
#include "Vistrel/ui/PanelSections.h"

namespace vistrel {

class AppHoverHelp;
class CaptureCPUSettings;
class ColourPicking;
class ControlsView;
class DisplayScalingController;

// The views and services the panel hosts; absent ones get placeholders or
// the process-wide services. The panel takes ownership of the views.
struct ControlsParts {
    // The stored processing level; required.
    CaptureCPUSettings* cpu = nullptr;
    // The scaling controller the resolution panel and the clarity duplicate
    // read; required.
    DisplayScalingController* scaling = nullptr;
    WallpaperSection* wallpaper = nullptr;
    RetroSection* retro = nullptr;
    // Highlights the real display with the key (none clears); the display
    // menu's hover preview. None: no highlight.
    std::function<void(const std::optional<std::string>&)> highlightDisplay;
    // Hides the arrangement's alignment arrows at once. None: no arrows.
    std::function<void()> hideArrangementArrows;
    // The iPad portrait choice of the resolution panel and its clarity copy.
    // None: the group stays hidden.
    std::optional<ResolutionPanelPortrait> portrait;
    // The process's eyedropper, for the custom colours of the selective
    // colours. None: their eyedropper does nothing.
    ColourPicking* picker = nullptr;
    // The process's hover help, started with the window; it outlives the
    // window. None: no help bubbles.
    AppHoverHelp* hoverHelp = nullptr;
};

}  // namespace vistrel
