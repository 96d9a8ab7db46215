/*
 * Keeps a list of iPads that can be added through Sidecar by running a small command-line helper
 * and decoding its JSON reply. USB, wake, activation and screen events lead to
 * scheduleDiscovery(), which waits briefly and then runs discover(). A start-up attempt and the
 * user's connect() use the same runHelper(), and busy keeps them and new listings apart. revision
 * marks older listings as stale, and pending remembers that another one is due. All of it runs on
 * the main run loop, and callbacks hold weak references, so a late reply doesn't keep the
 * controller alive.
 */
#include "Vistrel/displays/SidecarAddController.h"

#include <unistd.h>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "platform/core/Bundle.h"
#include "platform/core/Defaults.h"
#include "platform/core/Json.h"
#include "platform/core/LaunchedProcess.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/core/Uuid.h"
#include "platform/display/Screens.h"
#include "platform/ui/Application.h"
#include "platform/usb/UsbDevices.h"
#include "Vistrel/scaling/DisplayScalingController.h"

namespace vistrel {

using platform::json::Json;

namespace {

// The quiet time after the last event before a listing starts. The second look below repeats the
// listing some seconds after a USB change.
constexpr platform::Seconds kDebounce{0.4};
constexpr platform::Seconds kSecondLook{4.0};
// Pallwick prints one small object; more than this is not a reply.
constexpr std::size_t kMaxReplyBytes = 1 << 20;

// Reads `key` into `out` when present and not null; false when it has another type.
template <typename T>
bool member(const Json& object, const char* key, std::optional<T>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    // Types are matched strictly: the number 1 or the string "true" is refused where a boolean is
    // expected.
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
    } else {
        if (!it->is_string()) return false;
    }
    out = it->get<T>();
    return true;
}

// Gives the parser's own spelling of the identifier, or nothing when it is absent or malformed, so
// only well-formed text reaches the preferences.
std::optional<std::string> canonicalUUID(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto uuid = platform::Uuid::parse(*text);
    if (!uuid) return std::nullopt;
    return uuid->toString();
}

}  // namespace

// A field may be missing or null, but one of the wrong type rejects the whole reply. An empty
// object is valid and gives a Reply with no field set. Keys not named here are ignored.
std::optional<SidecarAddController::Reply> SidecarAddController::Reply::decode(std::string_view output) {
    auto parsed = platform::json::parse(output);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Reply reply;
    if (!member(*parsed, "supported", reply.supported) || !member(*parsed, "accepted", reply.accepted) ||
        !member(*parsed, "error", reply.error) || !member(*parsed, "deviceID", reply.deviceID) ||
        !member(*parsed, "outcome", reply.outcome) || !member(*parsed, "separated", reply.separated))
        return std::nullopt;
    // A missing or null list leaves devices unset, while an empty array gives an empty list, so
    // the two can be told apart.
    auto devices = parsed->find("devices");
    if (devices != parsed->end() && !devices->is_null()) {
        if (!devices->is_array()) return std::nullopt;
        std::vector<Candidate> list;
        for (const Json& d : *devices) {
            if (!d.is_object()) return std::nullopt;
            Candidate c;
            // All four fields are required and must be strings. One bad entry rejects the entire
            // reply instead of being skipped.
            for (auto [key, field] : {std::pair{"id", &c.id}, {"name", &c.name}, {"model", &c.model}, {"kind", &c.kind}}) {
                auto it = d.find(key);
                if (it == d.end() || !it->is_string()) return std::nullopt;
                *field = it->get<std::string>();
            }
            list.push_back(std::move(c));
        }
        reply.devices = std::move(list);
    }
    return reply;
}

std::shared_ptr<SidecarAddController> SidecarAddController::create(platform::System& system,
                                                                   platform::Defaults& preferences) {
    platform::assertMainThread(system.mainRunLoop());
    // The object must be owned by a shared_ptr: the callbacks use weak_from_this(), which gives an
    // empty pointer otherwise, and they would then do nothing.
    return std::shared_ptr<SidecarAddController>(new SidecarAddController(system, preferences));
}

SidecarAddController::SidecarAddController(platform::System& system, platform::Defaults& preferences)
    : system_(system), preferences_(preferences) {
    helperURL = []() -> std::optional<std::string> {
        const platform::Bundle& bundle = platform::Bundle::main();
        // Outside the app's own bundle there is no helper path, so startWatching() returns at once
        // and runHelper() gives null.
        if (!isOwnBundleIdentifier(bundle.identifier())) return std::nullopt;
        return bundle.helperPath("Pallwick");
    };
}

