// The event-tap concern: "taps.*", "admin.secure-input", "admin.tap-disable"
// and the client's EventTaps.
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "platform/core/System.h"
#include "platform/events/EventTaps.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/InputConcerns.h"
#include "platform/sim/PermissionConcerns.h"
#include "platform/sim/TapConcerns.h"

namespace platform::sim {

namespace tapworld {

// Passes input events through simulated event taps and holds both the world's side and the
// client's. dispatchInput queues events in TapWorld, whose pump takes the front event from tap to
// tap and stops at an active one. An answer, a timeout, a disable or a removal ends that wait and
// pumps again, so one event is out at a time and the order holds. On the client, ClientEventTaps
// finds the tap by its number, and ClientTap runs the callback through its runner and posts the
// reply with the same sequence number.
struct SimTap {
    std::uint64_t id = 0;
    ConnectionID owner = 0;
    bool hid = false;
    bool listenOnly = false;
    EventMask mask = 0;
    // A new tap starts disabled and sees no event until its owner sends "taps.enable".
    bool enabled = false;
};

// One event on its way through the taps.
struct TapItem {
    InputEvent event;
    std::string to;
    // Holds ids and not pointers, since taps can be added or removed while the event waits.
    std::vector<std::uint64_t> route;  // the taps it visits, taken when it starts
    std::size_t next = 0;
    bool started = false;
};

bool isKeyEvent(EventType type) {
    return type == EventType::keyDown || type == EventType::keyUp || type == EventType::flagsChanged;
}

// While waitingTap is not 0, the front of the queue is the event that tap was asked about, and
// waitingSeq is the number it must answer with. Both are cleared together before each new pump.
class TapWorld final : public Concern {
public:
    explicit TapWorld(World& world) : world_(world) {}

    std::vector<SimTap> taps;  // HID taps first, then session taps, each in visiting order
    // Starts at 1 because 0 in the "taps.create" answer means refused.
    std::uint64_t nextTap = 1;
    // Starts at 1 because seq 0 marks a message that wants no answer.
    std::uint64_t nextSeq = 1;
    bool secureInput = false;
    std::deque<TapItem> queue;
    std::uint64_t waitingTap = 0;  // 0: no tap is asked now
    std::uint64_t waitingSeq = 0;

    // The pointer goes into the vector, so it holds only until a tap is inserted or removed.
    SimTap* find(std::uint64_t id) {
        for (SimTap& tap : taps)
            if (tap.id == id) return &tap;
        return nullptr;
    }

    void insert(SimTap tap, bool head) {
        // HID taps come first; within a location head insertion goes before the older taps.
        auto firstSession = std::find_if(taps.begin(), taps.end(), [](const SimTap& t) { return !t.hid; });
        // With taps H1, S1, a session tap S2 at the head gives H1, S2, S1, and a HID tap H2 at the
        // tail then gives H1, H2, S2, S1. Without session taps firstSession is the end, which
        // still fits.
        auto at = tap.hid ? (head ? taps.begin() : firstSession) : (head ? firstSession : taps.end());
        taps.insert(at, tap);
    }

