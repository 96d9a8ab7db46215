// vistrel-controls: the controls window on the simulated window server, for
// tests and for a person looking at it. Usage:
//     vistrel-controls [--section manage|colours|retro] [--select <display id or key>]
//                      [--edit <control>=<value>]... [--match | --guide | --changelog]
//                      [--png <file>] [--stay]
// Connects to VISTREL_SIM_SOCKET, keeps the per-display colour state and the
// presets in the app defaults and applies every edit to the displays' gamma
// tables. <control> is brightness, contrast, saturation, temperature or tint;
// <value> is the slider's value from -1 to 1, moved through the slider's own
// action. --match starts side-by-side match with the selected display (with
// --png, <name>-duplicate.png next to the picture holds the duplicate
// board's window); --guide opens the guide over the window; --changelog
// shows the changelog panel instead of the window. --png draws the window
// (or the panel) after the edits and exits; --stay prints "ready" once the
// edits are applied and runs until SIGTERM, when the tables are put back.
#include <QApplication>
#include <QImage>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/colour/GammaRampController.h"
#include "Vistrel/controls/ChangelogPanel.h"
#include "Vistrel/controls/ControlsView.h"
#include "Vistrel/controls/ControlsWindowController.h"
#include "Vistrel/controls/DisplayColourSettings.h"
#include "Vistrel/controls/GlobalControlsView.h"
#include "Vistrel/controls/PixelColourPicker.h"
#include "Vistrel/displays/ArrangementArrows.h"
#include "Vistrel/displays/ArrangementHoverPresenter.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/DisplayConflictMonitor.h"
#include "Vistrel/recovery/AlertNearPointer.h"
#include "Vistrel/scaling/BundleScaling.h"
#include "Vistrel/scaling/ResolutionStableWindow.h"
#include "Vistrel/ui/AppHoverHelp.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/Screens.h"
#include "platform/sim/SocketClient.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace {

using namespace vistrel;

constexpr const char* kUsage =
    "usage: vistrel-controls [--section manage|colours|retro] [--select <display id or key>]\n"
    "                        [--edit brightness|contrast|saturation|temperature|tint=<value>]...\n"
    "                        [--match | --guide | --changelog] [--png <file>] [--stay]\n";

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int usage(const std::string& problem) {
    std::fprintf(stderr, "vistrel-controls: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

struct Edit {
    int slider = 0;
    double value = 0;
};

struct Options {
    std::optional<ControlsMode> section;
    std::optional<std::string> select;
    std::vector<Edit> edits;
    std::optional<std::string> png;
    bool stay = false;
    bool match = false;
    bool guide = false;
    bool changelog = false;
};

std::optional<double> number(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
    return v;
}

// The options, or the problem with them.
std::variant<Options, std::string> parse(const std::vector<std::string>& arguments) {
    static const std::map<std::string, ControlsMode> kSections = {
        {"manage", ControlsMode::manage}, {"colours", ControlsMode::detailed}, {"retro", ControlsMode::retro}};
    static const std::map<std::string, int> kSliders = {
        {"brightness", 0}, {"contrast", 1}, {"saturation", 2}, {"temperature", 3}, {"tint", 4}};
    Options o;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--stay" || a == "--match" || a == "--guide" || a == "--changelog") {
            (a == "--stay" ? o.stay : a == "--match" ? o.match : a == "--guide" ? o.guide : o.changelog) = true;
            continue;
        }
        if (a != "--section" && a != "--select" && a != "--edit" && a != "--png") return "unknown option " + a;
        if (i + 1 >= arguments.size()) return a + " needs a value";
        const std::string& v = arguments[++i];
        if (a == "--section") {
            auto it = kSections.find(v);
            if (it == kSections.end()) return "unknown section " + v;
            o.section = it->second;
        } else if (a == "--select") {
            o.select = v;
        } else if (a == "--png") {
            o.png = v;
        } else {
            const auto eq = v.find('=');
            auto slider = kSliders.find(v.substr(0, eq));
            auto value = eq == std::string::npos ? std::nullopt : number(v.substr(eq + 1));
            if (slider == kSliders.end() || !value || *value < -1 || *value > 1)
                return "--edit wants <control>=<value from -1 to 1>, not " + v;
            o.edits.push_back({slider->second, *value});
        }
    }
    if (o.png && o.stay) return "--png and --stay exclude each other";
    if (int(o.match) + int(o.guide) + int(o.changelog) > 1) return "--match, --guide and --changelog exclude each other";
    return o;
}