SidecarAddController::~SidecarAddController() {
    if (debounce_) debounce_->cancel();
    observers_.clear();
    // The USB iterators are plain numbers that don't release themselves, so each one collected by
    // startWatching() is given back here.
    if (auto* usb = system_.find<platform::UsbDeviceNotifications>())
        for (std::uint32_t iterator : usbIterators_) usb->release(iterator);
}

void SidecarAddController::post() {
    // Recorded before posting, so refreshReadiness() compares against the state that listeners
    // were last told about.
    shownReady_ = ready();
    system_.notificationCenter().post(kSidecarAddChangedNotification, std::string("SidecarAddController"));
}

bool SidecarAddController::ready() const {
    platform::assertMainThread(system_.mainRunLoop());
    // Without a mayConnect hook only busy counts.
    return !busy && (!mayConnect || mayConnect());
}

void SidecarAddController::refreshReadiness() {
    platform::assertMainThread(system_.mainRunLoop());
    // mayConnect can change its answer without this class noticing. Calling this after such a
    // change posts only if the result differs.
    if (ready() != shownReady_) post();
}

void SidecarAddController::runFinishObservers() {
    // The list is moved out first, so an observer may register a new one while running. That one
    // waits for the next finish, and each observer runs once.
    auto observers = std::move(finishObservers);
    finishObservers.clear();
    for (auto& observer : observers)
        if (observer) observer();
}

// Starts the helper and calls completion with the decoded reply, or with nothing if the output was
// unusable. A null return means that no process was started, and callers deal with that
// themselves.
std::shared_ptr<platform::LaunchedProcess> SidecarAddController::runHelper(std::vector<std::string> arguments,
                                                                           platform::Seconds timeout, ReplyCompletion completion) {
    platform::assertMainThread(system_.mainRunLoop());
    auto url = helperURL ? helperURL() : std::nullopt;
    if (!url || ::access(url->c_str(), X_OK) != 0) return nullptr;
    platform::LaunchOptions options;
    options.executable = *url;
    options.arguments = std::move(arguments);
    options.pipeStandardInput = false;
    options.timeLimit = timeout;
    options.killGrace = killGrace;
    options.terminateFirst = true;
    options.outputEndsAtExit = true;
    auto process = platform::LaunchedProcess::create(system_, options);
    // Shared by both callbacks, as they run after this function has returned.
    auto output = std::make_shared<std::string>();
    auto overflow = std::make_shared<bool>(false);
    process->onLine = [output, overflow](const std::string& line) {
        // The 1 is for the newline put back after each line. Once a line goes over the limit the
        // flag stays set, so the reply is dropped at exit even if later lines fit.
        if (output->size() + line.size() + 1 > kMaxReplyBytes) {
            *overflow = true;
            return;
        }
        output->append(line).push_back('\n');
    };
    process->onTermination = [output, overflow, completion = std::move(completion)](const platform::Termination& t) {
        std::optional<Reply> reply;
        // Output that was cut off or garbled is not decoded, since a partial reply could be
        // mistaken for a complete one.
        if (!*overflow && !t.garbledOutput) reply = Reply::decode(*output);
        if (completion) completion(reply);
    };
    if (auto started = process->launch(); !started) {
        appLog("Sidecar device tool could not start: " + started.error().message);
        return nullptr;
    }
    return process;
}

// ---- Discovery ---------------------------------------------------------------------------------