    // Moves events along until one waits for an active tap's answer.
    void pump() {
        // A call during a wait does nothing, so new events just line up behind the one that is
        // out.
        while (waitingTap == 0 && !queue.empty()) {
            TapItem& item = queue.front();
            if (!item.started) {
                item.started = true;
                // The route is fixed when the event reaches the front; a tap made after that is
                // first visited by the next event.
                for (const SimTap& tap : taps) item.route.push_back(tap.id);
            }
            while (item.next < item.route.size()) {
                // The index moves on before the tap is asked, so after an answer or a timeout the
                // event resumes at the following tap. A tap removed meanwhile is not found and is
                // skipped.
                SimTap* tap = find(item.route[item.next++]);
                // Checked at the visit and not when the route is taken, so a tap switched off
                // during a wait is passed over. The type is the event's current one, which an
                // earlier tap may have changed.
                if (!tap || !tap->enabled || !(tap->mask & eventMask(item.event.type))) continue;
                // Input monitoring is asked for again at each key event, so a listen-only tap
                // stops getting keys once the permission is gone.
                if (isKeyEvent(item.event.type) &&
                    (secureInput || (tap->listenOnly && !permissionGranted(world_, "input-monitoring"))))
                    continue;
                if (tap->listenOnly) {
                    world_.send(tap->owner, Json{{"event", "taps.event"}, {"tap", tap->id}, {"seq", 0},
                                                 {"input", toJson(item.event)}});
                    continue;
                }
                waitingTap = tap->id;
                waitingSeq = nextSeq++;
                world_.send(tap->owner, Json{{"event", "taps.event"}, {"tap", tap->id}, {"seq", waitingSeq},
                                             {"input", toJson(item.event)}});
                // The timer is not cancelled by an answer. It keeps the number of its own wait, so
                // when it fires late timedOut sees another number and leaves the newer wait alone.
                const std::uint64_t seq = waitingSeq;
                world_.schedule(kTapReplyTimeout, [this, seq] { timedOut(seq); });
                return;
            }
            // Moved off the queue before delivery, so if delivery leads back here the front is
            // already the next event. "item" is invalid after the pop.
            TapItem done = std::move(queue.front());
            queue.pop_front();
            deliverInput(world_, done.event, done.to);
        }
    }

    void answer(std::uint64_t tap, std::uint64_t seq, std::optional<InputEvent> event) {
        // Tap and number must both match the current wait; an answer that comes after the timeout
        // is ignored, as its event has already gone on.
        if (waitingTap == 0 || tap != waitingTap || seq != waitingSeq || queue.empty()) return;
        waitingTap = waitingSeq = 0;
        if (!event) {
            // A dropped event ends here: neither the later taps nor deliverInput see it.
            queue.pop_front();
        } else {
            // The later taps and the final delivery get the event as this tap returned it, even if
            // unchanged.
            queue.front().event = *event;
        }
        pump();
    }

    void disable(SimTap& tap, const char* reason) {
        tap.enabled = false;
        world_.send(tap.owner, Json{{"event", "taps.event"}, {"tap", tap.id}, {"seq", 0}, {"disabled", reason}});
        // If this tap held the front event, the event is not lost but goes on to the rest of its
        // route.
        if (waitingTap == tap.id) {
            waitingTap = waitingSeq = 0;
            pump();
        }
    }

    void timedOut(std::uint64_t seq) {
        // The wait this timer was set for is already over.
        if (waitingTap == 0 || waitingSeq != seq) return;
        SimTap* tap = find(waitingTap);
        world_.log("disable-tap reason=timeout by=" + (tap ? world_.processName(tap->owner) : std::string("?")));
        if (tap) {
            disable(*tap, "timeout");
        } else {
            waitingTap = waitingSeq = 0;
            pump();
        }
    }

    void remove(std::uint64_t id) {
        // Erased before the pump, so events that start now take routes without this tap.
        std::erase_if(taps, [&](const SimTap& t) { return t.id == id; });
        if (waitingTap == id) {
            waitingTap = waitingSeq = 0;
            pump();
        }
    }

    void connectionClosed(ConnectionID connection) override {
        // Ids are collected first because remove changes the vector. The pump in between may ask
        // another tap of the same closed connection, and that tap's own removal then frees the
        // event again.
        std::vector<std::uint64_t> gone;
        for (const SimTap& t : taps)
            if (t.owner == connection) gone.push_back(t.id);
        for (std::uint64_t id : gone) remove(id);
    }

