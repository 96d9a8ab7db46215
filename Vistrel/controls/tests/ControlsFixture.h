#pragma once
// Shared pieces of the controls tests: the four theme rows every picture is
// drawn under, pixel probes, the Reduce Motion setting, the scaling
// controller the panel's resolution section reads and the colour state the
// panel reads from its owner.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <QPointF>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/controls/ControlsCallbacks.h"
#include "Vistrel/controls/ControlsSections.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/ScalingKeepAlive.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "platform/appearance/SystemAppearance.h"
#include "platform/core/Defaults.h"
#include "platform/display/DisplayServices.h"
#include "platform/testing/TestSystem.h"
#include "platform/ui/Window.h"

namespace vistrel::testing {

// The online displays of the system's world, as the controls window gets them.
inline std::vector<DisplayInfo> onlineDisplayInfos(platform::System& system) {
    std::vector<DisplayInfo> displays;
    auto& services = system.get<platform::DisplayServices>();
    for (platform::DisplayID id : services.activeDisplayList(16).value)
        if (auto info = displayInfoFromDisplayServices(services, id)) displays.push_back(*info);
    return displays;
}

struct ThemeRow {
    const char* name;
    ThemeChoice theme;
    AppearanceChoice appearance;
};

inline constexpr ThemeRow kThemeRows[] = {{"quenlix-light", ThemeChoice::quenlix, AppearanceChoice::light},
                                          {"quenlix-dark", ThemeChoice::quenlix, AppearanceChoice::dark},
                                          {"zodevizo-light", ThemeChoice::seagrass, AppearanceChoice::light},
                                          {"zodevizo-dark", ThemeChoice::seagrass, AppearanceChoice::dark}};

inline QColor pixel(const QImage& image, QPointF at) { return image.pixelColor(int(at.x()), int(at.y())); }

inline bool near(const QColor& a, const QColor& b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Reduce Motion and the system's darkness as the tests set them.
class MotionSetting final : public platform::SystemAppearance {
public:
    bool reduce = false;
    bool dark = false;
    std::optional<bool> darkAppearance() override { return dark; }
    std::optional<bool> switchesAutomatically() override { return false; }
    bool setDarkAppearance(bool, bool) override { return true; }
    bool setSwitchesAutomatically(bool) override { return true; }
    bool reduceMotion() override { return reduce; }
};

// The panel's colour source over `settings`, which the test owns and may
// change: the panel shows a change at its next refill.
inline ControlsColourSource colourSource(const BoostSettings& settings) {
    ControlsColourSource source;
    source.selectedDisplayKey = [&settings] { return settings.selectedDisplayKey; };
    source.adjustment = [&settings] { return settings.adjustment; };
    return source;
}

// A scaling controller with no sessions over the test's System, the panel
// parts that use it and record the arrangement highlight, and the owner's
// colour state.
struct ControlsTestParts {
    explicit ControlsTestParts(platform::testing::TestSystem& system)
        : system(system), defaults(system.defaults("com.local.controls-tests")), cpu(*defaults, system.notificationCenter()) {}

    ControlsParts parts() {
        ControlsParts p;
        p.cpu = &cpu;
        p.scaling = controller.get();
        p.highlightDisplay = [this](const std::optional<std::string>& key) { highlights.push_back(key.value_or("-")); };
        p.hideArrangementArrows = [] {};
        return p;
    }

    platform::testing::TestSystem& system;
    std::shared_ptr<platform::Defaults> defaults;
    CaptureCPUSettings cpu;
    ScalingInventoryCache cache{[this] { return system.clock().uptimeReading(); }};
    std::shared_ptr<ScalingKeepAlive> keepAlive = ScalingKeepAlive::create(system);
    ScalingServices services{system,
                             *defaults,
                             cpu,
                             cache,
                             *keepAlive,
                             "/nonexistent/Brannock",
                             [] { return std::optional<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{}); },
                             [] { return std::map<std::string, std::string>{}; }};
    std::shared_ptr<DisplayScalingController> controller = DisplayScalingController::create(services);
    std::vector<std::string> highlights;  // the display menu's previews ("-": cleared)
    BoostSettings settings;  // the owner's colour state; colour() reads it
    ControlsColourSource colour() const { return colourSource(settings); }
};

}  // namespace vistrel::testing
