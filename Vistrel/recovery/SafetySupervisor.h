#pragma once
// The main program's side of the recovery monitor: starts the recovery guard,
// waits for its ready file, keeps the heartbeat lease current with the render
// health of every registered renderer, and records the gamma tables and the
// pointer lease the guard must undo. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/capture/CaptureHealthRegistry.h"
#include "Vistrel/recovery/SafetyRecords.h"
#include "platform/core/Duration.h"
#include "platform/core/Result.h"

namespace platform {
class System;
class Timer;
}  // namespace platform

namespace vistrel {

class RenderHealth;

class SafetySupervisor : public CaptureHealthRegistry, public std::enable_shared_from_this<SafetySupervisor> {
public:
    // The running guard as the supervisor sees it.
    class GuardProcess {
    public:
        virtual ~GuardProcess() = default;
        virtual pid_t pid() const = 0;
        virtual bool isRunning() const = 0;
        virtual void terminate() = 0;
        // Waits up to `length` for the guard to end (the run loop turning
        // meanwhile), then ends it. Main thread.
        virtual void waitForExit(platform::Seconds /*length*/) {}
    };
    // Starts the guard with [folder, nonce]; `terminated` runs (any thread)
    // when it ends. Production launches the bundle's VistrelGuard.
    using GuardLauncher = std::function<platform::Result<std::shared_ptr<GuardProcess>>(
        const std::string& executable, const std::vector<std::string>& arguments, std::function<void()> terminated)>;

    struct Options {
        std::string bundlePath;                 // the application bundle (appPath)
        std::optional<std::string> bundleIdentifier;
        GuardLauncher launcher;                 // empty: a launched process
    };

    SafetySupervisor(platform::System& system, Options options);
    ~SafetySupervisor() override;

    // "Contents/Helpers/Vistrel Recovery.app/Contents/MacOS/VistrelGuard" in the bundle.
    static std::string guardExecutable(const std::string& bundlePath);

    void start(std::function<void(const std::string&)> onFailure, std::function<void(bool)> onReady);
    void registerHealth(const std::shared_ptr<RenderHealth>& health, std::optional<std::uint32_t> displayID) override;
    void unregisterHealth(const std::shared_ptr<RenderHealth>& health) override;
    bool recordGamma(const SafetyGamma& entry);
    void forgetGamma(const std::string& key);
    bool recordCursor(const std::optional<RetroCursorLease>& lease);
    void reportFailure(const std::string& message, const std::optional<platform::Error>& error);
    // Writes the final lease, marked as shutdown, so the guard ends without
    // recovering; then waits for it to end (at most kGuardExitWait seconds),
    // since the guard's process must not outlive the run loop it reports to.
    void stop();
    static constexpr platform::Seconds kGuardExitWait{3.0};

    bool ready() const override { return ready_; }
    bool armed() const { return armed_; }
    const std::optional<std::string>& directory() const { return directory_; }
    const std::optional<std::string>& nonce() const { return nonce_; }

private:
    void writeLease();
    void checkReady(platform::HostTime startTime, std::function<void(bool)> onReady);
    void guardTerminated();
    platform::Status writeGammaFile();

    platform::System& system_;
    Options options_;
    bool ready_ = false;
    std::optional<std::string> directory_;
    std::shared_ptr<GuardProcess> process_;
    std::shared_ptr<platform::Timer> heartbeat_;
    std::shared_ptr<platform::Timer> readyPoll_;
    bool armed_ = false;
    std::map<const RenderHealth*, std::shared_ptr<RenderHealth>> healthByRenderer_;
    std::map<const RenderHealth*, std::optional<std::uint32_t>> rendererDisplayIDs_;
    std::map<std::string, SafetyGamma> gamma_;
    std::function<void(const std::string&)> onFailure_;
    bool stopping_ = false;
    bool failureReported_ = false;
    bool leaseUnarmed_ = false;
    std::optional<std::string> nonce_;
};

}  // namespace vistrel