    void describe(Json& state) const override {
        Json list = Json::array();
        for (const SimTap& t : taps)
            list.push_back({{"tap", t.id}, {"process", world_.processName(t.owner)}, {"location", t.hid ? "hid" : "session"},
                            {"listenOnly", t.listenOnly}, {"enabled", t.enabled}, {"mask", t.mask}});
        // "waiting" counts the event a tap is holding as well as those behind it.
        state["taps"] = {{"secureInput", secureInput}, {"taps", list}, {"waiting", queue.size()}};
    }

private:
    World& world_;
};

constexpr EventMask kKeyEventMask =
    eventMask(EventType::keyDown) | eventMask(EventType::keyUp) | eventMask(EventType::flagsChanged);

}  // namespace tapworld

void dispatchInput(World& world, std::vector<InputEvent> events, const std::string& to) {
    tapworld::TapWorld* taps = world.concern<tapworld::TapWorld>();
    // A world without the tap concern delivers the events directly.
    if (!taps) {
        for (const InputEvent& e : events) deliverInput(world, e, to);
        return;
    }
    // The whole batch is queued before the pump, so a tap that holds the first event holds back
    // the others too. The route stays empty until pump starts the item.
    for (InputEvent& e : events) taps->queue.push_back({std::move(e), to, {}, 0, false});
    taps->pump();
}

void installTapConcern(World& world, const ScenarioField& scenario) {
    using tapworld::TapWorld;
    TapWorld& state = world.addConcern(std::make_unique<TapWorld>(world));
    state.secureInput = scenario.booleanOr("secureInput", false);

    world.addHandler("taps.create", [](HandlerContext& c, const Json& m) {
        const std::string location = requireString(m, "location");
        if (location != "hid" && location != "session") throw BadRequest("field \"location\" is hid or session");
        tapworld::SimTap tap;
        tap.owner = c.connection;
        tap.hid = location == "hid";
        tap.listenOnly = requireBool(m, "listenOnly");
        tap.mask = requireUInt64(m, "mask");
        const bool head = requireBool(m, "head");
        // One key type in the mask is enough to need input monitoring; a listen-only tap of mouse
        // events alone needs no permission.
        const bool allowed = tap.listenOnly ? (!(tap.mask & tapworld::kKeyEventMask) ||
                                               permissionGranted(c.world, "input-monitoring"))
                                            : permissionGranted(c.world, "accessibility");
        // A refusal is an ordinary answer with tap 0, which createTap turns into a null pointer.
        // It uses up no tap number.
        if (!allowed) return Json{{"tap", 0}};
        TapWorld& taps = *c.world.concern<TapWorld>();
        tap.id = taps.nextTap++;
        taps.insert(tap, head);
        c.world.log(std::string("create-tap ") + location + (tap.listenOnly ? " listen-only" : " active") +
                    " by=" + c.world.processName(c.connection));
        return Json{{"tap", tap.id}};
    });
    world.addHandler("taps.enable", [](HandlerContext& c, const Json& m) {
        const std::uint64_t id = requireUInt64(m, "tap");
        const bool enabled = requireBool(m, "enabled");
        TapWorld& taps = *c.world.concern<TapWorld>();
        tapworld::SimTap* tap = taps.find(id);
        if (!tap || tap->owner != c.connection) return Json{{"enabled", false}};
        // Sets only the flag. A tap switched off while it holds an event may still answer, or else
        // the timeout moves the event on.
        tap->enabled = enabled;
        return Json{{"enabled", enabled}};
    });
    world.addHandler("taps.remove", [](HandlerContext& c, const Json& m) {
        const std::uint64_t id = requireUInt64(m, "tap");
        TapWorld& taps = *c.world.concern<TapWorld>();
        tapworld::SimTap* tap = taps.find(id);
        // An unknown tap, or one of another connection, is left alone and gets the same answer as
        // a removal, so removing twice does no harm.
        if (!tap || tap->owner != c.connection) return Json{{"error", 0}};
        c.world.log("remove-tap by=" + c.world.processName(c.connection));
        taps.remove(id);
        return Json{{"error", 0}};
    });
    world.addHandler("taps.reply", [](HandlerContext& c, const Json& m) {
        const std::uint64_t id = requireUInt64(m, "tap"), seq = requireUInt64(m, "seq");
        std::optional<InputEvent> event;
        // Unless "dropped" is true, the reply must carry "input", the event to pass on.
        if (!m.value("dropped", false)) event = inputEventFromJson(requireObject(m, "input"));
        TapWorld& taps = *c.world.concern<TapWorld>();
        tapworld::SimTap* tap = taps.find(id);
        if (!tap || tap->owner != c.connection) return Json{{"error", 0}};
        taps.answer(id, seq, std::move(event));
        return Json{{"error", 0}};
    });
    world.addHandler("taps.secure-input", [](HandlerContext& c, const Json&) {
        return Json{{"on", c.world.concern<TapWorld>()->secureInput}};
    });
    world.addHandler("admin.secure-input", [](HandlerContext& c, const Json& m) {
        const bool on = requireBool(m, "on");
        // pump reads this at each visit, so it also counts for key events already in the queue.
        c.world.concern<TapWorld>()->secureInput = on;
        c.world.log(std::string("secure-input ") + (on ? "on" : "off"));
        return Json{{"error", 0}};
    });
    world.addHandler("admin.tap-disable", [](HandlerContext& c, const Json& m) {
        const std::string reason = requireString(m, "reason");
        if (reason != "timeout" && reason != "user-input") throw BadRequest("field \"reason\" is timeout or user-input");
        const std::string process = m.contains("process") ? requireString(m, "process") : "";
        TapWorld& taps = *c.world.concern<TapWorld>();
        // disable can pump and deliver events, so the matches are noted by id first and each is
        // looked up again before use.
        std::vector<std::uint64_t> hit;
        for (const tapworld::SimTap& t : taps.taps)
            if ((!t.listenOnly || reason == "user-input") && t.enabled &&
                (process.empty() || c.world.processName(t.owner) == process))
                hit.push_back(t.id);
        for (std::uint64_t id : hit) {
            tapworld::SimTap* tap = taps.find(id);
            if (!tap) continue;
            c.world.log("disable-tap reason=" + reason + " by=" + c.world.processName(tap->owner));
            taps.disable(*tap, reason == "timeout" ? "timeout" : "user-input");
        }
        return Json{{"disabled", hit.size()}};
    });
    world.addHandler("admin.taps", [](HandlerContext& c, const Json&) {
        // describe writes under the key "taps"; only that part is returned.
        Json state = Json::object();
        c.world.concern<TapWorld>()->describe(state);
        return state["taps"];
    });
}

namespace tapworld {

// The client's tap: the window server's tap number, the callback and where it runs.
class ClientTap final : public EventTap, public std::enable_shared_from_this<ClientTap> {
public:
    ClientTap(std::shared_ptr<ClientCore> core, std::uint64_t id, bool listenOnly, EventTapCallback callback)
        : core_(std::move(core)), id_(id), listenOnly_(listenOnly), callback_(std::move(callback)) {}
    // Letting go of the last pointer removes the tap in the world; after an explicit invalidate
    // this does nothing.
    ~ClientTap() override { invalidate(); }

