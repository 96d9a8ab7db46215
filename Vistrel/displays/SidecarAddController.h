#pragma once
// Finds iPads attached by USB that can be a Sidecar display and connects one,
// always through the device tool Pallwick, one request of each kind at a time:
// discovery while the wallpaper section is visible (USB, screen, activation
// and wake triggers, debounced by 0.4 s), the start-up preflight once per
// launch, and the user's connect. Main thread only; replies arrive on the main
// run loop, and every run has a time limit after which Pallwick gets SIGTERM
// and, after a grace, SIGKILL, so a request always ends.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Duration.h"
#include "platform/core/Notifications.h"

namespace platform {
class Defaults;
class LaunchedProcess;
class System;
class Timer;
}

namespace vistrel {

inline constexpr const char* kSidecarAddChangedNotification = "VistrelSidecarAddChanged";
inline constexpr const char* kStartupSidecarDeviceIDKey = "startupSidecarDeviceID";

class SidecarAddController : public std::enable_shared_from_this<SidecarAddController> {
public:
    struct Candidate {
        std::string id;  // Pallwick's device identifier, UUID text
        std::string name;
        std::string model;
        std::string kind;
        bool operator==(const Candidate&) const = default;
    };
    // Pallwick's whole standard output as one JSON object; every member optional.
    struct Reply {
        std::optional<bool> supported;
        std::optional<std::vector<Candidate>> devices;
        std::optional<bool> accepted;
        std::optional<std::string> error;
        std::optional<std::string> deviceID;
        std::optional<std::string> outcome;
        std::optional<bool> separated;
        // None unless `output` is one JSON object whose members have their types.
        static std::optional<Reply> decode(std::string_view output);
    };
    using ReplyCompletion = std::function<void(std::optional<Reply>)>;

    // Over `system` and the app defaults; Pallwick from the bundle only in
    // the program's own installed identities.
    static std::shared_ptr<SidecarAddController> create(platform::System& system, platform::Defaults& preferences);
    ~SidecarAddController();

    // ---- State read and written by the wallpaper section, the restoration and termination ----
    std::vector<Candidate> candidates;
    bool busy = false;
    bool startupPending = false;
    bool startupConnected = false;
    bool startupStarted = false;
    std::function<bool()> mayConnect = [] { return true; };
    bool visible = false;
    bool closing = false;
    int revision = 0;
    bool pending = false;
    // Run once, then emptied, when a start-up preflight or a connect ends.
    std::vector<std::function<void()>> finishObservers;
    std::shared_ptr<platform::LaunchedProcess> discovery;
    std::shared_ptr<platform::LaunchedProcess> connecting;
    // Where the Pallwick executable is; none in development builds.
    std::function<std::optional<std::string>()> helperURL;

    // Time limits (listing, start-up, connect) and the grace between SIGTERM
    // and SIGKILL.
    platform::Seconds listTimeout{8};
    platform::Seconds startupTimeout{30};
    platform::Seconds connectTimeout{30};
    platform::Seconds killGrace{2};

    void startWatching();
    void scheduleDiscovery();
    // Drops a discovery scheduled but not yet run (the section was hidden).
    void cancelScheduledDiscovery();
    // Runs Pallwick with `arguments`; the running process, or none when the
    // executable is missing, not executable or cannot be launched (the
    // completion then never runs). The completion gets the decoded reply, or
    // none, once, on the main run loop.
    std::shared_ptr<platform::LaunchedProcess> runHelper(std::vector<std::string> arguments, platform::Seconds timeout,
                                                         ReplyCompletion completion);
    void beginStartupPreflight();
    void finishStartupPreflight(const std::optional<Reply>& reply);
    void rememberStartupDevice(const Reply& reply);
    // The user's connect of candidate `id`; `report` gets none on success,
    // else the text to show (not called when the request does not start).
    void connect(const std::string& id, std::function<void(std::optional<std::string>)> report);
    // Termination: nothing new starts and nothing is remembered.
    void beginClosing();
    // Whether a connect may start now (not busy, `mayConnect` holds): what
    // the section's button shows as enabled.
    bool ready() const;
    // Posts "VistrelSidecarAddChanged" when `ready()` differs from what the
    // last post showed, so the button never looks ready while a pick would
    // be dropped (the delegate calls it each monitor tick; `mayConnect`
    // changes with no notice of its own).
    void refreshReadiness();

private:
    SidecarAddController(platform::System& system, platform::Defaults& preferences);
    void discover();
    void post();
    void runFinishObservers();

    platform::System& system_;
    platform::Defaults& preferences_;
    std::shared_ptr<platform::Timer> debounce_;
    std::vector<platform::ObserverToken> observers_;
    std::vector<std::uint32_t> usbIterators_;
    bool watching_ = false;
    bool shownReady_ = true;  // ready() at the last post
};

}  // namespace vistrel
