// The permissions concern: "permissions.*", its admin words and client.
#include <algorithm>
#include <map>
#include <set>

#include "platform/core/System.h"
#include "platform/permissions/Permissions.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/PermissionConcerns.h"
#include "platform/sim/WordParsing.h"

namespace platform::sim {

// Holds which privacy permissions the user has granted, answers clients' questions about them, and
// turns the command-line words into admin requests. A client call passes through one helper to
// either a preflight, which just reads the grant, or a request, which may also log a prompt.
// Neither changes the grant; once the scenario is loaded, that is done by the admin handler.
// Server code asks through permissionGranted instead of a request.
const char* const kPermissionUsage =
    "  permission                        every permission and whether it is granted (JSON)\n"
    "  permission grant|deny <name>      grant or take back a permission, as the user would\n"
    "                                    (names: screen-recording, accessibility, input-monitoring)\n";

namespace {

class PermissionWorld final : public Concern {
public:
    // Holds an entry for each known name from installation on, and permissionArg refuses other
    // names, so operator[] in the handlers does not add entries.
    std::map<std::string, bool> granted;
    // Keyed by name rather than by connection, so a process that connects again under the same
    // name is not prompted again. Changing the grant does not clear it.
    std::set<std::pair<std::string, std::string>> prompted;  // (process name, permission)
    void describe(Json& state) const override { state["permissions"] = granted; }
};

std::string permissionArg(const Json& m) {
    std::string name = requireString(m, "name");
    if (std::find(kPermissionNames.begin(), kPermissionNames.end(), name) == kPermissionNames.end())
        throw BadRequest("unknown permission \"" + name + "\"");
    return name;
}

class ClientPermissions final : public Permissions {
public:
    explicit ClientPermissions(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
    bool preflightScreenCaptureAccess() override { return ask("permissions.preflight", "screen-recording"); }
    bool requestScreenCaptureAccess() override { return ask("permissions.request", "screen-recording"); }
    bool isProcessTrusted() override { return ask("permissions.preflight", "accessibility"); }
    bool isProcessTrustedWithOptions(bool prompt) override {
        return ask(prompt ? "permissions.request" : "permissions.preflight", "accessibility");
    }
    bool preflightListenEventAccess() override { return ask("permissions.preflight", "input-monitoring"); }
    bool requestListenEventAccess() override { return ask("permissions.request", "input-monitoring"); }

private:
    // A failed call or an answer without "granted" counts as not granted.
    bool ask(const char* op, const char* name) {
        auto a = core_->call(op, Json{{"name", name}});
        return a.ok() && a.result->value("granted", false);
    }
    std::shared_ptr<ClientCore> core_;
};

}  // namespace

void installPermissionConcern(World& world, const ScenarioField& scenario) {
    PermissionWorld& state = world.addConcern(std::make_unique<PermissionWorld>());
    // Everything is granted first, so the scenario lists just the exceptions and the lookup below
    // can double as the test for a known name.
    for (const std::string& name : kPermissionNames) state.granted[name] = true;
    if (scenario.has("permissions")) {
        ScenarioField p = scenario["permissions"];
        p.requireObject();
        for (const auto& [name, value] : p.value.items()) {
            ScenarioField entry{value, p.path + "." + name};
            if (!state.granted.count(name)) entry.fail("unknown permission");
            state.granted[name] = entry.boolean();
        }
    }
    auto permissions = [](HandlerContext& c) -> PermissionWorld& { return *c.world.concern<PermissionWorld>(); };

    world.addHandler("permissions.preflight", [permissions](HandlerContext& c, const Json& m) {
        return Json{{"granted", permissions(c).granted[permissionArg(m)]}};
    });
    world.addHandler("permissions.request", [permissions](HandlerContext& c, const Json& m) {
        std::string name = permissionArg(m);
        PermissionWorld& state = permissions(c);
        if (state.granted[name]) return Json{{"granted", true}};
        std::string process = c.world.processName(c.connection);
        // insert reports true only for a new pair: a process asking three times for a denied
        // permission logs one prompt and gets false each time.
        if (state.prompted.insert({process, name}).second) c.world.log("permission-prompt " + name + " by=" + process);
        return Json{{"granted", false}};
    });
    world.addHandler("admin.permissions", [permissions](HandlerContext& c, const Json&) {
        return Json(permissions(c).granted);
    });
    world.addHandler("admin.permission-set", [permissions](HandlerContext& c, const Json& m) {
        std::string name = permissionArg(m);
        bool granted = requireBool(m, "granted");
        permissions(c).granted[name] = granted;
        c.world.log(std::string("permission ") + (granted ? "grant " : "deny ") + name);
        return Json{{"error", 0}};
    });
}

// A world without this concern grants everything, while an unknown name in a world that has it is
// denied. The lookup uses find because operator[] cannot be used on a const map.
bool permissionGranted(const World& world, const std::string& name) {
    const PermissionWorld* state = world.concern<PermissionWorld>();
    if (!state) return true;
    auto it = state->granted.find(name);
    return it != state->granted.end() && it->second;
}

void installPermissionClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    system.provide<Permissions>(std::make_shared<ClientPermissions>(core));
}

// An empty result means the command is a different one. For example, "permission deny
// accessibility" becomes admin.permission-set with granted false. The name is not checked here;
// the server's permissionArg does that.
std::optional<Json> permissionRequestFor(const std::string& command, const std::vector<std::string>& a) {
    if (command != "permission") return std::nullopt;
    if (a.empty()) return Json{{"op", "admin.permissions"}};
    if (a.size() != 2 || (a[0] != "grant" && a[0] != "deny")) words::usageError("\"permission\" takes grant or deny and a name");
    return Json{{"op", "admin.permission-set"}, {"name", a[1]}, {"granted", a[0] == "grant"}};
}

}  // namespace platform::sim