    // Needed before the tap is enabled: arrive discards messages while there is no runner, and an
    // active tap's event would then wait for the timeout.
    bool schedule(EventTapRunner runner) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!valid_) return false;
        runner_ = std::move(runner);
        return true;
    }
    void setEnabled(bool enabled) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!valid_) return;
            enabled_ = enabled;
        }
        core_->post("taps.enable", Json{{"tap", id_}, {"enabled", enabled}});
    }
    // Tells what was last asked for, not what the world confirmed; a "disabled" message also turns
    // it off.
    bool isEnabled() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return valid_ && enabled_;
    }
    void invalidate() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!valid_) return;
            // Never set back to true, so "taps.remove" is posted once however often this is
            // called.
            valid_ = false;
            runner_ = nullptr;
        }
        core_->post("taps.remove", Json{{"tap", id_}});
    }

    // On the transport's thread: only hands the work to the tap's run loop.
    void arrive(const Json& message) {
        // Copied so that it is called without the lock; a runner that does the work at once would
        // otherwise lock mutex_ again in run.
        EventTapRunner runner;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!valid_ || !runner_) return;
            // Cleared before the callback is handed over, so a callback that turns the tap on
            // again is not overruled afterwards.
            if (message.contains("disabled")) enabled_ = false;
            runner = runner_;
        }
        // Work still waiting in the run loop does not keep the tap alive; if the tap is gone, it
        // does nothing.
        std::weak_ptr<ClientTap> weak = weak_from_this();
        runner([weak, message] {
            if (auto self = weak.lock()) self->run(message);
        });
    }

