#pragma once
// Everything one worker run works with: the platform services, the process
// state that the reconfiguration callback and the signal handler set, the
// worker's own executable for sub-tools and the global refresh cap and
// low-resolution flag. One process serves one request, so one environment
// lives for the whole run. Main thread only, except the atomics.
#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Duration.h"
#include "platform/core/System.h"
#include "platform/display/DisplayReadings.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/Screens.h"
#include "platform/display/VirtualDisplays.h"
#include "resolution-worker/DisplayQueries.h"
#include "resolution-worker/ModeRules.h"

namespace brannock {

class HealthFile;
class ScalingLock;
class SubToolRunner;
class WorkerEnvironment;

// Live display facts answered from the display services.
class LiveDisplayQueries final : public DisplayQueries {
public:
    explicit LiveDisplayQueries(platform::DisplayServices& displays) : displays_(displays) {}
    bool isOnline(std::uint32_t id) const override;
    std::string uuidString(std::uint32_t id) const override;
    std::uint32_t vendor(std::uint32_t id) const override;
    std::uint32_t serial(std::uint32_t id) const override;
    std::optional<platform::Point> origin(std::uint32_t id) const override;
    std::uint32_t mainDisplay() const override;

private:
    platform::DisplayServices& displays_;
};

class WorkerEnvironment {
public:
    // `executablePath` is this program's own executable, resolved once at
    // start; empty when it could not be resolved (sub-steps then fail).
    WorkerEnvironment(platform::System& system, std::string executablePath);
    ~WorkerEnvironment();
    WorkerEnvironment(const WorkerEnvironment&) = delete;
    WorkerEnvironment& operator=(const WorkerEnvironment&) = delete;

    platform::System& system() { return system_; }
    platform::DisplayServices& displays() { return displays_; }
    platform::VirtualDisplays* virtualDisplays() { return system_.find<platform::VirtualDisplays>(); }
    platform::Screens* screens() { return system_.find<platform::Screens>(); }
    // Holds one reading of the displays for a burst of queries; null where queries are live anyway.
    std::unique_ptr<platform::DisplayReadings::Reading> holdOneReading() {
        return platform::holdOneReading(system_.find<platform::DisplayReadings>());
    }
    const DisplayQueries& queries() const { return queries_; }
    const std::string& executablePath() const { return executablePath_; }

    // Host time, for intervals inside this run.
    platform::HostTime hostReading() const;
    // Wall clock, for times other processes wrote.
    platform::WallTime wallReading() const;
    // Lets the main run loop deliver notices and timers for `length`.
    void runFor(platform::Seconds length);
    // Tests drive time themselves.
    void setPump(std::function<void(platform::Seconds)> pump) { pump_ = std::move(pump); }
    const std::function<void(platform::Seconds)>& pump() const { return pump_; }

    // Starts the isolated sub-steps: this executable again, unless a test
    // hands in its own runner (not owned; it outlives the environment's use).
    SubToolRunner& subToolRunner() { return *subToolRunner_; }
    void setSubToolRunner(SubToolRunner& runner) { subToolRunner_ = &runner; }

    // The user-wide scaling lock and the healthy-layout record of this run.
    ScalingLock& scalingLock();
    HealthFile& healthFile();

    // Registers the reconfiguration callback (process set-up).
    void registerReconfigurationCallback();
    // What the callback does with one notice; public for tests.
    void noteReconfiguration(platform::DisplayChangeFlags flags);

    // Per-user temporary folder path of a file name.
    std::string userTempPath(const std::string& name) const;

    // Process-wide state of the run.
    bool reconfigurationPending = true;
    platform::HostTime lastReconfigurationAt{};
    bool connectionEventPending = false;
    std::optional<platform::HostTime> lastConnectionEventAt;  // none before the first add or remove

    // The refresh cap of the run (0: none) and the low-resolution flag of a
    // sub-tool run.
    double refreshCap = 0;
    bool lowResolution = false;

    // Scale decision outside a session (sessions add their own context).
    ScaleContext subToolScaleContext() const;
    const RenderingLimits& renderingLimits();

private:
    platform::System& system_;
    platform::DisplayServices& displays_;
    LiveDisplayQueries queries_;
    std::string executablePath_;
    std::function<void(platform::Seconds)> pump_;
    platform::ReconfigurationCallbackID callbackID_ = 0;
    std::optional<RenderingLimits> limits_;
    std::unique_ptr<SubToolRunner> processRunner_;
    SubToolRunner* subToolRunner_ = nullptr;
    std::unique_ptr<ScalingLock> lock_;
    std::unique_ptr<HealthFile> health_;
};

// The number of the last termination or interrupt signal (0: none).
extern volatile std::sig_atomic_t pendingSignal;
// Ignores SIGPIPE and records SIGTERM and SIGINT in pendingSignal.
void installProcessSignals();

// The processor brand text, "Unknown Mac" when it cannot be read.
std::string processorBrand();

}  // namespace brannock
