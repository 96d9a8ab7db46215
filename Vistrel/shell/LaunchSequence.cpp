// The start of a launch: the wait for a preceding instance and the launch gate.
#include "Vistrel/shell/LaunchSequence.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/LaunchGate.h"
#include "Vistrel/shell/ShellServices.h"
#include "platform/core/Clock.h"
#include "platform/core/Notifications.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/workspace/Workspace.h"

namespace vistrel {

namespace {

// At this spacing the 60-second log limit below is reached after about 600 polls.
constexpr platform::Seconds kPrecedingWaitInterval{0.1};
constexpr platform::Seconds kPrecedingWaitLogAfter{60.0};

// A signed 32-bit decimal number and nothing else.
std::optional<std::int32_t> parsePid(const std::string& text) {
    std::int32_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it can't use and reports no error, so the end
    // pointer must be checked too: "412" gives 412, "412x" stops at the x and is refused. A number
    // beyond 32 bits is refused through ec.
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

using platform::RunningApplication;

// Returns a copy, so the result stays usable after the list it came from is gone.
std::optional<RunningApplication> findApplication(const std::vector<RunningApplication>& apps, std::int64_t pid) {
    for (const auto& a : apps)
        if (a.processIdentifier == pid) return a;
    return std::nullopt;
}

}  // namespace

// self_ holds a small shared cell with this object's address, not the object itself. Callbacks
// keep a weak pointer to the cell and so can tell whether the sequence still exists.
LaunchSequence::LaunchSequence(platform::System& system, const ShellServices& services, std::function<void()> startNormally)
    : system_(system), services_(services), startNormally_(std::move(startNormally)),
      self_(std::make_shared<LaunchSequence*>(this)) {}

LaunchSequence::~LaunchSequence() {
    // From here on, timer ticks and posted tasks fail to lock their weak pointer and return
    // without touching this object.
    self_.reset();
    if (precedingWait_) precedingWait_->cancel();
}

void LaunchSequence::run() {
    platform::assertMainThread(system_.mainRunLoop());
    platform::ui::Application::shared().setActivationPolicy(platform::ui::ActivationPolicy::regular);
    waitForPrecedingInstance();
}

void LaunchSequence::waitForPrecedingInstance() {
    const auto& args = services_.arguments;
    std::optional<std::int32_t> pid;
    // Only the first "--restarting-from" counts. The arguments "--restarting-from" "412" give pid
    // 412; with the flag in last place pid stays empty and no wait takes place.
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i] == "--restarting-from") {
            if (i + 1 < args.size()) pid = parsePid(args[i + 1]);
            break;
        }
    std::optional<RunningApplication> preceding;
    if (pid && services_.runningApplications) preceding = findApplication(services_.runningApplications(), *pid);
    // The system reuses process ids, so a process with the right number may be another program by
    // now. Only a live process with one of our own bundle identifiers is worth waiting for.
    if (!preceding || !isOwnBundleIdentifier(preceding->bundleIdentifier) || preceding->isTerminated) {
        if (runLaunchGate()) return;
        return;
    }
    precedingWaitBegan_ = system_.clock().wallReading();
    precedingWaitLogged_ = false;
    std::weak_ptr<LaunchSequence*> weak = self_;
    const pid_t waited = *pid;
    precedingWait_ = system_.mainRunLoop().scheduleRepeating(platform::Seconds(kPrecedingWaitInterval), [weak, waited] {
        auto self = weak.lock();
        if (!self) return;
        LaunchSequence& d = **self;
        auto apps = d.services_.runningApplications ? d.services_.runningApplications() : std::vector<RunningApplication>{};
        auto app = findApplication(apps, waited);
        // A process that has left the list counts as ended, as does one still listed but marked
        // terminated.
        if (!app || app->isTerminated) {
            if (d.precedingWait_) d.precedingWait_->cancel();
            d.precedingWait_.reset();
            // The timer is gone by now, so the sequence starts afresh: the same argument is read
            // again, and the gate is reached once the lookup finds no live predecessor.
            d.run();
            return;
        }
        // One log line per wait at the most; the wait itself has no time limit.
        if (!d.precedingWaitLogged_ && d.system_.clock().wallReading() - d.precedingWaitBegan_ > kPrecedingWaitLogAfter) {
            d.precedingWaitLogged_ = true;
            appLog("replacement waiting for preceding app to complete safe shutdown");
        }
    });
}

bool LaunchSequence::runLaunchGate() {
    std::vector<RunningApplication> apps =
        services_.runningApplications ? services_.runningApplications() : std::vector<RunningApplication>{};
    VistrelLaunchGate::Candidate current;
    current.pid = services_.processIdentifier;
    current.identity = services_.bundleIdentifier;
    // When this process isn't in the list, the launch date is that of a default
    // RunningApplication.
    current.launchedAt = findApplication(apps, services_.processIdentifier).value_or(RunningApplication{}).launchDate;
    std::vector<VistrelLaunchGate::Candidate> candidates;
    for (const auto& a : apps)
        candidates.push_back({static_cast<std::int32_t>(a.processIdentifier), a.bundleIdentifier, a.launchDate, a.isTerminated});
    const auto decision = VistrelLaunchGate::decision(candidates, current);
    std::weak_ptr<LaunchSequence*> weak = self_;
    // Posting lets the current call return before run() starts over with a newly read application
    // list, instead of recursing on the stale one.
    auto askAgain = [this, weak] {
        system_.mainRunLoop().post([weak] {
            if (auto self = weak.lock()) (*self)->run();
        });
    };
    using Kind = VistrelLaunchGate::Decision::Kind;
    if (decision.kind == Kind::sameBuildRunning) {
        auto other = findApplication(apps, decision.pid);
        // The decision may name a process that this list shows as ended or lacks; there is nothing
        // to hand over to, so the sequence looks again.
        if (!other || other->isTerminated) return askAgain(), true;
        // The hand-over runs in this order: bring the other copy forward, tell it by a distributed
        // notification carrying its pid as text to reopen its controls, and only then terminate
        // this one.
        appLog("same-build launch redirected to existing process pid=" + std::to_string(decision.pid));
        if (auto* workspace = system_.find<platform::Workspace>()) (void)workspace->activateApplication(decision.pid);
        (void)system_.distributedNotificationCenter().post(
            platform::Notification{reopenControlsNotification, std::to_string(decision.pid), {}});
        platform::ui::Application::shared().terminate();
        return true;
    }
    if (decision.kind == Kind::otherBuildRunning) {
        // The other build is never brought forward here. The modal alert must be dismissed before
        // this instance terminates.
        auto other = findApplication(apps, decision.pid);
        if (!other || other->isTerminated) return askAgain(), true;
        platform::ui::Alert alert;
        alert.messageText = "Another Vistrel build is running";
        alert.informativeText = "Quit " + other->localizedName.value_or("the other Vistrel build") + " before opening " +
                                "Vistrel " + "v0." + buildNumberText() + ". Your settings and presets are shared.";
        alert.buttons = {"OK"};
        (void)alert.runModal();
        platform::ui::Application::shared().terminate();
        return true;
    }
    // Set before the callback, so code running inside startNormally_ already sees
    // startedNormally() as true.
    startedNormally_ = true;
    if (startNormally_) startNormally_();
    return true;
}

}  // namespace vistrel