void SidecarAddController::startWatching() {
    platform::assertMainThread(system_.mainRunLoop());
    // Registers once. Without a helper watching_ stays false, so a later call can still succeed.
    if (watching_ || !helperURL || !helperURL()) return;
    watching_ = true;
    std::weak_ptr<SidecarAddController> weak = weak_from_this();
    auto trigger = [weak](const platform::Notification&) {
        if (auto self = weak.lock()) self->scheduleDiscovery();
    };
    auto& centre = system_.notificationCenter();
    observers_.push_back(centre.addObserver(platform::ui::kApplicationDidBecomeActiveNotification, trigger));
    observers_.push_back(centre.addObserver(platform::kScreenParametersChangedNotification, trigger));
    observers_.push_back(centre.addObserver(kWorkspaceDidWakeNotification, trigger));

    auto* usb = system_.find<platform::UsbDeviceNotifications>();
    if (!usb) return;
    // Runs on both arrival and removal. It lists soon after the event and again four seconds
    // later, the second time only if the list is visible by then.
    auto onDevice = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->scheduleDiscovery();
        self->system_.mainRunLoop().scheduleOnce(kSecondLook, [weak] {
            auto again = weak.lock();
            if (again && again->visible) again->scheduleDiscovery();
        });
    };
    for (auto kind : {platform::UsbDeviceNotifications::Kind::firstMatch, platform::UsbDeviceNotifications::Kind::terminate}) {
        auto iterator = usb->addMatchingNotification("IOUSBHostDevice", kind, onDevice);
        if (iterator) usbIterators_.push_back(*iterator);
    }
}

// Drops the current list at once, because it may name a device that has gone. While hidden, busy
// or closing it only leaves pending set and starts no timer.
void SidecarAddController::scheduleDiscovery() {
    platform::assertMainThread(system_.mainRunLoop());
    ++revision;
    pending = true;
    candidates.clear();
    post();
    if (!visible || busy || closing) return;
    // Each event restarts the wait, so a burst gives one listing: events at 0, 0.2 and 0.3 seconds
    // lead to a single run at 0.7.
    if (debounce_) debounce_->cancel();
    std::weak_ptr<SidecarAddController> weak = weak_from_this();
    debounce_ = system_.mainRunLoop().scheduleOnce(kDebounce, [weak] {
        if (auto self = weak.lock()) self->discover();
    });
}

void SidecarAddController::discover() {
    // Only one listing runs at a time. If the timer fires during one, pending stays set and the
    // completion below starts the next. If pending was already used up, the call does nothing.
    if (!visible || busy || closing || discovery || !pending) return;
    pending = false;
    const int request = revision;
    std::weak_ptr<SidecarAddController> weak = weak_from_this();
    discovery = runHelper({"--list"}, listTimeout, [weak, request](std::optional<Reply> reply) {
        auto self = weak.lock();
        if (!self) return;
        self->discovery.reset();
        // A listing started at revision 5 is ignored if an event has since made it 6. pending is
        // then set as well, so the last line of this callback lists again.
        if (self->revision == request && !self->busy) {
            self->candidates.clear();
            if (reply && reply->devices) {
                // Entries without a valid identifier or a name are left out. A failed reply leaves
                // the list empty, and listeners are told either way.
                for (const Candidate& c : *reply->devices)
                    if (platform::Uuid::parse(c.id) && !c.name.empty()) self->candidates.push_back(c);
            }
            self->post();
        }
        if (self->pending) self->discover();
    });
}

// ---- Start-up preflight --------------------------------------------------------------------------

void SidecarAddController::beginStartupPreflight() {
    platform::assertMainThread(system_.mainRunLoop());
    // Runs at most once, as startupStarted is not reset here. It gives way to a connect already
    // under way.
    if (closing || startupStarted || busy) return;
    startupStarted = true;
    busy = true;
    startupPending = true;
    // Makes the reply of any listing still running stale, so it can't refill the list during the
    // attempt.
    ++revision;
    candidates.clear();
    post();
    std::vector<std::string> arguments{"--startup"};
    auto stored = preferences_.string(kStartupSidecarDeviceIDKey);
    // A stored identifier is passed on only if it parses. Otherwise the helper gets --startup
    // alone.
    const bool remembered = stored && platform::Uuid::parse(*stored);
    if (remembered) arguments.push_back(*stored);
    appLog(std::string("startup Sidecar preflight began before resolution restoration; remembered=") +
           (remembered ? "true" : "false"));
    std::weak_ptr<SidecarAddController> weak = weak_from_this();
    connecting = runHelper(arguments, startupTimeout, [weak](std::optional<Reply> reply) {
        if (auto self = weak.lock()) self->finishStartupPreflight(reply);
    });
    // With no process there is no callback, so the finish is called directly; otherwise busy would
    // stay set and the finish observers would not run.
    if (!connecting) finishStartupPreflight(std::nullopt);
}

