// A resize answered: the scaling controller asks the running worker for a new
// size ("resize" written) until the worker's "ready" for it has been read, on
// the simulated window server, 50 times; beside it, bare "Brannock --list"
// runs of the same worker in the same run. Counters: resize_median_ms,
// resize_p95_ms, list_median_ms, vs_list = resize median / list median
// (target: at most 1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "tests/integration/support/SimEnvironment.h"

namespace {

const std::string kExternal = "8F2B6A3C-1D4E-4F5A-9B6C-7D8E9F0A1B2C";
const std::string kBuiltIn = "37D8832A-2D66-02CA-B9F7-8F30A301B230";

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void ResizeAnswered(benchmark::State& state) {
    auto started = integration::SimEnvironment::start("laptop-4k");
    if (!started) {
        state.SkipWithError(started.error().message.c_str());
        return;
    }
    auto& sim = **started;
    auto engine = sim.spawn(integration::toolPath("scaling-stand-in"), {integration::helperPath("Brannock")});
    auto said = [&](const std::string& text, double deadline) {
        return engine->waitForLine([&](const std::string& l) { return l.rfind(text, 0) == 0; }, deadline);
    };
    if (!said("ready", 20)) return state.SkipWithError("stand-in did not start");
    engine->write("connect " + kBuiltIn + " " + kExternal + "\nselect " + kExternal + "\n");
    if (!engine->waitForLine([](const std::string& l) { return l.rfind("state ", 0) == 0 && l.find(" inventory=1") != std::string::npos; }, 30))
        return state.SkipWithError("no inventory");
    // The first size starts the worker; every later one is a resize in place.
    engine->write("resize 2560\n");
    if (!said("answered", 90)) return state.SkipWithError("the worker never became ready");

    std::vector<double> resizes, lists;
    for (auto _ : state) {
        for (int i = 0; i < 50; ++i) {
            engine->write(i % 2 == 0 ? "resize 2240\n" : "resize 2560\n");
            auto answered = said("answered", 60);
            if (!answered) return state.SkipWithError("a resize was not answered");
            resizes.push_back(std::stod(answered->substr(9)) * 1000);
        }
        for (int i = 0; i < 20; ++i) {
            const platform::HostTime start = platform::SystemClock::shared().hostReading();
            auto run = sim.run(integration::helperPath("Brannock"), {"--list"}, 30);
            if (run.exitCode != 0) return state.SkipWithError("--list failed");
            lists.push_back((platform::SystemClock::shared().hostReading() - start).count() * 1000);
        }
    }
    engine->write("shutdown\n");
    said("shutdown-done", 60);
    engine->write("quit\n");
    engine->wait(20);

    double median = percentile(resizes, 0.5), listMedian = percentile(lists, 0.5);
    state.counters["resize_median_ms"] = median;
    state.counters["resize_p95_ms"] = percentile(resizes, 0.95);
    state.counters["list_median_ms"] = listMedian;
    state.counters["vs_list"] = listMedian > 0 ? median / listMedian : 0;
}

BENCHMARK(ResizeAnswered)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