// The online, active displays with their screens' names.
std::vector<DisplayInfo> currentDisplays(platform::System& system) {
    std::vector<DisplayInfo> out;
    auto& services = system.get<platform::DisplayServices>();
    auto* screens = system.find<platform::Screens>();
    auto online = services.onlineDisplayList(32);
    if (!online.ok()) return out;
    for (platform::DisplayID id : online.value) {
        if (!services.isActive(id)) continue;
        auto info = displayInfoFromDisplayServices(services, id);
        if (!info) continue;
        if (screens)
            if (auto screen = screens->screen(id); screen && !screen->localizedName.empty()) info->name = screen->localizedName;
        out.push_back(*info);
    }
    return out;
}

// The in-memory recovery record: the tool runs without the guard.
class MemoryRecovery final : public GammaRecoveryMonitor {
public:
    bool recordGamma(const GammaRecoveryRecord& record) override {
        records[record.key] = record;
        return true;
    }
    void forgetGamma(const std::string& key) override { records.erase(key); }
    std::map<std::string, GammaRecoveryRecord> records;
};

// The colour state's edits, stored and applied as the application does.
struct Tool {
    explicit Tool(platform::System& s) : system(s), displays(currentDisplays(s)) {}
    platform::System& system;
    std::vector<DisplayInfo> displays;
    MemoryRecovery recovery;
    DisplayConflictMonitor conflicts{system};
    GammaRampController gamma{system, recovery, conflicts};
    // What the panel works with, as the application's: the processing level,
    // the scaling engine, the arrangement's arrows and highlight, the changelog, the eyedropper.
    CaptureCPUSettings cpu{appDefaults(), system.notificationCenter()};
    std::shared_ptr<BundleScaling> scaling = makeBundleScaling(system, appDefaults(), cpu);
    ArrangementArrows arrows{system};
    ArrangementHoverPresenter arrangementHover{system, &arrows};
    ChangelogPanel changelog{system};
    PixelColourPicker eyedropper{system, cpu};
    // The window starts it; it outlives the window and goes with the tool,
    // before the run loop and the application.
    AppHoverHelp hoverHelp;
    std::unique_ptr<DisplayColourSettings> colour;
    std::unique_ptr<ControlsWindowController> controller;

    ControlsParts parts() {
        ControlsParts p;
        p.cpu = &cpu;
        p.scaling = scaling->controller.get();
        p.picker = &eyedropper;
        p.hoverHelp = &hoverHelp;
        p.highlightDisplay = [this](const std::optional<std::string>& key) { arrangementHover.show(key, nullptr); };
        p.hideArrangementArrows = [this] { arrows.hide(false); };
        return p;
    }

    BoostSettings& settings() { return colour->settings; }

    // The tables and the panel follow the colour state; the state stores and saves each edit itself.
    void applyColour() {
        const std::vector<DisplayColour> colours = displayColours(displays, settings());
        gamma.applyColourBalance({colours, true, {}, {}, 1});
        if (controller) controller->update(displays);
    }

    // The panel reads the colour state it shows from here.
    ControlsColourSource source() {
        ControlsColourSource s;
        s.selectedDisplayKey = [this] { return settings().selectedDisplayKey; };
        s.adjustment = [this] { return settings().adjustment; };
        return s;
    }

    ControlsCallbacks callbacks() {
        ControlsCallbacks c;
        c.onPresetAction = [this](const PresetAction& action) { colour->performPresetAction(action); };
        c.onDisplayChanged = [this](const std::string& key) { select(key); };
        // Every edit reaches the selected display's adjustment, then the tables.
        setAdjustmentEdits(c, [this](const std::function<void(DisplayAdjustment&)>& change) { edit(change); });
        c.onRetroFramePreview = [](const std::optional<RetroSettings>&) {};
        c.onReset = [this] { edit([](DisplayAdjustment& adjustment) { adjustment = DisplayAdjustment(); }); };
        return c;
    }

    void edit(const std::function<void(DisplayAdjustment&)>& change) {
        colour->edit(change);
        applyColour();
        colour->refreshPresetMenu();
    }