private:
    void run(const Json& message) {
        {
            // The tap may have been invalidated since arrive. The lock ends before the callback,
            // which may therefore call setEnabled or invalidate.
            std::lock_guard<std::mutex> lock(mutex_);
            if (!valid_) return;
        }
        InputEvent event;
        EventType type;
        if (message.contains("disabled")) {
            type = message.value("disabled", std::string()) == "timeout" ? EventType::tapDisabledByTimeout
                                                                           : EventType::tapDisabledByUserInput;
            event.type = type;
        } else {
            try {
                event = inputEventFromJson(message.at("input"));
            } catch (const std::exception&) {
                // An event that cannot be read gets no callback and no reply; if the world waits
                // for one, its timeout moves the event on.
                return;
            }
            type = event.type;
        }
        std::optional<InputEvent> passed = callback_(type, event);
        const std::uint64_t seq = message.value("seq", std::uint64_t(0));
        // Notices and "disabled" messages have seq 0, so what the callback returns for them is not
        // used.
        if (listenOnly_ || seq == 0) return;
        // The number goes back as it came, since answer compares it with the current wait. An
        // empty result from the callback becomes "dropped".
        Json reply{{"tap", id_}, {"seq", seq}};
        if (passed) reply["input"] = toJson(*passed);
        else reply["dropped"] = true;
        core_->post("taps.reply", reply);
    }

    std::shared_ptr<ClientCore> core_;
    const std::uint64_t id_;
    const bool listenOnly_;
    const EventTapCallback callback_;
    mutable std::mutex mutex_;
    EventTapRunner runner_;
    bool enabled_ = false;
    bool valid_ = true;
};

// The map holds weak pointers, so the pointer given to the caller decides how long a tap lives.
class ClientEventTaps final : public EventTaps, public std::enable_shared_from_this<ClientEventTaps> {
public:
    explicit ClientEventTaps(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

    // Has to be called once a shared_ptr owns the object, because weak_from_this is empty inside
    // the constructor.
    void listen() {
        std::weak_ptr<ClientEventTaps> weak = weak_from_this();
        core_->setDirectEventHandler("taps.event", [weak](const Json& message, Descriptors&&) {
            auto self = weak.lock();
            if (!self) return;
            std::shared_ptr<ClientTap> tap;
            {
                // Held for the lookup only; arrive runs after it is released.
                std::lock_guard<std::mutex> lock(self->mutex_);
                auto it = self->taps_.find(message.value("tap", std::uint64_t(0)));
                if (it != self->taps_.end()) tap = it->second.lock();
            }
            if (tap) tap->arrive(message);
        });
    }

    std::shared_ptr<EventTap> createTap(EventTapLocation location, EventTapPlacement placement, EventTapOptions options,
                                        EventMask mask, EventTapCallback callback) override {
        if (!callback) return nullptr;
        const bool listenOnly = options == EventTapOptions::listenOnly;
        auto a = core_->call("taps.create", Json{{"location", location == EventTapLocation::hid ? "hid" : "session"},
                                                 {"head", placement == EventTapPlacement::head},
                                                 {"listenOnly", listenOnly}, {"mask", mask}});
        // A failed call and a refusal both end as 0, and so as a null pointer.
        const std::uint64_t id = a.ok() ? a.result->value("tap", std::uint64_t(0)) : 0;
        if (id == 0) return nullptr;
        auto tap = std::make_shared<ClientTap>(core_, id, listenOnly, std::move(callback));
        std::lock_guard<std::mutex> lock(mutex_);
        // A tap that dies does not touch the map, so dead entries are swept here when the next one
        // is made.
        std::erase_if(taps_, [](const auto& item) { return item.second.expired(); });
        // No event can be missed before this: the tap is still disabled, and enabling it takes the
        // pointer returned below.
        taps_[id] = tap;
        return tap;
    }
    bool isSecureEventInputEnabled() override {
        auto a = core_->call("taps.secure-input");
        // A failed call reads as off.
        return a.ok() && a.result->value("on", false);
    }

private:
    std::shared_ptr<ClientCore> core_;
    std::mutex mutex_;
    std::map<std::uint64_t, std::weak_ptr<ClientTap>> taps_;
};

}  // namespace tapworld

void installTapClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    auto taps = std::make_shared<tapworld::ClientEventTaps>(core);
    // Listening starts before the service is provided, so the handler is in place before a tap can
    // be made through it. The handler itself does not keep the object alive.
    taps->listen();
    system.provide<EventTaps>(taps);
}

}  // namespace platform::sim
