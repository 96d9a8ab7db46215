// What a launched Vistrel and the simulated server cost while nothing
// changes: laptop-4k with its animated window stilled, Vistrel launched on a
// fresh HOME, its controls window open, the launch's notices gone and the
// world left alone to settle. Then each process's CPU seconds (user and
// system, from /proc) over a sampling window, divided by its length: the
// cores it uses.
//
//   BM_StillWorld/idle     no filter on any display
//   BM_StillWorld/graded   the 4K graded (a remembered saturation boost),
//                          measured once the boost shows on the display
//
// Counters: vistrel_cores and server_cores. The targets are 0.01 idle and
// 0.05 graded for each. IDLE_BENCH_SETTLE (seconds, default 5) and
// IDLE_BENCH_SAMPLE (default 10) set the two waits. Run with
// VISTREL_BINARY_DIR set to the build folder (default: this binary's).
#include <benchmark/benchmark.h>

#include <QImage>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "bench/support/ProcessCpu.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "tests/acceptance/support/Person.h"

namespace {

using acceptance::Person;

double setting(const char* name, double fallback) {
    const char* text = std::getenv(name);
    return text && std::atof(text) > 0 ? std::atof(text) : fallback;
}

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// laptop-4k without its animated window: nothing on any display moves.
std::string stillScenario(const std::string& folder) {
    auto text = platform::files::readFile(std::string(VISTREL_SIM_SCENARIOS) + "/laptop-4k.json");
    auto world = text ? platform::json::parse(*text) : std::nullopt;
    if (!world) return {};
    for (auto& app : (*world)["apps"])
        for (auto& window : app["windows"]) window.erase("animated");
    const std::string path = folder + "/still-laptop-4k.json";
    return platform::files::atomicWrite(path, world->dump(2)).ok() ? path : std::string();
}

// The 4K's desktop, away from every window (display points at 2 pixels a point).
double desktopSaturation(const QImage& shot) { return shot.isNull() ? -1 : acceptance::saturation(shot, 1500, 40, 40, 40, 2); }

void BM_StillWorld(benchmark::State& state) {
    const bool graded = state.range(0) != 0;
    state.SetLabel(graded ? "graded" : "idle");
    const auto folder = platform::files::makeTemporaryFolder("idle-bench");
    if (!folder) return state.SkipWithError(folder.error().message.c_str());
    struct Removal {
        std::string path;
        ~Removal() { (void)platform::files::removeAll(path); }
    } removal{*folder};
    const std::string scenario = stillScenario(*folder);
    Person person;
    if (scenario.empty() || !person.sitDownAt(scenario)) return state.SkipWithError("the world did not start");
    const double plain = desktopSaturation(person.screenshot("2", "idle-bench-plain"));
    if (graded && !person.rememberColours(acceptance::kExternalUUID, {{"saturationIndex", 4.0}}))
        return state.SkipWithError("the colours could not be remembered");
    if (!person.launchVistrel()) return state.SkipWithError("Vistrel did not launch");
    if (!acceptance::pollUntil([&] { return person.launchesSettled() > 0; }, 120) || !person.waitUntilNoNotices(60))
        return state.SkipWithError("the launch did not settle");
    if (!person.openControls()) return state.SkipWithError("the controls window did not open");
    if (graded) {
        const QImage shot = person.waitUntilDisplayShows("2", "idle-bench-graded",
                                                         [&](const QImage& s) { return desktopSaturation(s) > plain + 6; }, 60);
        if (!(desktopSaturation(shot) > plain + 6)) return state.SkipWithError("the 4K never showed its grade");
    }
    pause(setting("IDLE_BENCH_SETTLE", 5));

    const pid_t app = person.vistrel()->pid(), server = person.world().server().pid();
    const double sample = setting("IDLE_BENCH_SAMPLE", 10);
    double appCores = 0, serverCores = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double app0 = vistrel::bench::processCpuSeconds(app), server0 = vistrel::bench::processCpuSeconds(server);
        pause(sample);
        const double app1 = vistrel::bench::processCpuSeconds(app), server1 = vistrel::bench::processCpuSeconds(server);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        appCores = (app1 - app0) / wall;
        serverCores = (server1 - server0) / wall;
        state.SetIterationTime(wall);
    }
    if (!person.vistrelRunning()) return state.SkipWithError("Vistrel ended while it was measured");
    state.counters["vistrel_cores"] = appCores;
    state.counters["server_cores"] = serverCores;
    (void)person.quitVistrel(60);
}

BENCHMARK(BM_StillWorld)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!std::getenv("VISTREL_BINARY_DIR")) setenv("VISTREL_BINARY_DIR", VISTREL_DEFAULT_BINARY_DIR, 1);
    if (!std::getenv("VISTREL_BUNDLE_DIR"))
        setenv("VISTREL_BUNDLE_DIR", (std::string(std::getenv("VISTREL_BINARY_DIR")) + "/Vistrel.app").c_str(), 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
