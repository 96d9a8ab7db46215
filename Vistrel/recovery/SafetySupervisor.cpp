/*
 * Starts the recovery guard as a separate process and keeps it informed through files in a private
 * folder. start() writes the session and a first lease, launches the guard and polls until the
 * guard answers with the session's nonce; from then on a heartbeat rewrites the lease with the
 * state of the registered renderers. Gamma and cursor records go into the same folder for the
 * guard to restore from. The first failure to write a lease, or the guard's end, stops the
 * heartbeat and is reported once. stop() leaves a shutdown lease and waits for the guard to exit.
 */
#include "Vistrel/recovery/SafetySupervisor.h"

#include <cstdio>
#include <unistd.h>

#include "Vistrel/capture/RenderHealth.h"
#include "platform/core/Json.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "platform/core/Bundle.h"
#include "platform/core/Clock.h"
#include "platform/core/Files.h"
#include "platform/core/LaunchedProcess.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/core/Uuid.h"

namespace vistrel {

namespace files = platform::files;

namespace {

constexpr platform::Seconds kReadyPollInterval{0.05};
// At one poll every 0.05 s this allows about 100 looks at the ready file.
constexpr platform::Seconds kReadyTimeout{5.0};
// Twelve beats fit into the 6.0 s of RecoveryGuard::kLeaseLimit, so a single late beat stays well
// within it.
constexpr platform::Seconds kHeartbeatInterval{0.5};
constexpr platform::Seconds kHeartbeatTolerance{0.05};
constexpr const char* kHeartbeatFailure =
    "Recovery monitoring could not be updated. Colour processing has been temporarily paused.";
constexpr const char* kGuardStopped =
    "The independent recovery process stopped. Colour processing has been temporarily paused.";

class LaunchedGuard final : public SafetySupervisor::GuardProcess {
public:
    LaunchedGuard(platform::System& system, std::shared_ptr<platform::LaunchedProcess> process)
        : system_(system), process_(std::move(process)) {}
    pid_t pid() const override { return process_->pid(); }
    bool isRunning() const override { return process_->isRunning(); }
    void terminate() override { process_->terminate(); }
    // Waits in turns of 0.02 s so the main loop goes on working meanwhile. That also lets the
    // guard's termination callback run during the wait, which is why stop() sets stopping_
    // beforehand. A guard still running at the deadline is killed, and the last call then waits
    // for its end.
    void waitForExit(platform::Seconds length) override {
        const platform::HostTime deadline = system_.clock().hostReading() + length;
        while (process_->isRunning() && system_.clock().hostReading() < deadline) system_.mainRunLoop().runFor(platform::Seconds(0.02));
        if (process_->isRunning()) process_->kill();
        (void)process_->waitUntilExit();
    }

private:
    platform::System& system_;
    std::shared_ptr<platform::LaunchedProcess> process_;
};

// The returned launcher keeps a reference to the system, which must outlive it.
SafetySupervisor::GuardLauncher launchedProcessLauncher(platform::System& system) {
    return [&system](const std::string& executable, const std::vector<std::string>& arguments,
                     std::function<void()> terminated)
               -> platform::Result<std::shared_ptr<SafetySupervisor::GuardProcess>> {
        platform::LaunchOptions options;
        options.executable = executable;
        options.arguments = arguments;
        options.pipeStandardInput = false;
        options.captureStandardOutput = false;
        auto process = platform::LaunchedProcess::create(system, options);
        // Set before launch() so that a guard which ends at once is still noticed.
        process->onTermination = [terminated](const platform::Termination&) { terminated(); };
        if (auto launched = process->launch(); !launched) return launched.error();
        return std::shared_ptr<SafetySupervisor::GuardProcess>(std::make_shared<LaunchedGuard>(system, process));
    };
}

// The object's address serves as its label in the lease details; it is printed, not followed.
std::string rendererText(const RenderHealth* health) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", static_cast<const void*>(health));
    return text;
}

}  // namespace

SafetySupervisor::SafetySupervisor(platform::System& system, Options options)
    : system_(system), options_(std::move(options)) {
    if (!options_.launcher) options_.launcher = launchedProcessLauncher(system_);
}

SafetySupervisor::~SafetySupervisor() {
    if (heartbeat_) heartbeat_->cancel();
    if (readyPoll_) readyPoll_->cancel();
}

std::string SafetySupervisor::guardExecutable(const std::string& bundlePath) {
    return bundlePath + "/Contents/Helpers/Vistrel Recovery.app/Contents/MacOS/VistrelGuard";
}

