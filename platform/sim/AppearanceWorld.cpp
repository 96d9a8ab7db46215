// The system appearance concern: "appearance.*", its admin words and client.
#include "platform/sim/AppearanceWorld.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

#include "platform/appearance/SystemAppearance.h"
#include "platform/core/Notifications.h"
#include "platform/core/System.h"
#include "platform/display/DisplayTypes.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/WordParsing.h"

namespace platform::sim {

// Holds the system-wide appearance on the world side and gives each client process a local copy to
// read from. Programs write through "appearance.set" and the command line through
// "admin.appearance"; both log the change, raise a revision number and broadcast the full state.
// Clients use that number to drop copies older than the one they hold. Separate events announce a
// visible change and are sent after the state, so a listener that reads the appearance on being
// told finds the new value. The functions at the end turn command words into requests and a reply
// into text.
const char* const kAppearanceUsage =
    "  appearance                        the system appearance: dark=0|1 automatic=0|1 reduce-motion=0|1\n"
    "  appearance set [--dark on|off] [--automatic on|off] [--reduce-motion on|off]\n"
    "                                    change it as the user would in System Settings\n"
    "  appearance probe <function> on|off\n"
    "                                    remove or restore one of the framework's appearance functions\n"
    "  appearance write fail|succeed     make the program's appearance writes fail or succeed\n";

namespace {

namespace fn = appearance_function;
// Both the functions reported in the state and the names "probe" accepts come from this list. A
// function missing from it would never be reported as present, and reads that depend on it would
// yield nothing.
const std::array<const char*, 4> kFunctions = {fn::getTheme, fn::getSwitchesAutomatically, fn::setThemeNotifying,
                                               fn::setSwitchesAutomatically};

// Reads come from the newest state the server has sent ("appearance.state" on
// every change, or a read's reply), as a Mac reads its appearance locally: a
// view that paints asks often, and a round trip per paint would stall the
// main thread whenever the server is busy. A write of this process forgets
// the state until the next event or read.
class ClientSystemAppearance final : public SystemAppearance {
public:
    explicit ClientSystemAppearance(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
    // Any thread; never calls the core.
    void remember(const Json& state) {
        // Covers an event without a state, which arrives here as a null value.
        if (!state.is_object()) return;
        const std::uint64_t revision = state.value("revision", std::uint64_t{0});
        std::lock_guard lock(mutex_);
        // A reply and an event can arrive out of order: once revision 5 is held, a late reply with
        // revision 4 is dropped. After a write known_ is false, so any revision is taken.
        if (known_ && revision < revision_) return;
        state_ = state;
        revision_ = revision;
        known_ = true;
    }
    // The second argument names the function this read depends on. If that function has been
    // removed, the result is empty even though the value is in the state.
    std::optional<bool> darkAppearance() override { return read("dark", fn::getTheme); }
    std::optional<bool> switchesAutomatically() override { return read("automatic", fn::getSwitchesAutomatically); }
    bool setDarkAppearance(bool dark, bool notify) override {
        return written(core_->callForError("appearance.set", Json{{"dark", dark}, {"notify", notify}}));
    }
    bool setSwitchesAutomatically(bool automatic) override {
        return written(core_->callForError("appearance.set", Json{{"automatic", automatic}}));
    }
    // Depends on none of the removable functions, so no name is passed. An unknown state counts as
    // false.
    bool reduceMotion() override { return read("reduceMotion", nullptr).value_or(false); }

private:
    // Runs after the call has returned, so the lock is not held during the round trip. The copy is
    // dropped on failure too, which makes the next read ask the server unless a new state arrives
    // first.
    bool written(DisplayError error) {
        std::lock_guard lock(mutex_);
        known_ = false;
        return error == DisplayError::success;
    }
    // Answers from the copy when there is one, else asks the server and keeps the reply. Several
    // threads may find no copy at once and each make the call, which remember() sorts out by
    // revision.
    Json current() {
        {
            // The inner block releases the lock before the call. remember() takes the same mutex,
            // which is not recursive, so still holding it there would deadlock.
            std::lock_guard lock(mutex_);
            if (known_) return state_;
        }
        auto a = core_->call("appearance.read");
        if (!a.ok() || !a.result->is_object()) return Json();
        remember(*a.result);
        return *a.result;
    }
    std::optional<bool> read(const char* key, const char* function) {
        // Works on its own copy of the state, so the function test and the value come from the
        // same revision even if an event arrives meanwhile.
        const Json r = current();
        if (!r.is_object()) return std::nullopt;
        if (function) {
            auto functions = r.find("functions");
            // A function that is not listed counts as removed. With "dark" true but the theme
            // function false, the result is empty, not true.
            if (functions == r.end() || !functions->is_object() || functions->value(function, false) != true)
                return std::nullopt;
        }
        auto value = r.find(key);
        if (value == r.end() || !value->is_boolean()) return std::nullopt;
        return value->get<bool>();
    }
    std::shared_ptr<ClientCore> core_;
    // Guards state_, revision_ and known_, which have to change together.
    std::mutex mutex_;
    Json state_;
    std::uint64_t revision_ = 0;
    bool known_ = false;
};

// Every change of the state reaches every client's copy.
void publish(World& world, AppearanceWorld& state) {
    // Raised before the state is built, so the event carries the new number. Otherwise an older
    // reply with the same revision could replace it in a client's copy.
    ++state.revision;
    world.broadcast(Json{{"event", "appearance.state"}, {"state", state.state()}});
}

// Sends the event that clients turn into the theme notification. It leaves the revision alone,
// since publish() has already counted the change.
void announce(World& world, const AppearanceWorld& state) {
    world.broadcast(Json{{"event", "appearance.changed"}, {"state", state.state()}});
}

}  // namespace

Json AppearanceWorld::state() const {
    Json functions = Json::object();
    // A function is present unless it is in the missing set, so an empty set reports all of them
    // as true.
    for (const char* f : kFunctions) functions[f] = !missingFunctions.count(f);
    return Json{{"dark", dark},         {"automatic", automatic}, {"reduceMotion", reduceMotion},
                {"functions", functions}, {"writesFail", writesFail}, {"revision", revision}};
}

void AppearanceWorld::describe(Json& out) const { out["appearance"] = state(); }

void installAppearanceConcern(World& world, const ScenarioField& scenario) {
    AppearanceWorld& state = world.addConcern(std::make_unique<AppearanceWorld>());
    if (scenario.has("appearance")) {
        ScenarioField a = scenario["appearance"];
        // An "appearance" member must be an object, but each value in it may be left out and is
        // then false.
        a.requireObject();
        state.dark = a.booleanOr("dark", false);
        state.automatic = a.booleanOr("automatic", false);
        state.reduceMotion = a.booleanOr("reduceMotion", false);
    }
    // Looks the concern up on each request; the handlers below each capture a copy of this lambda.
    auto appearance = [](HandlerContext& c) -> AppearanceWorld& { return *c.world.concern<AppearanceWorld>(); };

    world.addHandler("appearance.read", [appearance](HandlerContext& c, const Json&) { return appearance(c).state(); });
    world.addHandler("appearance.set", [appearance](HandlerContext& c, const Json& m) {
        AppearanceWorld& state = appearance(c);
        // Whether a member was sent is kept apart from its value, so an absent "dark" is not taken
        // as a request for light.
        const bool setsDark = m.contains("dark"), setsAutomatic = m.contains("automatic");
        // All the fields are read before anything is assigned, so a malformed message leaves the
        // state as it was.
        const bool dark = setsDark && requireBool(m, "dark");
        const bool notify = optionalBool(m, "notify", false);
        const bool automatic = setsAutomatic && requireBool(m, "automatic");
        // Tested before writesFail, so a removed function answers notImplemented even while writes
        // are made to fail. Neither refusal is logged.
        if ((setsDark && state.missingFunctions.count(fn::setThemeNotifying)) ||
            (setsAutomatic && state.missingFunctions.count(fn::setSwitchesAutomatically)))
            return Json{{"error", code(DisplayError::notImplemented)}};
        if (state.writesFail) return Json{{"error", code(DisplayError::failure)}};
        std::string by = " by=" + c.world.processName(c.connection);
        // Compared before the assignment below. Setting dark on when it is already on is still
        // logged, but sends no event.
        const bool darkChanged = setsDark && state.dark != dark;
        const bool automaticChanged = setsAutomatic && state.automatic != automatic;
        if (setsDark) {
            state.dark = dark;
            c.world.log(std::string("set-appearance dark=") + words::onOffWord(dark) + " notify=" + words::onOffWord(notify) + by);
        }
        if (setsAutomatic) {
            state.automatic = automatic;
            c.world.log(std::string("set-appearance automatic=") + words::onOffWord(automatic) + by);
        }
        if (darkChanged || automaticChanged) publish(c.world, state);
        // Without notify, the clients' copies are updated but no theme notification follows. A
        // change of automatic alone is never announced.
        if (darkChanged && notify) announce(c.world, state);
        return Json{{"error", 0}};
    });
    world.addHandler("admin.appearance", [appearance](HandlerContext& c, const Json& m) {
        AppearanceWorld& state = appearance(c);
        // Kept for comparison at the end, where only a real difference sends the change events.
        bool darkBefore = state.dark, reduceBefore = state.reduceMotion;
        std::string line;
        // Pairs each member name with the field it sets, so absent members leave their fields
        // alone. Each one given adds its name and new value to the log line.
        for (const auto& [key, field] : {std::pair{"dark", &state.dark}, std::pair{"automatic", &state.automatic},
                                         std::pair{"reduceMotion", &state.reduceMotion}})
            if (m.contains(key)) {
                *field = requireBool(m, key);
                line += std::string(" ") + key + "=" + words::onOffWord(*field);
            }
        if (m.contains("function")) {
            std::string function = requireString(m, "function");
            bool present = requireBool(m, "present");
            // The names are compared as std::string, so the text is matched and not the pointer.
            if (std::find(kFunctions.begin(), kFunctions.end(), function) == kFunctions.end())
                throw BadRequest("unknown appearance function \"" + function + "\"");
            if (present) state.missingFunctions.erase(function);
            else state.missingFunctions.insert(function);
            line += " probe " + function + "=" + words::onOffWord(present);
        }
        if (m.contains("writesFail")) {
            state.writesFail = requireBool(m, "writesFail");
            line += std::string(" writes=") + (state.writesFail ? "fail" : "succeed");
        }
        // The line doubles as the sign that something was requested. A request with no members
        // logs nothing, raises no revision and just returns the state. Unlike "appearance.set",
        // giving a value that is already set still publishes.
        if (!line.empty()) {
            c.world.log("appearance" + line);
            publish(c.world, state);
        }
        if (state.dark != darkBefore) announce(c.world, state);
        // Reduce Motion has an event of its own, so changing it alone does not post the theme
        // notification.
        if (state.reduceMotion != reduceBefore)
            c.world.broadcast(Json{{"event", "appearance.accessibility-changed"}, {"state", state.state()}});
        return state.state();
    });
}

void installAppearanceClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    auto appearance = std::make_shared<ClientSystemAppearance>(core);
    system.provide<SystemAppearance>(appearance);
    // The service owns the core, so a strong reference in a handler held by the core would form a
    // cycle and keep both alive.
    std::weak_ptr<ClientSystemAppearance> weak = appearance;
    // Can be a direct handler because remember() never calls the core and takes only a short lock.
    core->setDirectEventHandler("appearance.state", [weak](const Json& event, std::vector<UniqueFd>&&) {
        if (auto a = weak.lock()) a->remember(event.value("state", Json()));
    });
    // Held as a plain pointer, so the System must outlive the handler.
    System* target = &system;
    core->setEventHandler("appearance.changed", [target](const Json&) {
        target->notificationCenter().post(kInterfaceThemeChangedNotification);
    });
}

std::optional<Json> appearanceRequestFor(const std::string& command, const std::vector<std::string>& a) {
    if (command != "appearance") return std::nullopt;
    Json request{{"op", "admin.appearance"}};
    // The bare word sends no members, which the handler treats as a plain read.
    if (a.empty()) return request;
    if (a[0] == "set") {
        // The count includes "set" itself, so valid sizes are odd: "set --dark on" is 3. A size of
        // 4 would leave an option without its value, and the loop below reads a[i + 1].
        if (a.size() < 3 || a.size() % 2 == 0) words::usageError("\"appearance set\" takes pairs of an option and on or off");
        for (std::size_t i = 1; i < a.size(); i += 2) {
            bool on = words::onOff(a[i + 1]);
            // An option given twice keeps its last value.
            if (a[i] == "--dark") request["dark"] = on;
            else if (a[i] == "--automatic") request["automatic"] = on;
            else if (a[i] == "--reduce-motion") request["reduceMotion"] = on;
            else words::usageError("unknown appearance option \"" + a[i] + "\"");
        }
        return request;
    }
    if (a[0] == "probe") {
        if (a.size() != 3) words::usageError("\"appearance probe\" takes a function name and on or off");
        // The name is passed on unchecked; the "admin.appearance" handler refuses the ones it does
        // not know.
        request["function"] = a[1];
        request["present"] = words::onOff(a[2]);
        return request;
    }
    if (a[0] == "write") {
        if (a.size() != 2 || (a[1] != "fail" && a[1] != "succeed"))
            words::usageError("\"appearance write\" takes fail or succeed");
        // Only the two accepted words get this far, so anything other than "fail" means "succeed".
        request["writesFail"] = a[1] == "fail";
        return request;
    }
    words::usageError("unknown appearance word \"" + a[0] + "\"");
    return std::nullopt;
}

std::string appearanceText(const std::string& command, const std::vector<std::string>& arguments, const Json& result) {
    // Text is produced only for the bare word. The forms that change something give an empty
    // string, though their reply carries the state too.
    if (command != "appearance" || !arguments.empty() || !result.is_object()) return {};
    // A member missing from the reply prints as 0, so {"dark": true} alone gives "dark=1
    // automatic=0 reduce-motion=0".
    auto bit = [&](const char* key) { return result.value(key, false) ? "1" : "0"; };
    return std::string("dark=") + bit("dark") + " automatic=" + bit("automatic") + " reduce-motion=" + bit("reduceMotion");
}

}  // namespace platform::sim
