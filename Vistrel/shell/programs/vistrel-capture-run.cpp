// vistrel-capture-run: grades every external display live on the simulated
// window server, the way the main program's filter sessions do, for tests and
// for a person watching `vistrel-sim view`. Usage:
//     vistrel-capture-run --bundle <Vistrel.app> [--saturation-index=<n>]
// Connects to VISTREL_SIM_SOCKET, starts the safety supervisor (which launches
// the bundle's VistrelGuard), then runs one capture session per display that
// is not built in (a display mirroring a virtual display of the resolution
// worker is captured through that display). Prints one line per event:
//     ready true|false            the recovery guard is (not) ready
//     folder <path>               the supervisor's safety folder
//     session <id> started
//     session <id> revealed       the overlay shows the graded picture
//     session <id> failed <text>  (a new session follows after a second)
// SIGTERM or SIGINT stops the sessions and writes the shutdown lease.
#include <QApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/capture/CaptureOverlayController.h"
#include "Vistrel/capture/CaptureRecoveryFade.h"
#include "Vistrel/capture/MissionControlMonitor.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "Vistrel/recovery/SafetySupervisor.h"
#include "Vistrel/retro/ArcadeGridTracker.h"
#include "Vistrel/retro/UserRetroFrames.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/sim/SocketClient.h"
#include "platform/ui/Application.h"

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::optional<std::string> option(const std::vector<std::string>& arguments, const std::string& name) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == name && i + 1 < arguments.size()) return arguments[i + 1];
        if (arguments[i].rfind(name + "=", 0) == 0) return arguments[i].substr(name.size() + 1);
    }
    return std::nullopt;
}

struct Runner {
    platform::System& system;
    std::shared_ptr<vistrel::SafetySupervisor> supervisor;
    // What the sessions work with besides the supervisor, as the application's.
    vistrel::CaptureCPUSettings cpu{vistrel::appDefaults(), system.notificationCenter()};
    std::shared_ptr<vistrel::CaptureRecoveryFade> fade = std::make_shared<vistrel::CaptureRecoveryFade>(system);
    std::shared_ptr<vistrel::MissionControlMonitor> missionControl = std::make_shared<vistrel::MissionControlMonitor>(system);
    vistrel::ArcadeFullscreenGrids arcadeGrids{};
    vistrel::UserRetroFrames userFrames{system};
    vistrel::DisplayAdjustment adjustment{};
    std::map<platform::DisplayID, std::shared_ptr<vistrel::CaptureOverlayController>> sessions{};
    std::map<platform::DisplayID, bool> revealed{};

    void startSession(platform::DisplayID id) {
        auto& displays = system.get<platform::DisplayServices>();
        auto info = vistrel::displayInfoFromDisplayServices(displays, id);
        if (!info) return;
        vistrel::CaptureOverlayController::Dependencies dependencies;
        dependencies.healthRegistry = supervisor.get();
        dependencies.cpuSettings = &cpu;
        dependencies.recoveryFade = fade.get();
        dependencies.missionControl = missionControl.get();
        dependencies.arcadeGrids = &arcadeGrids;
        dependencies.userFrames = &userFrames;
        auto made = vistrel::CaptureOverlayController::make(system, *info, adjustment, true, dependencies);
        if (!made.ok()) {
            say("session " + std::to_string(id) + " failed " + made.error().message);
            return retry(id);
        }
        auto session = made.value();
        sessions[id] = session;
        revealed[id] = false;
        std::weak_ptr<vistrel::CaptureOverlayController> weak = session;
        session->onFailure = [this, id, weak] {
            if (auto s = weak.lock()) say("session " + std::to_string(id) + " failed " + s->failureMessage());
            retry(id);
        };
        session->start();
        say("session " + std::to_string(id) + " started");
    }
    void retry(platform::DisplayID id) {
        system.mainRunLoop().scheduleOnce(platform::Seconds(1.0), [this, id] {
            if (auto it = sessions.find(id); it != sessions.end() && !it->second->isStopped()) return;
            startSession(id);
        });
    }
    void poll() {
        for (auto& [id, session] : sessions)
            if (!revealed[id] && session->status().readyToReveal) {
                revealed[id] = true;
                say("session " + std::to_string(id) + " revealed");
            }
    }
    void stopAll() {
        for (auto& [id, session] : sessions) session->stop();
        sessions.clear();
        fade->closeAll();
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    auto system = platform::makeProductionSystem();
    platform::System::setCurrent(system.get());
    vistrel::configureAppLog(system->paths().home + "/Library/Logs/Glowmere/Glowmere.log", vistrel::LogAppender::rotating);
    const auto bundle = option(arguments, "--bundle");
    if (!bundle) {
        std::fprintf(stderr, "usage: vistrel-capture-run --bundle <Vistrel.app> [--saturation-index=<n>]\n");
        return 2;
    }
    if (!platform::sim::connectFromEnvironment(*system).ok()) {
        std::fprintf(stderr, "vistrel-capture-run: no window server (VISTREL_SIM_SOCKET)\n");
        return 1;
    }
    Runner runner{*system, std::make_shared<vistrel::SafetySupervisor>(*system, vistrel::SafetySupervisor::Options{*bundle, std::nullopt, {}})};
    runner.adjustment.saturationIndex = std::atof(option(arguments, "--saturation-index").value_or("1").c_str());
    platform::ui::Application::installTerminationSignals();
    struct Quit final : platform::ui::ApplicationDelegate {
        Runner& runner;
        explicit Quit(Runner& r) : runner(r) {}
        void applicationDidFinishLaunching() override {}
        platform::ui::TerminateReply applicationShouldTerminate() override {
            runner.stopAll();
            runner.supervisor->stop();
            return platform::ui::TerminateReply::now;
        }
    } quit(runner);
    platform::ui::Application::shared().setDelegate(&quit);

    runner.supervisor->start([](const std::string& message) { say("supervisor failed " + message); },
                             [&](bool ready) {
                                 say(std::string("ready ") + (ready ? "true" : "false"));
                                 if (runner.supervisor->directory()) say("folder " + *runner.supervisor->directory());
                                 if (!ready) return;
                                 auto& displays = system->get<platform::DisplayServices>();
                                 auto online = displays.onlineDisplayList(32);
                                 // A worker's virtual display is graded through the display that mirrors it.
                                 for (auto id : online.value)
                                     if (!displays.isBuiltin(id) && (displays.isActive(id) || displays.mirrorsDisplay(id)) &&
                                         displays.vendorNumber(id) != vistrel::kWorkerVirtualDisplayVendor)
                                         runner.startSession(id);
                             });
    auto poll = system->mainRunLoop().scheduleRepeating(platform::Seconds(0.1), [&] { runner.poll(); });
    const int code = system->mainRunLoop().run();
    poll->cancel();
    runner.stopAll();
    return code;
}
