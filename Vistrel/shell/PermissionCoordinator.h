#pragma once
// The start-up permission flow: polls Accessibility and Screen Recording,
// asks for each missing one at most once per process (Accessibility first),
// then runs a one-shot capture consent probe, and calls its owner's ready
// callback exactly once. Its `completed` flag is the one sign that the
// permissions are ready. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>

#include "platform/core/Duration.h"
#include "platform/core/JsonFwd.h"
#include "platform/core/Notifications.h"

namespace platform {
class System;
class Timer;
}  // namespace platform

namespace vistrel {

enum class PermissionStep { accessibility, screenRecording };

class PermissionCoordinator {
public:
    static constexpr platform::Seconds kPollInterval{0.8};

    // The defaults read the System's Permissions (never prompting), prompt
    // through it, and run the capture consent probe (runCaptureConsentProbe)
    // as a task posted to the main run loop.
    PermissionCoordinator(platform::System& system, pid_t pid, std::string bundlePath);
    ~PermissionCoordinator();
    PermissionCoordinator(const PermissionCoordinator&) = delete;
    PermissionCoordinator& operator=(const PermissionCoordinator&) = delete;

    // (accessibility granted, screen recording granted)
    std::function<std::pair<bool, bool>()> permissions;
    std::function<void(PermissionStep)> requestPermission;
    std::function<void(std::function<void(bool)>)> prepareCapture;
    bool captureRequested = false;
    bool captureReady = false;
    bool captureFailed = false;
    std::int64_t captureGeneration = 0;
    std::string lastDiagnostic;
    std::set<std::string> requested;
    std::shared_ptr<platform::Timer> timer;
    platform::ObserverToken activationObserver;
    bool completed = false;
    std::function<void()> onReady;

    void start(std::function<void()> ready);
    void advance();
    platform::json::Json diagnosticSnapshot() const;
    void logDiagnosticIfChanged();

    // The name of a step as the flow records it.
    static const char* displayName(PermissionStep step);

private:
    platform::System& system_;
    pid_t pid_;
    std::string bundlePath_;
    std::shared_ptr<PermissionCoordinator*> self_;
};

}  // namespace vistrel