    void select(const std::string& key) {
        colour->select(key);
        applyColour();
        colour->refreshPresetMenu();
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    auto parsed = parse(arguments);
    if (auto* problem = std::get_if<std::string>(&parsed)) return usage(*problem);
    const Options options = std::get<Options>(parsed);
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    auto system = platform::makeProductionSystem();
    platform::System::setCurrent(system.get());
    if (!platform::sim::connectFromEnvironment(*system).ok()) {
        std::fprintf(stderr, "vistrel-controls: no window server (VISTREL_SIM_SOCKET)\n");
        return 1;
    }
    registerThemeFonts();

    Tool tool(*system);
    DisplayColourSettings::Hooks hooks;
    hooks.refreshDisplays = [&] { tool.displays = currentDisplays(*system); };
    hooks.displays = [&] { return tool.displays; };
    hooks.applyColour = [&] { tool.applyColour(); };
    hooks.runAlert = [&](const AlertContent& alert, std::string* text) { return runAlertNearPointer(*system, alert, text); };
    hooks.controlsWindowLevel = [&]() -> std::optional<int> {
        if (!tool.controller) return std::nullopt;
        return tool.controller->window().level();
    };
    hooks.presetMenu = [&]() -> PresetMenuHost* { return tool.controller ? &tool.controller->controlsView() : nullptr; };
    tool.colour = std::make_unique<DisplayColourSettings>(appDefaults(), std::move(hooks));
    tool.colour->loadDisplaySettings();

    {
        std::optional<std::string> key;
        if (options.select) {
            for (const DisplayInfo& d : tool.displays)
                if (d.key == *options.select || std::to_string(d.id) == *options.select) key = d.key;
            if (!key) {
                std::fprintf(stderr, "vistrel-controls: no display %s\n", options.select->c_str());
                return 1;
            }
        } else {
            // As the application does: the stored selection while its display is
            // there, else the main display, else the first.
            const auto& stored = tool.settings().selectedDisplayKey;
            for (const DisplayInfo& d : tool.displays)
                if (stored && d.key == *stored) key = d.key;
            auto* services = system->find<platform::DisplayServices>();
            const platform::DisplayID main = services ? services->mainDisplayID() : 0;
            for (const DisplayInfo& d : tool.displays)
                if (!key && (d.id == main || (d.captureID && *d.captureID == main))) key = d.key;
            if (!key && !tool.displays.empty()) key = tool.displays.front().key;
        }
        tool.colour->select(key);
    }

    tool.controller = std::make_unique<ControlsWindowController>(*system, tool.displays, tool.source(), tool.callbacks(),
                                                                 tool.parts());
    tool.controller->showWindow();
    tool.colour->refreshPresetMenu();
    ControlsView& view = tool.controller->controlsView();
    if (options.section) view.setMode(*options.section, false);
    tool.applyColour();
    for (const Edit& e : options.edits) {
        DeadZoneSlider* slider = view.globalControls->sliders[e.slider];
        if (!slider->isEnabled()) {
            std::fprintf(stderr, "vistrel-controls: the slider is disabled (no display attached)\n");
            return 1;
        }
        slider->setValue(deadZonePosition(e.value));
        if (slider->action) slider->action();
    }

    if (options.match) {
        tool.controller->enterImageMatch();
        if (!tool.controller->isMatching()) {
            std::fprintf(stderr, "vistrel-controls: side by side match needs a selected display other than the reference\n");
            return 1;
        }
        // The entering animation runs on the loop; let it end.
        system->mainRunLoop().runFor(platform::Seconds(0.5));
    }
    if (options.guide) {
        view.showInstructions();
        // Past its fade in.
        system->mainRunLoop().runFor(platform::Seconds(0.3));
    }
    if (options.changelog) {
        tool.controller->window().orderOut();
        tool.changelog.show();
    }

    if (options.png) {
        auto save = [](const QImage& image, const std::string& path) {
            if (image.save(QString::fromStdString(path), "PNG")) {
                say("wrote " + path);
                return true;
            }
            std::fprintf(stderr, "vistrel-controls: cannot write %s\n", path.c_str());
            return false;
        };
        platform::ui::Window& shown =
            options.changelog ? *tool.changelog.panel() : static_cast<platform::ui::Window&>(tool.controller->window());
        if (!save(shown.snapshot(), *options.png)) return 1;
        if (options.match && tool.controller->duplicateWindow) {
            std::string path = *options.png;
            const auto dot = path.rfind('.');
            const auto slash = path.rfind('/');
            if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.erase(dot);
            if (!save(tool.controller->duplicateWindow->snapshot(), path + "-duplicate.png")) return 1;
        }
        tool.gamma.restoreOriginalRamps();
        return 0;
    }
    if (!options.stay) {
        tool.gamma.restoreOriginalRamps();
        return 0;
    }

    platform::ui::Application::installTerminationSignals();
    struct Quit final : platform::ui::ApplicationDelegate {
        Tool& tool;
        explicit Quit(Tool& t) : tool(t) {}
        void applicationDidFinishLaunching() override {}
        platform::ui::TerminateReply applicationShouldTerminate() override {
            tool.gamma.restoreOriginalRamps();
            return platform::ui::TerminateReply::now;
        }
    } quit(tool);
    platform::ui::Application::shared().setDelegate(&quit);
    say("ready");
    return system->mainRunLoop().run();
}
