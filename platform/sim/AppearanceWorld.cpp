// The system appearance concern: "appearance.*", its admin words and client.
#include "platform/sim/AppearanceWorld.h"

#include "platform/appearance/SystemAppearance.h"
#include "platform/core/System.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/WordParsing.h"

namespace platform::sim {

const char* const kAppearanceUsage =
    "  appearance                        the system appearance (JSON)\n"
    "  appearance dark|automatic|reduce-motion on|off ...\n"
    "                                    change it as the user would in System Settings\n";

Json AppearanceWorld::state() const {
    return Json{{"dark", dark}, {"automatic", automatic}, {"reduceMotion", reduceMotion}};
}

void AppearanceWorld::describe(Json& out) const { out["appearance"] = state(); }

namespace {

const char* onOff(bool on) { return on ? "on" : "off"; }

class ClientSystemAppearance final : public SystemAppearance {
public:
    explicit ClientSystemAppearance(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
    std::optional<bool> darkAppearance() override { return read("dark"); }
    std::optional<bool> switchesAutomatically() override { return read("automatic"); }
    bool setDarkAppearance(bool dark, bool notify) override {
        return core_->callForError("appearance.set", Json{{"dark", dark}, {"notify", notify}}) == DisplayError::success;
    }
    bool setSwitchesAutomatically(bool automatic) override {
        return core_->callForError("appearance.set", Json{{"automatic", automatic}}) == DisplayError::success;
    }
    bool reduceMotion() override { return read("reduceMotion").value_or(false); }

private:
    std::optional<bool> read(const char* key) {
        auto a = core_->call("appearance.read");
        if (!a.ok() || !a.result->contains(key) || !(*a.result)[key].is_boolean()) return std::nullopt;
        return (*a.result)[key].get<bool>();
    }
    std::shared_ptr<ClientCore> core_;
};

}  // namespace

void installAppearanceConcern(World& world, const ScenarioField& scenario) {
    AppearanceWorld& state = world.addConcern(std::make_unique<AppearanceWorld>());
    if (scenario.has("appearance")) {
        ScenarioField a = scenario["appearance"];
        a.requireObject();
        state.dark = a.booleanOr("dark", false);
        state.automatic = a.booleanOr("automatic", false);
        state.reduceMotion = a.booleanOr("reduceMotion", false);
    }
    auto appearance = [](HandlerContext& c) -> AppearanceWorld& { return *c.world.concern<AppearanceWorld>(); };

    world.addHandler("appearance.read", [appearance](HandlerContext& c, const Json&) { return appearance(c).state(); });
    world.addHandler("appearance.set", [appearance](HandlerContext& c, const Json& m) {
        AppearanceWorld& state = appearance(c);
        std::string by = " by=" + c.world.processName(c.connection);
        if (m.contains("dark")) {
            bool dark = requireBool(m, "dark"), notify = optionalBool(m, "notify", false);
            bool changed = state.dark != dark;
            state.dark = dark;
            c.world.log(std::string("set-appearance dark=") + onOff(dark) + " notify=" + onOff(notify) + by);
            if (changed && notify) c.world.broadcast(Json{{"event", "appearance.changed"}, {"state", state.state()}});
        }
        if (m.contains("automatic")) {
            state.automatic = requireBool(m, "automatic");
            c.world.log(std::string("set-appearance automatic=") + onOff(state.automatic) + by);
        }
        return Json{{"error", 0}};
    });
    world.addHandler("admin.appearance", [appearance](HandlerContext& c, const Json& m) {
        AppearanceWorld& state = appearance(c);
        bool darkBefore = state.dark;
        std::string line;
        for (const auto& [key, field] : {std::pair{"dark", &state.dark}, std::pair{"automatic", &state.automatic},
                                         std::pair{"reduceMotion", &state.reduceMotion}})
            if (m.contains(key)) {
                *field = requireBool(m, key);
                line += std::string(" ") + key + "=" + onOff(*field);
            }
        if (!line.empty()) c.world.log("appearance" + line);
        if (state.dark != darkBefore) c.world.broadcast(Json{{"event", "appearance.changed"}, {"state", state.state()}});
        return state.state();
    });
}

void installAppearanceClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    system.provide<SystemAppearance>(std::make_shared<ClientSystemAppearance>(core));
}

std::optional<Json> appearanceRequestFor(const std::string& command, const std::vector<std::string>& a) {
    if (command != "appearance") return std::nullopt;
    Json request{{"op", "admin.appearance"}};
    if (a.size() % 2) words::usageError("\"appearance\" takes pairs of a setting and on or off");
    for (std::size_t i = 0; i < a.size(); i += 2) {
        bool on = words::onOff(a[i + 1]);
        if (a[i] == "dark") request["dark"] = on;
        else if (a[i] == "automatic") request["automatic"] = on;
        else if (a[i] == "reduce-motion") request["reduceMotion"] = on;
        else words::usageError("unknown appearance setting \"" + a[i] + "\"");
    }
    return request;
}

}  // namespace platform::sim