// Each step needs the one before it: the folder, then the session and first lease, then the guard
// that is given the folder and nonce. A failure on the way is logged and answered with
// onReady(false). A launch that succeeds is answered later, from checkReady. The supervisor must
// be owned by a shared_ptr, or the weak pointers taken here are empty and the callbacks do
// nothing.
void SafetySupervisor::start(std::function<void(const std::string&)> onFailure, std::function<void(bool)> onReady) {
    platform::assertMainThread(system_.mainRunLoop());
    onFailure_ = std::move(onFailure);
    stopping_ = false;
    failureReported_ = false;

    auto fail = [&](const std::string& description) {
        appLog("recovery process startup failed: " + description);
        if (onReady) onReady(false);
    };

    auto identity = SafetyIdentity::current(::getpid());
    if (!identity) return fail("The file couldn't be read.");

    std::string folder = system_.paths().temporary;
    // A refused temporary folder is not replaced by the working folder.
    if (folder.empty()) return fail("There is no private temporary folder.");
    // A temporary folder of /tmp gives /tmp/glowmere-safety- followed by a new UUID, so two
    // launches do not share a folder.
    if (folder.back() != '/') folder += '/';
    folder += std::string(kSafetyFolderPrefix) + platform::Uuid::generate().toString();
    if (auto made = files::createPrivateFolder(folder); !made) return fail(made.error().message);
    directory_ = folder;

    nonce_ = platform::Uuid::generate().toString();
    SafetySession session{*identity, *nonce_, options_.bundlePath};
    if (auto w = writeSafetyRecord(files::join(folder, kSessionFile), toJson(session)); !w)
        return fail(w.error().message);

    const platform::HostTime startTime = system_.clock().hostReading();
    // The first lease is unarmed but carries the current time, so the folder already holds a lease
    // when the guard starts.
    SafetyLease first{startTime, false, false, false, std::nullopt};
    if (auto w = writeSafetyRecord(files::join(folder, kLeaseFile), toJson(first)); !w)
        return fail(w.error().message);

    std::weak_ptr<SafetySupervisor> weak = weak_from_this();
    platform::RunLoop& loop = system_.mainRunLoop();
    // The termination callback only posts to the main loop, because guardTerminated leads to
    // reportFailure, which asserts the main thread. The weak pointer lets the supervisor go away
    // before the posted block runs.
    auto launched = options_.launcher(guardExecutable(options_.bundlePath), {folder, *nonce_}, [weak, &loop] {
        loop.post([weak] {
            if (auto self = weak.lock()) self->guardTerminated();
        });
    });
    if (!launched) return fail(launched.error().message);
    process_ = *launched;

    readyPoll_ = loop.scheduleRepeating(kReadyPollInterval, [weak, startTime, onReady] {
        auto self = weak.lock();
        if (!self) return;  // the timer dies with the supervisor
        self->checkReady(startTime, onReady);
    });
}

// Runs at every poll until the guard is ready, has ended or has run out of time. The callback is
// taken by value, so it stays valid after readyPoll_ is reset.
void SafetySupervisor::checkReady(platform::HostTime startTime, std::function<void(bool)> onReady) {
    if (!readyPoll_) return;
    auto value = directory_ ? readReadyNonce(*directory_) : std::nullopt;
    // The nonce was made for this start, so a ready file with another value does not count and
    // polling goes on.
    if (value && nonce_ && *value == *nonce_) {
        readyPoll_->cancel();
        readyPoll_.reset();
        ready_ = true;
        std::weak_ptr<SafetySupervisor> weak = weak_from_this();
        heartbeat_ = system_.mainRunLoop().scheduleRepeating(
            kHeartbeatInterval,
            [weak] {
                if (auto self = weak.lock()) self->writeLease();
            },
            kHeartbeatTolerance);
        // The first lease after readiness goes out now and not one interval later.
        writeLease();
        appLog("independent recovery ready pid=" + std::to_string(process_ ? process_->pid() : 0));
        if (onReady) onReady(true);
        return;
    }
    const bool expired = system_.clock().hostReading() - startTime > kReadyTimeout;
    // A guard that has already ended gives the answer at once, without waiting out the 5 s.
    if (expired || !process_ || !process_->isRunning()) {
        readyPoll_->cancel();
        readyPoll_.reset();
        if (process_ && process_->isRunning()) process_->terminate();
        if (onReady) onReady(false);
    }
}

// Gathers the stalled renderers and writes one lease with the current time. Called by the
// heartbeat and also directly whenever a renderer is registered or unregistered.
void SafetySupervisor::writeLease() {
    // After stop() this keeps a late call from replacing the shutdown lease with an ordinary one.
    if (!directory_ || stopping_ || failureReported_) return;
    // With nothing armed, one unarmed lease is enough. When the last renderer leaves, one more
    // lease is written and later beats return here until registerHealth arms again.
    if (!armed_ && leaseUnarmed_) return;
    const platform::HostTime now = system_.clock().hostReading();
    std::vector<std::string> details;
    for (const auto& [key, health] : healthByRenderer_) {
        auto description = health->stallDescription(now);
        if (!description) continue;
        // Both maps gain and lose their keys together, so this lookup finds an entry; the display
        // ID in it may still be none, which is written as unknown.
        auto display = rendererDisplayIDs_[key];
        details.push_back("display=" + (display ? std::to_string(*display) : std::string("unknown")) +
                          " renderer=" + rendererText(key) + " " + *description);
    }
    SafetyLease lease{now, armed_, !details.empty(), false, std::nullopt};
    if (!details.empty()) lease.pipelineDetails = details;
    auto written = writeSafetyRecord(files::join(*directory_, kLeaseFile), toJson(lease));
    if (written) {
        leaseUnarmed_ = !armed_;
    } else {
        reportFailure(kHeartbeatFailure, written.error());
    }
}

