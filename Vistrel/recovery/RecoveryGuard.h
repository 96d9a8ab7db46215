#pragma once
// The application delegate of the recovery build: verifies the main program
// that started it, registers the emergency shortcut, reports ready, checks
// the heartbeat lease every 0.5 s (and at once when the main program's
// process ends), and undoes the main program's colour, pointer and
// refresh-rate changes when it fails. The shortcut is released as soon as a
// recovery begins, so the next launch's guard can take it while the alert
// waits for an answer. Single-threaded: every method runs on the main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/foundation/ProcessEntry.h"
#include "Vistrel/recovery/AlertNearPointer.h"
#include "Vistrel/recovery/SafetyRecords.h"
#include "platform/core/Duration.h"
#include "platform/core/ProcessIdentity.h"
#include "platform/core/Result.h"
#include "platform/hotkeys/HotKeys.h"

namespace platform {
class System;
class Timer;
}  // namespace platform

namespace vistrel {

class RecoveryGuard final : public ApplicationDelegate {
public:
    // What the process around the guard does; production fills every hook.
    struct Hooks {
        std::function<void(int code)> exitProcess;        // ends the process with the code
        std::function<pid_t()> parentProcess;             // the guard's parent pid
        std::function<int(const AlertContent&)> runAlert; // the modal response
        // Opens the application bundle with arguments; `completed` runs once,
        // on any thread, when the opening finished, with its outcome.
        std::function<void(const std::string& appPath, const std::vector<std::string>& arguments,
                           std::function<void(platform::Status)> completed)>
            openApplication;
    };

    static constexpr std::uint32_t kEscapeKeyCode = 53;
    static constexpr std::uint32_t kShortcutModifiers =
        platform::kHotKeyCommand | platform::kHotKeyOption | platform::kHotKeyControl;  // 6400
    static constexpr platform::Seconds kCheckInterval{0.5};
    static constexpr platform::Seconds kLeaseLimit{6.0};
    static constexpr platform::Seconds kNoLeaseLimit{8.0};
    static constexpr platform::Seconds kTerminationGrace{1.5};
    static constexpr platform::Seconds kEndWaitInterval{0.1};

    // `arguments` are the command line without the program path.
    RecoveryGuard(platform::System& system, std::vector<std::string> arguments, Hooks hooks);
    ~RecoveryGuard() override;

    // Production hooks: exit(), getppid(), the alert near the pointer and a
    // detached launch of the bundle's executable.
    static Hooks productionHooks(platform::System& system);

    void applicationDidFinishLaunching() override { start(); }
    void start();
    void check();
    void recover(const std::string& reason, const std::string& details);
    void cleanup();

    bool recovering() const { return recovering_; }

private:
    void putBackSystemPointer();
    void watchedProcessExited();
    void endWaitTick();
    void restoreGamma();
    void restoreRefreshRates(int attempt, std::function<void()> then);
    void finishRefreshRestore(int attempt, std::function<void()> then);
    void showRecoveryAlert(const std::string& reason);
    void removeShortcut();
    bool watchedProcessMatches() const;
    void signalWatched(int signo);
    void fail(int code);

    platform::System& system_;
    std::vector<std::string> arguments_;
    Hooks hooks_;
    std::optional<SafetySession> session_;
    std::optional<std::string> directory_;
    std::shared_ptr<platform::Timer> timer_;
    std::shared_ptr<platform::Timer> exitWatch_;  // the watched process's end, seen at once
    std::optional<platform::HotKeys::HotKeyRef> hotKey_;
    std::optional<platform::HotKeys::HandlerRef> handler_;
    bool recovering_ = false;
    platform::HostTime started_{};
    platform::HostTime deadline_{};
    std::string reason_;  // of the recovery under way
    std::optional<platform::ProcessHandle> watched_;
    bool failed_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vistrel
