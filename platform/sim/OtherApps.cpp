// Other applications of the simulated world: the scenario's "apps", their
// windows, and the Dock.
#include "platform/apps/RunningApplications.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/imaging/ImageFile.h"
#include "platform/sim/DisplayWorld.h"
#include "platform/sim/SpacesWorld.h"
#include "platform/sim/WindowsWorld.h"

namespace platform::sim {

namespace {

// Builds the other applications of the simulated world from the scenario. loadScenario adds the
// Dock first, then each listed application followed by its windows, and finally calls for the
// Dock's windows. Each listed window is made through createWindow and then given its owner,
// stacking order and look. The two field helpers turn JSON arrays into colours and frames, and
// report malformed ones against the scenario field they came from.
LayerColour colourField(const ScenarioField& f) {
    if (!f.value.is_array() || (f.value.size() != 3 && f.value.size() != 4)) f.fail("expected [red, green, blue(, alpha)]");
    double c[4] = {0, 0, 0, 1};
    // Three components leave alpha at its initial 1, and values are clamped rather than refused:
    // [2, 0.5, -1] becomes 1, 0.5, 0 with alpha 1.
    for (std::size_t i = 0; i < f.value.size(); ++i) c[i] = std::clamp(f.at(i).number(), 0.0, 1.0);
    return LayerColour{c[0], c[1], c[2], c[3]};
}

Rect rectField(const ScenarioField& f) {
    if (f.size() != 4) f.fail("expected [x, y, width, height]");
    Rect r(f.at(0).number(), f.at(1).number(), f.at(2).number(), f.at(3).number());
    // Written as a negated conjunction so that a NaN size, which fails each comparison, is refused
    // too. The origin is not limited.
    if (!(r.width() >= 0 && r.height() >= 0 && r.width() <= 1e5 && r.height() <= 1e5)) f.fail("expected a frame of a sensible size");
    return r;
}

constexpr std::int64_t kDefaultDockPID = 310;

}  // namespace

void WindowsWorld::loadScenario(const ScenarioField& root) {
    dockHeight_ = root.has("dockHeight") ? root["dockHeight"].number() : 0;
    bool dock = root.has("dock") ? root["dock"].boolean() : true;
    // Each application starts one second after the one before: with the Dock at -3600 the first
    // listed application gets -3599, without it -3600.
    double launched = -3600;
    if (dock) {
        dockPID_ = kDefaultDockPID;
        apps_.push_back(SimApplication{dockPID_, kDockBundleIdentifier, "Dock", Uptime(Seconds(launched++)), 0});
    }
    if (root.has("apps")) {
        ScenarioField list = root["apps"];
        for (std::size_t i = 0; i < list.size(); ++i) {
            ScenarioField a = list.at(i);
            a.requireObject();
            SimApplication app;
            app.pid = a["pid"].uint32(1);
            app.bundleIdentifier = a.stringOr("bundleIdentifier", "");
            app.name = a.stringOr("name", app.bundleIdentifier.empty() ? "App " + std::to_string(app.pid) : app.bundleIdentifier);
            app.launchedAt = Uptime(Seconds(launched++));
            // The Dock is already in the list when it is enabled, so its pid is taken as well.
            for (const auto& other : apps_)
                if (other.pid == app.pid) a["pid"].fail("another application has this pid");
            apps_.push_back(app);
            // The application has been added by now; only its windows are skipped.
            if (!a.has("windows")) continue;
            ScenarioField windows = a["windows"];
            for (std::size_t k = 0; k < windows.size(); ++k) addScenarioWindow(windows.at(k), app);
        }
    }
    addDockWindows();
}

void WindowsWorld::addScenarioWindow(const ScenarioField& f, const SimApplication& app) {
    f.requireObject();
    WindowAttributes a;
    a.frame = rectField(f["frame"]);
    a.level = f.has("level") ? f["level"].int32() : window_level::normal;
    a.alpha = std::clamp(f.numberOr("alpha", 1.0), 0.0, 1.0);
    a.title = f.stringOr("title", "");
    auto number = createWindow(0, a, SimWindowKind::app);
    if (!number) f.fail(number.error().message);
    SimWindow& w = *window(*number);
    w.ownerPID = app.pid;
    w.ownerName = app.name;
    w.ownerBundleIdentifier = app.bundleIdentifier;
    w.minimized = f.booleanOr("minimized", false);
    // Minimized wins over an explicit "visible": true.
    w.visible = f.booleanOr("visible", true) && !w.minimized;
    // Windows later in the scenario get a higher order.
    w.order = nextOrder_++;
    w.animated = f.booleanOr("animated", false);
    w.fill = f.has("fill") ? colourField(f["fill"]) : LayerColour{0.93, 0.93, 0.95, 1};
    if (f.has("image")) {
        auto picture = imaging::readImageFile(f["image"].string());
        if (!picture) f["image"].fail(picture.error().message);
        w.image = *picture;
    }
    if (f.has("space")) {
        // The n-th Space (from 0) of the display the window is on.
        std::uint32_t index = f["space"].uint32();
        SpacesWorld* spaces = world_.concern<SpacesWorld>();
        DisplayID d = displayOf(a.frame);
        // Without a Spaces concern or a display under the frame the list is empty, so even index 0
        // is refused below.
        auto list = spaces && d ? spaces->spaces(d) : std::vector<SimSpace>{};
        if (index >= list.size()) f["space"].fail("the display has no such Space");
        w.space = list[index].id;
    }
}

}  // namespace platform::sim
