// The activation concern: which application is frontmost ("activation.*",
// "admin.activate"), the activation notification, and the frontmost
// application's focused window through Accessibility ("ax.focused").
#include "platform/accessibility/AccessibilityWindows.h"
#include "platform/apps/RunningApplications.h"
#include "platform/core/Notifications.h"
#include "platform/core/System.h"
#include "platform/sim/ActivationConcerns.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/WindowsWorld.h"
#include "platform/sim/WordParsing.h"

namespace platform::sim {

// Keeps one piece of shared state, the pid and bundle identifier of the frontmost application, and
// carries it between the simulated world and its client processes. On the world side, handlers
// read or replace that state, and each activation is logged and broadcast. On the client side,
// replies become optional or result values, and the broadcast becomes a workspace notification.
// The windows concern supplies the list of applications, so it has to be installed first: the
// starting application is picked from that list.
const char* const kActivationUsage =
    "  activate <bundle id>              bring that application to the front (notifies every process)\n"
    "  frontmost                         the frontmost application\n";

namespace activation {

class ActivationWorld final : public Concern {
public:
    std::int64_t pid = 0;  // 0: none
    std::string bundleIdentifier;
    void describe(Json& state) const override {
        state["frontmost"] = {{"pid", pid}, {"bundleIdentifier", bundleIdentifier}};
    }
};

// Serves as both the reply to "activation.frontmost" and the body of the event. The
// bundleIdentifier member is left out when empty, and the client code tests for its presence.
Json frontmostJson(const ActivationWorld& state) {
    Json j{{"pid", state.pid}};
    if (!state.bundleIdentifier.empty()) j["bundleIdentifier"] = state.bundleIdentifier;
    return j;
}

// Stores the new application first, because the event is built from the state. It does not test
// whether the application is already in front, so repeating "admin.activate" logs and broadcasts
// again.
void activate(World& world, ActivationWorld& state, const SimApplication& app) {
    state.pid = app.pid;
    state.bundleIdentifier = app.bundleIdentifier;
    // An application without a bundle identifier is logged by pid, so pid 412 gives "activate
    // 412".
    world.log("activate " + (app.bundleIdentifier.empty() ? std::to_string(app.pid) : app.bundleIdentifier));
    Json event = frontmostJson(state);
    event["event"] = "activation.did-activate";
    world.broadcast(event);
}

}  // namespace activation

void activateProcess(World& world, std::int64_t pid) {
    auto* state = world.concern<activation::ActivationWorld>();
    auto* windows = world.concern<WindowsWorld>();
    // Returning early when the pid is already in front keeps a repeated activation from adding a
    // log line and a second notification. A pid that matches no running application falls out of
    // the loop below and changes nothing.
    if (!state || !windows || state->pid == pid) return;
    for (const SimApplication& app : windows->runningApplications())
        if (app.pid == pid) return activation::activate(world, *state, app);
}

std::int64_t frontmostProcess(World& world) {
    auto* state = world.concern<activation::ActivationWorld>();
    // Also 0 when the concern is not installed, so callers need no separate test for that.
    return state ? state->pid : 0;
}

void installActivationConcern(World& world, const ScenarioField& scenario) {
    using activation::ActivationWorld;
    ActivationWorld& state = world.addConcern(std::make_unique<ActivationWorld>());
    // The scenario's named application, else the first one that is not the Dock.
    const std::string wanted = scenario.stringOr("frontmost", "");
    if (auto* windows = world.concern<WindowsWorld>()) {
        for (const SimApplication& app : windows->runningApplications()) {
            // With no name wanted, only the Dock is skipped; with a name, everything else is. For
            // the list Dock, A, B, an empty name picks A and the name of B picks B. The Dock
            // itself can be picked by naming it.
            if (wanted.empty() ? app.pid == windows->dockPID() : app.bundleIdentifier != wanted) continue;
            // Set directly instead of through activate(), so the starting application produces no
            // log line and no event.
            state.pid = app.pid;
            state.bundleIdentifier = app.bundleIdentifier;
            break;
        }
        // A pid still at 0 means the loop found no match. That is an error only when the scenario
        // named an application; otherwise the world starts with none in front.
        if (!wanted.empty() && state.pid == 0) scenario["frontmost"].fail("no application has this bundle identifier");
    }

    world.addHandler("activation.frontmost", [](HandlerContext& c, const Json&) {
        return activation::frontmostJson(*c.world.concern<ActivationWorld>());
    });
    world.addHandler("admin.activate", [](HandlerContext& c, const Json& m) {
        const std::string bundle = requireString(m, "bundleIdentifier");
        auto& state = *c.world.concern<ActivationWorld>();
        if (auto* windows = c.world.concern<WindowsWorld>())
            for (const SimApplication& app : windows->runningApplications())
                if (app.bundleIdentifier == bundle) {
                    // The first application with this bundle identifier wins. An unknown
                    // identifier is answered with "activated": false, not with an error.
                    activation::activate(c.world, state, app);
                    return Json{{"activated", true}};
                }
        return Json{{"activated", false}};
    });
    world.addHandler("ax.focused", [](HandlerContext& c, const Json& m) {
        // Sent as plain numbers in "error", which clientFocusedWindow casts to AXError.
        constexpr std::int32_t kCannotComplete = -25204, kNoValue = -25212;
        const std::int64_t pid = requireInt32(m, "pid");
        auto* windows = c.world.concern<WindowsWorld>();
        if (!windows) return Json{{"error", kNoValue}};
        // Tested before any window lookup, so an unresponsive application answers this error even
        // when it owns the focused window.
        if (windows->isUnresponsive(pid)) return Json{{"error", kCannotComplete}};
        // The window with the keyboard focus when it is the application's, else its front window.
        if (const SimWindow* focused = windows->window(windows->focusedWindow()); focused && focused->ownerPID == pid)
            return Json{{"error", 0}, {"window", focused->number}};
        // Hidden windows are passed over. The first visible one counts as the front window, so the
        // answer depends on the order in which accessibilityWindows lists them.
        for (const SimWindow* w : windows->accessibilityWindows(pid))
            if (w->visible) return Json{{"error", 0}, {"window", w->number}};
        return Json{{"error", kNoValue}};
    });
}

std::optional<Json> activationRequestFor(const std::string& command, const std::vector<std::string>& arguments) {
    if (command == "frontmost") {
        if (!arguments.empty()) words::usageError("\"frontmost\" takes no arguments");
        return Json{{"op", "activation.frontmost"}};
    }
    // An empty result means the word does not belong to this concern, while a wrong argument count
    // for one of its own words is a usage error.
    if (command != "activate") return std::nullopt;
    if (arguments.size() != 1) words::usageError("\"activate\" takes one bundle identifier");
    return Json{{"op", "admin.activate"}, {"bundleIdentifier", arguments[0]}};
}

namespace activation {

class ClientFrontmost {
public:
    // Yields nothing both when the call fails and when the pid is 0, so a caller cannot tell these
    // two cases apart.
    static std::optional<RunningApplication> read(ClientCore& core) {
        auto a = core.call("activation.frontmost");
        if (!a.ok()) return std::nullopt;
        RunningApplication app;
        app.processIdentifier = a.result->value("pid", std::int64_t(0));
        if (app.processIdentifier == 0) return std::nullopt;
        // The type is tested before get, which throws on a value that is not a string. Without the
        // member, the identifier keeps its default.
        if (a.result->contains("bundleIdentifier") && (*a.result)["bundleIdentifier"].is_string())
            app.bundleIdentifier = (*a.result)["bundleIdentifier"].get<std::string>();
        return app;
    }
};

}  // namespace activation

std::optional<RunningApplication> clientFrontmostApplication(ClientCore& core) {
    return activation::ClientFrontmost::read(core);
}

AXResult<AXElement> clientFocusedWindow(ClientCore& core, std::int64_t pid) {
    auto a = core.call("ax.focused", Json{{"pid", pid}});
    // A failed call is reported just like an unresponsive application.
    if (!a.ok()) return {AXError::cannotComplete, 0};
    const auto error = static_cast<AXError>(a.result->value("error", std::int32_t(0)));
    if (error != AXError::success) return {error, 0};
    return {AXError::success, a.result->value("window", AXElement(0))};
}

void installActivationClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    // The handler keeps a plain pointer, so the System must outlive any delivery of this event.
    System* target = &system;
    core->setEventHandler("activation.did-activate", [target](const Json& event) {
        Notification n{kWorkspaceDidActivateApplicationNotification, std::nullopt, {}};
        n.userInfo["pid"] = plist::Value(event.value("pid", std::int64_t(0)));
        if (event.contains("bundleIdentifier") && event["bundleIdentifier"].is_string())
            n.userInfo["bundleIdentifier"] = plist::Value(event["bundleIdentifier"].get<std::string>());
        target->notificationCenter().post(n);
    });
}

}  // namespace platform::sim