// The map shares ownership of the health object, so its address can't be reused as another
// renderer's key while it is registered. Registering the same object again only replaces its
// display ID.
void SafetySupervisor::registerHealth(const std::shared_ptr<RenderHealth>& health,
                                      std::optional<std::uint32_t> displayID) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!health) return;
    healthByRenderer_[health.get()] = health;
    rendererDisplayIDs_[health.get()] = displayID;
    armed_ = true;
    writeLease();
}

void SafetySupervisor::unregisterHealth(const std::shared_ptr<RenderHealth>& health) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!health) return;
    healthByRenderer_.erase(health.get());
    rendererDisplayIDs_.erase(health.get());
    // Monitoring stays armed while another renderer remains: of two, removing the first keeps it
    // armed and removing the second disarms it.
    armed_ = !healthByRenderer_.empty();
    writeLease();
}

// Rewrites the full list, since the file holds all displays together. Callers must have checked
// directory_, which is dereferenced here.
platform::Status SafetySupervisor::writeGammaFile() {
    platform::json::Json list = platform::json::Json::array();
    for (const auto& [key, entry] : gamma_) list.push_back(toJson(entry));
    return writeSafetyRecord(files::join(*directory_, kGammaFile), list);
}

bool SafetySupervisor::recordGamma(const SafetyGamma& entry) {
    platform::assertMainThread(system_.mainRunLoop());
    // Without a folder nothing can be recorded. The answer is then false for the application's own
    // bundle identifier and true for any other.
    if (!directory_) return !isOwnBundleIdentifier(options_.bundleIdentifier);
    gamma_[entry.key] = entry;
    if (writeGammaFile()) return true;
    gamma_.erase(entry.key);
    return false;
}

// Removing the last entry writes an empty array, which readSafetyGamma reads as nothing to
// restore.
void SafetySupervisor::forgetGamma(const std::string& key) {
    platform::assertMainThread(system_.mainRunLoop());
    gamma_.erase(key);
    if (directory_) (void)writeGammaFile();
}

// Unlike recordGamma, this needs a guard that has reported ready, so it also refuses once a
// failure has been reported. No lease given writes a default one over the earlier record.
bool SafetySupervisor::recordCursor(const std::optional<RetroCursorLease>& lease) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!ready_ || !directory_ || stopping_) return false;
    RetroCursorLease value = lease.value_or(RetroCursorLease{});
    return writeSafetyRecord(files::join(*directory_, kCursorFile), toJson(value)).ok();
}

void SafetySupervisor::reportFailure(const std::string& message, const std::optional<platform::Error>& error) {
    platform::assertMainThread(system_.mainRunLoop());
    if (stopping_ || failureReported_) return;
    // Set before the callback runs, so a second failure returns above and writeLease stops
    // writing.
    failureReported_ = true;
    ready_ = false;
    if (heartbeat_) heartbeat_->cancel();
    heartbeat_.reset();
    appLog("recovery monitoring failed: " + message + "; error=" + (error ? error->message : std::string("nil")) +
           "; directory=" + directory_.value_or("none"));
    if (onFailure_) onFailure_(message);
}

// An exit during stop() is expected and is not reported.
void SafetySupervisor::guardTerminated() {
    if (stopping_) return;
    reportFailure(kGuardStopped, std::nullopt);
}

// stopping_ comes first because the wait at the end runs the main loop, where a heartbeat or the
// guard's exit could otherwise be handled as usual.
void SafetySupervisor::stop() {
    platform::assertMainThread(system_.mainRunLoop());
    stopping_ = true;
    if (heartbeat_) heartbeat_->cancel();
    heartbeat_.reset();
    armed_ = false;
    healthByRenderer_.clear();
    rendererDisplayIDs_.clear();
    if (!directory_) return;
    // Written here directly, since writeLease returns early once stopping_ is set. It must precede
    // the wait, as it is what tells the guard of the shutdown.
    SafetyLease last{system_.clock().hostReading(), false, false, true, std::nullopt};
    (void)writeSafetyRecord(files::join(*directory_, kLeaseFile), toJson(last));
    if (process_ && process_->isRunning()) process_->waitForExit(kGuardExitWait);
}

}  // namespace vistrel
