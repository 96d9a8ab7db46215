/*
 * Runs the list, connect and start-up commands as a chain of steps on the main run loop, ending in
 * one reply with an exit code. The first step reads the arguments, the USB iPads and the display
 * state, and either answers at once or looks for the Sidecar record to connect; start-up repeats
 * that search until a deadline. The connection is then requested and polled. Only a start-up run
 * goes on to wait for a settled arrangement and to separate a mirroring Sidecar display. The steps
 * pass data through the fields of the run, which scheduled steps keep alive.
 */
#include "sidecar-devices/SidecarCommand.h"

#include <memory>
#include <optional>

#include "platform/core/Clock.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/core/Uuid.h"
#include "platform/display/DisplayServices.h"
#include "platform/sidecar/SidecarDevices.h"
#include "platform/usb/UsbDevices.h"
#include "sidecar-devices/DeviceMatching.h"
#include "sidecar-devices/DisplayPlacement.h"
#include "sidecar-devices/SidecarDeviceRecords.h"
#include "sidecar-devices/SidecarException.h"
#include "sidecar-devices/UsbIPads.h"
#include "platform/core/Json.h"

namespace pallwick {

namespace {

const char* const kUnsupportedAction = "Unsupported Sidecar action.";
const char* const kInvalidIdentity = "Invalid iPad identity.";
const char* const kNoLongerAvailable =
    "That iPad is no longer available. Check that it is connected by USB and available for Sidecar.";
const char* const kAlreadyConnected = "Sidecar is already connected. Disconnect it before adding another iPad.";
const char* const kCouldNotIdentify =
    "Sidecar could not identify this iPad. Unlock it, check that it uses the same Apple Account as your Mac, "
    "and give each iPad a different name.";
const char* const kCouldNotConnect = "Sidecar could not connect. Unlock the iPad, check its USB connection and try again.";
const char* const kNotInTime = "Sidecar did not finish connecting in time. Your other displays will continue setting up.";
const char* const kUnavailableNow = "Sidecar is unavailable on this Mac right now.";

// Exit codes used here: 2 for unusable arguments, 3 for a connection refused before it is tried, 4
// for one that fails or does not settle in time, and 5 for an exception.
SidecarReply errorReply(const char* text, int exitCode) { return SidecarReply{Json{{"error", text}}, exitCode}; }

std::string idOf(const Json& record) {
    auto it = record.find("id");
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Shared between the waiting run and the connect completion; touched on the
// main thread only.
struct ConnectionState {
    bool finished = false;
    std::optional<platform::Error> error;
};

// Must be owned by a std::shared_ptr, because `after` calls shared_from_this. Between steps the
// pending run loop entry holds the run.
class SidecarRun : public std::enable_shared_from_this<SidecarRun> {
public:
    SidecarRun(platform::System& system, const SidecarServices& services, std::vector<std::string> arguments,
               std::function<void(SidecarReply)> done, SidecarLimits limits)
        : system_(system), services_(services), arguments_(std::move(arguments)), done_(std::move(done)),
          limits_(limits) {}

    // Kept out of the constructor: the first step may schedule another, and shared_from_this does
    // not work until a shared_ptr owns the object.
    void start() {
        guarded([&] { begin(); });
    }

private:
    enum class Action { list, connect, startup };

    // Runs a step; an exception from it ends the run with the exit-5 reply.
    template <typename Step>
    void guarded(Step&& step) {
        if (finished_) return;
        try {
            step();
        } catch (...) {
            finish(errorReply(kUnavailableNow, 5));
        }
    }

    void finish(SidecarReply reply) {
        if (finished_) return;
        // Set before `done` is called, so if the callback throws into `guarded`, the finish call
        // there returns early and no second reply is sent.
        finished_ = true;
        auto done = std::move(done_);
        done(std::move(reply));
    }

    // Runs `step` on this run after `delay` of the main run loop.
    template <typename Step>
    void after(platform::Seconds delay, Step step) {
        std::shared_ptr<SidecarRun> self = shared_from_this();
        system_.mainRunLoop().scheduleOnce(platform::Seconds(delay), [self, step] { self->guarded([&] { step(*self); }); });
    }

    platform::HostTime hostTime() const { return system_.clock().hostReading(); }

    void begin() {
        // Index 0 is the program name, so the option is at 1 and the identifier at 2. A known
        // option with the wrong count is answered like an unknown one.
        const std::size_t count = arguments_.size();
        const std::string option = count >= 2 ? arguments_[1] : std::string();
        if (option == "--list" && count == 2) action_ = Action::list;
        else if (option == "--connect" && count == 3) action_ = Action::connect;
        else if (option == "--startup" && (count == 2 || count == 3)) action_ = Action::startup;
        else return finish(errorReply(kUnsupportedAction, 2));

        // Read once for the whole run: later matching attempts use this same USB list.
        usb_ = listUSBiPads(services_.usb);
        bool online = sidecarDisplayOnline(services_.displays);
        list_ = makeDeviceListReply(usb_, online);
        if (action_ == Action::list) return finish(SidecarReply{list_, 0});

        // Start-up without an iPad is a normal outcome with exit code 0, and it is decided before
        // the Sidecar manager is looked up. An unreadable USB list counts as no iPad here.
        if (action_ == Action::startup && !online && (!usb_ || usb_->empty()))
            return finish(SidecarReply{Json{{"outcome", "no-usb-ipad"}}, 0});

        manager_ = sidecarDisplayManager(services_.sidecar);
        std::vector<Json> connected = managerDeviceRecords(manager_, "connectedDevices");
        if (action_ == Action::startup && (online || !connected.empty())) {
            Json reply{{"outcome", "already-connected"}};
            // The identifier is given only when exactly one device is connected; otherwise the
            // reply leaves it out.
            if (connected.size() == 1) reply["deviceID"] = idOf(connected.front());
            return finish(SidecarReply{reply, 0});
        }

        // The identifier is checked only after the early start-up outcomes, so a malformed one
        // goes unreported when no iPad is attached or one is already connected.
        if (count == 3) {
            std::optional<platform::Uuid> uuid = platform::Uuid::parse(arguments_[2]);
            if (!uuid) return finish(errorReply(kInvalidIdentity, 2));
            // Keeps the text of the parsed identifier rather than the argument as typed, because
            // it is compared with record identifiers as exact text.
            requested_ = uuid->toString();
        }
        if (requested_) {
            for (const Json& device : list_["devices"]) {
                if (idOf(device) == *requested_) usbChoice_ = device;
            }
        }

        std::vector<Json> known = knownDeviceRecords(manager_);
        if (action_ == Action::startup) {
            // Set once here and not in matchForStartup, so that all attempts share one deadline.
            matchDeadline_ = hostTime() + limits_.matchRetry;
            return matchForStartup(known);
        }
        // Without a unique match `target_` stays empty, and connectTarget reports that the iPad
        // could not be identified.
        if (usbChoice_) target_ = sidecarMatches(*usbChoice_, known);
        connectTarget();
    }

    void matchForStartup(const std::vector<Json>& known) {
        std::vector<Json> recent = managerDeviceRecords(manager_, "recentDevices");
        target_ = matchUSBiPadsToSidecar(usb_.value_or(std::vector<Json>{}), known, recent, requested_);
        if (target_) return connectTarget();
        // Tested after the attempt, so at least one match is tried even with a retry limit of
        // zero. Running out of time is an outcome with exit code 0, not an error.
        if (hostTime() >= matchDeadline_) return finish(SidecarReply{Json{{"outcome", "no-matching-ipad"}}, 0});
        after(limits_.matchSlice, [](SidecarRun& run) { run.matchForStartup(knownDeviceRecords(run.manager_)); });
    }

    bool managerCanConnect() const {
        const std::string selector = "connectToDevice:completion:";
        if (!manager_ || !manager_->respondsToSelector(selector)) return false;
        std::optional<platform::SidecarObject::MethodSignature> signature = manager_->methodSignature(selector);
        // An Objective-C signature counts the receiver and the selector too, so device and
        // completion make four arguments; "v" encodes a void return. A method of another shape is
        // not called.
        return signature && signature->argumentCount == 4 && signature->returnType.starts_with("v");
    }

    void connectTarget() {
        // Start-up is exempt from the USB choice because its target already comes from matching
        // the USB list.
        if ((action_ != Action::startup && !usbChoice_) || !managerCanConnect())
            return finish(errorReply(kNoLongerAvailable, 3));

        std::optional<platform::SidecarValue> connected = callObjectGetter(manager_, "connectedDevices");
        bool anyConnected = connected && connected->kind == platform::SidecarValue::Kind::array &&
                            !connected->elements.empty();
        // Checked again right before connecting, since a device may have connected while start-up
        // was retrying its match.
        if (anyConnected || sidecarDisplayOnline(services_.displays)) return finish(errorReply(kAlreadyConnected, 3));

        platform::SidecarObjectPtr device;
        if (target_) {
            std::optional<platform::SidecarValue> devices = callObjectGetter(manager_, "devices");
            if (devices && devices->kind == platform::SidecarValue::Kind::array) {
                // `target_` is only a Json record; the connect call needs the manager's own
                // object, found here by its identifier.
                for (const platform::SidecarObjectPtr& candidate : devices->elements) {
                    if (sidecarDeviceIdentifier(candidate) == idOf(*target_)) device = candidate;
                }
            }
        }
        if (!device) return finish(errorReply(kCouldNotIdentify, 3));

        // The completion holds this state weakly, so an answer that comes after the run has gone
        // finds nothing and is dropped. It also refers to the main run loop, so `system` has to
        // outlive it.
        connection_ = std::make_shared<ConnectionState>();
        // Taken before the request, so time spent inside the call counts against the limit.
        connectDeadline_ = hostTime() + limits_.connect;
        std::weak_ptr<ConnectionState> state = connection_;
        platform::RunLoop& loop = system_.mainRunLoop();
        raiseOnError(manager_->connectToDevice(device, [state, &loop](std::optional<platform::Error> error) {
            // Any thread: hand the answer to the main loop; the first one wins.
            loop.post([state, error] {
                std::shared_ptr<ConnectionState> connection = state.lock();
                if (!connection || connection->finished) return;
                connection->error = error;
                connection->finished = true;
            });
        }));
        after(limits_.connectSlice, [](SidecarRun& run) { run.waitForConnection(); });
    }

    void waitForConnection() {
        // The answer is looked at before the deadline, so one that arrived during the last slice
        // still counts.
        if (connection_->finished) {
            if (connection_->error) return finish(errorReply(kCouldNotConnect, 4));
            if (action_ != Action::startup) return finish(connectedReply());
            remembered_.reset();
            // Settling gets only what is left of the connect limit: with a limit of 20 s and an
            // answer after 5 s, 15 s remain.
            settleDeadline_ = connectDeadline_;
            return settle([](SidecarRun& run, bool settled) {
                if (!settled) return run.finish(errorReply(kNotInTime, 4));
                run.placeSidecarDisplay();
            });
        }
        if (hostTime() >= connectDeadline_) return finish(errorReply(kCouldNotConnect, 4));
        after(limits_.connectSlice, [](SidecarRun& run) { run.waitForConnection(); });
    }

    // Tests the arrangement now and every settle slice until it has settled
    // or the settle deadline has passed, then calls `next` with the outcome.
    template <typename Next>
    void settle(Next next) {
        // After `remembered_` is reset, the first test can only record the signature, so success
        // takes at least one more slice. The deadline is read after the test, so a last test still
        // runs once time is up.
        bool settled = displaysSettled(displaySignature(services_.displays), sidecarDisplayOnline(services_.displays),
                                       remembered_, rememberedTime_, system_.clock().uptimeReading(),
                                       limits_.settleStable);
        if (settled) return next(*this, true);
        if (hostTime() >= settleDeadline_) return next(*this, false);
        after(limits_.settleSlice, [next](SidecarRun& run) { run.settle(next); });
    }

    void placeSidecarDisplay() {
        std::optional<SeparationPlan> plan = sidecarSeparationPlan(onlineDisplayRecords(services_.displays));
        if (!plan) return finish(connectedReply());
        // The iPad is connected even if the separation fails, so the reply keeps exit code 0 and
        // reports the failure in "separated".
        if (!applySeparationPlan(services_.displays, *plan)) return finishSeparated(false);
        remembered_.reset();
        // A fresh limit, independent of what the connection used up.
        settleDeadline_ = hostTime() + limits_.settleAfterSeparation;
        // The settled flag is ignored: the displays are read again, and the separation counts as
        // done when no plan is needed any more.
        settle([](SidecarRun& run, bool) {
            bool separated = !sidecarSeparationPlan(onlineDisplayRecords(run.services_.displays)).has_value();
            run.finishSeparated(separated);
        });
    }

    void finishSeparated(bool separated) {
        SidecarReply reply = connectedReply();
        reply.body["separated"] = separated;
        finish(std::move(reply));
    }

    SidecarReply connectedReply() const {
        // Reached only after connectTarget has found a device for `target_`, so it is set here.
        return SidecarReply{Json{{"accepted", true}, {"deviceID", idOf(*target_)}, {"outcome", "connected"}}, 0};
    }

    platform::System& system_;
    SidecarServices services_;
    std::vector<std::string> arguments_;
    std::function<void(SidecarReply)> done_;
    SidecarLimits limits_;
    bool finished_ = false;

    Action action_ = Action::list;
    // None when the USB devices could not be listed, which the list reply shows as unsupported;
    // empty when no iPad was found.
    std::optional<std::vector<Json>> usb_;
    Json list_;
    std::shared_ptr<platform::SidecarDisplayManager> manager_;
    std::optional<std::string> requested_;
    std::optional<Json> usbChoice_;
    std::optional<Json> target_;
    platform::HostTime matchDeadline_{};

    std::shared_ptr<ConnectionState> connection_;
    platform::HostTime connectDeadline_{};
    platform::HostTime settleDeadline_{};
    // State that displaysSettled carries from one test to the next. Its time is on the uptime
    // clock, while the deadlines above use host time.
    std::optional<std::string> remembered_;
    platform::Uptime rememberedTime_{};
};

}  // namespace

SidecarLimits SidecarLimits::scaled(double factor) const {
    SidecarLimits limits = *this;
    // The pointers lead into the local copy, so the original limits stay unchanged. A limit
    // missing from this list would keep its unscaled value.
    for (platform::Seconds* value : {&limits.connect, &limits.settleAfterSeparation, &limits.matchRetry, &limits.matchSlice,
                          &limits.connectSlice, &limits.settleSlice, &limits.settleStable})
        *value *= factor;
    return limits;
}

SidecarServices SidecarServices::of(platform::System& system) {
    return SidecarServices{system.find<platform::UsbDevices>(), system.find<platform::SidecarDevices>(),
                           system.find<platform::DisplayServices>()};
}

void runSidecarCommand(platform::System& system, const SidecarServices& services,
                       const std::vector<std::string>& arguments, std::function<void(SidecarReply)> done,
                       SidecarLimits limits) {
    // The local pointer ends with this function; a run that is still waiting lives on through its
    // scheduled step. `done` may be called before this returns, as it is for a list request.
    auto run = std::make_shared<SidecarRun>(system, services, arguments, std::move(done), limits);
    run->start();
}

void printSidecarReply(const Json& body, std::FILE* out) {
    platform::json::writeLine(body, out);
}

}  // namespace pallwick