void SidecarAddController::finishStartupPreflight(const std::optional<Reply>& reply) {
    platform::assertMainThread(system_.mainRunLoop());
    // Makes a second call harmless, so the observers run once for the attempt.
    if (!startupPending) return;
    connecting.reset();
    busy = false;
    startupPending = false;
    // Both conditions must hold. accepted is optional, and a missing value does not equal true.
    startupConnected = reply && reply->accepted == true && reply->outcome == std::string("connected");
    // Stores any valid identifier in the reply, accepted or not, whereas connect() stores one only
    // after acceptance.
    if (!closing && reply) rememberStartupDevice(*reply);
    std::string outcome = "unavailable";
    // For the log only: the helper's own outcome if given, "failed" if there is just an error, and
    // "unavailable" for an empty or missing reply.
    if (reply) outcome = reply->outcome ? *reply->outcome : reply->error ? "failed" : "unavailable";
    const bool accepted = reply && reply->accepted == true;
    std::string separation;
    if (reply && reply->separated) separation = std::string("; separated from mirror=") + (*reply->separated ? "true" : "false");
    appLog("startup Sidecar preflight finished outcome=" + outcome + "; accepted=" + (accepted ? "true" : "false") +
           separation + ". Resolution restoration may proceed; physical output is not certified.");
    post();
    // Runs after a failure and while closing too, so whoever waits for the attempt is released in
    // every case. busy is already cleared by then.
    runFinishObservers();
    if (!closing) scheduleDiscovery();
}

void SidecarAddController::rememberStartupDevice(const Reply& reply) {
    platform::assertMainThread(system_.mainRunLoop());
    // A missing or malformed identifier leaves the stored one as it is.
    if (auto id = canonicalUUID(reply.deviceID)) preferences_.set(kStartupSidecarDeviceIDKey, *id);
}

// ---- The user's connect ----------------------------------------------------------------------------

void SidecarAddController::connect(const std::string& requested, std::function<void(std::optional<std::string>)> report) {
    platform::assertMainThread(system_.mainRunLoop());
    const std::string id = requested;  // `requested` may be one of the candidates, which are emptied below
    // Only a device in the current list can be chosen. If it has gone, or another action is
    // running, the list is refreshed and report is not called.
    const bool offered =
        std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.id == id; });
    if (closing || busy || (mayConnect && !mayConnect()) || !offered) {
        scheduleDiscovery();
        return;
    }
    appLog("user Add Sidecar iPad requested; rechecking the chosen USB device");
    busy = true;
    ++revision;
    candidates.clear();
    post();
    std::weak_ptr<SidecarAddController> weak = weak_from_this();
    connecting = runHelper({"--connect", id}, connectTimeout, [weak, report](std::optional<Reply> reply) {
        auto self = weak.lock();
        if (!self) return;
        self->connecting.reset();
        self->busy = false;
        // Posted after busy is cleared and before report runs, so listeners see the finished state
        // first.
        self->post();
        if (!self->closing) {
            const std::string failed = "Sidecar could not connect. Unlock the iPad, check its USB connection and try again.";
            // No reply gives the general message, acceptance reports success as an empty value,
            // and a refusal uses the helper's own text when there is one. While closing nothing is
            // reported or stored.
            if (!reply) {
                if (report) report(failed);
            } else if (reply->accepted == true) {
                self->rememberStartupDevice(*reply);
                if (report) report(std::nullopt);
            } else if (report) {
                report(reply->error ? *reply->error : failed);
            }
        }
        self->runFinishObservers();
        self->scheduleDiscovery();
    });
    // The callback won't run without a process, so busy is undone here; left set, it would block
    // later listings and connects.
    if (!connecting) {
        busy = false;
        post();
        if (report) report(std::string("Sidecar is unavailable on this Mac right now."));
    }
}

void SidecarAddController::cancelScheduledDiscovery() {
    platform::assertMainThread(system_.mainRunLoop());
    if (debounce_) debounce_->cancel();
    // Drops only the timer. pending stays set and a running listing goes on, so its completion may
    // still start another.
    debounce_.reset();
}

void SidecarAddController::beginClosing() {
    platform::assertMainThread(system_.mainRunLoop());
    // Stops new listings and connects, but not a helper that is already running. Its completion
    // checks closing before it stores or reports anything.
    visible = false;
    closing = true;
    pending = false;
    if (debounce_) debounce_->cancel();
    candidates.clear();
    post();
}

}  // namespace vistrel
