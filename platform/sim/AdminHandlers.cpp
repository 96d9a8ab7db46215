// Ops of vistrel-sim ("admin.*"): what a person or a test does to the world
// from outside any application, and the knobs that force failures.
#include "platform/sim/Concerns.h"
#include "platform/sim/DisplayWorld.h"

namespace platform::sim {

namespace {

// Registers the operations that change the simulated displays from outside any application, along
// with the switches that force failures. Most display handlers take the same path: find the
// display named in the message, throw BadRequest if the request makes no sense for it, then call
// the display concern and turn its DisplayError into the reply. A request that is refused up front
// therefore differs from an operation that the displays themselves reject. The handlers hold no
// state of their own: faults and the action log live in the World, the rest in the display
// concern.
const SimDisplay& onlineArg(HandlerContext& c, const Json& m, const char* key = "display") {
    const SimDisplay& d = requireDisplay(c, m, key);
    if (!d.online) throw BadRequest("display " + std::to_string(d.id) + " is not online");
    return d;
}

}  // namespace

void installAdminConcern(World& world, const ScenarioField&) {
    world.addHandler("admin.displays", [](HandlerContext& c, const Json&) {
        Json state;
        // describe() writes the display concern's whole state, and the reply passes on just two
        // members of it.
        displaysOf(c).describe(state);
        return Json{{"displays", state["displays"]}, {"main", state["main"]}};
    });
    world.addHandler("admin.modes", [](HandlerContext& c, const Json& m) {
        // Does not ask for an online display, so the modes of an unplugged one can be listed too.
        const SimDisplay& d = requireDisplay(c, m);
        Json modes = Json::array();
        for (const auto& mode : d.modes) modes.push_back(toJson(mode));
        return Json{{"display", d.id}, {"current", d.currentModeID}, {"modes", modes}};
    });
    world.addHandler("admin.state", [](HandlerContext& c, const Json&) { return c.world.describe(); });

    world.addHandler("admin.plug", [](HandlerContext& c, const Json& m) {
        // Uses requireDisplay, not onlineArg, because the display to plug in must be offline.
        const SimDisplay& d = requireDisplay(c, m);
        bool newID = optionalBool(m, "newID", false);
        if (d.online) throw BadRequest("display " + std::to_string(d.id) + " is already plugged in");
        if (d.isVirtual) throw BadRequest("virtual displays come and go with their process");
        // Filled in by plug() with the ID the display comes back under, which matters to the
        // caller when newID asks for a fresh one. It starts at 0 in case plug() does not set it.
        DisplayID as = 0;
        DisplayError error = displaysOf(c).plug(d.id, newID, as);
        Json reply = displayErrorResult(error);
        reply["display"] = as;
        return reply;
    });
    world.addHandler("admin.unplug", [](HandlerContext& c, const Json& m) {
        const SimDisplay& d = onlineArg(c, m);
        if (d.isVirtual) throw BadRequest("virtual displays come and go with their process");
        return displayErrorResult(displaysOf(c).unplug(d.id));
    });
    world.addHandler("admin.move", [](HandlerContext& c, const Json& m) {
        DisplayID id = onlineArg(c, m).id;
        // The values are kind, display, mode, x, y and mirror source, with 0 where the kind has no
        // use for one. Moving display 2 to (1440, 0) gives {origin, 2, 0, 1440, 0, 0}.
        DisplayChange change{DisplayChange::Kind::origin, id, 0, requireInt32(m, "x"), requireInt32(m, "y"), 0};
        return displayErrorResult(displaysOf(c).applyChanges({change}));
    });
    world.addHandler("admin.set-mode", [](HandlerContext& c, const Json& m) {
        const SimDisplay& d = onlineArg(c, m);
        std::int32_t modeID = requireInt32(m, "modeID");
        // The mode must be one of this display's own, so an unknown number is refused before any
        // change is attempted.
        if (!d.mode(modeID)) throw BadRequest("display " + std::to_string(d.id) + " has no mode " + std::to_string(modeID));
        DisplayChange change{DisplayChange::Kind::mode, d.id, modeID, 0, 0, 0};
        return displayErrorResult(displaysOf(c).applyChanges({change}));
    });
    world.addHandler("admin.mirror", [](HandlerContext& c, const Json& m) {
        DisplayID id = onlineArg(c, m).id;
        DisplayID source = onlineArg(c, m, "source").id;
        // Compared after both arguments have been resolved to online displays, so the test is on
        // display IDs.
        if (id == source) throw BadRequest("a display cannot mirror itself");
        return displayErrorResult(displaysOf(c).applyChanges({{DisplayChange::Kind::mirror, id, 0, 0, 0, source}}));
    });
    world.addHandler("admin.unmirror", [](HandlerContext& c, const Json& m) {
        DisplayID id = onlineArg(c, m).id;
        // The same kind of change as "admin.mirror", but with source 0, which stands for no source
        // and so ends the mirroring.
        return displayErrorResult(displaysOf(c).applyChanges({{DisplayChange::Kind::mirror, id, 0, 0, 0, 0}}));
    });

    world.addHandler("admin.set-gamma", [](HandlerContext& c, const Json& m) {
        DisplayID id = onlineArg(c, m).id;
        TransferTable table = tableFromJson(requireObject(m, "table"));
        // Owned by nobody: stays until replaced, reset or the display goes.
        return displayErrorResult(displaysOf(c).setTransferTable(id, table, 0));
    });
    world.addHandler("admin.get-gamma", [](HandlerContext& c, const Json& m) {
        const SimDisplay& d = onlineArg(c, m);
        // A display with capacity 0 is still asked for one entry, so the request is never for an
        // empty table. The reply below gives the real capacity, 0 included.
        auto result = displaysOf(c).transferTable(d.id, d.gammaCapacity ? d.gammaCapacity : 1);
        Json reply = displayErrorResult(result.error);
        reply["display"] = d.id;
        reply["capacity"] = d.gammaCapacity;
        reply["set"] = d.gamma.has_value();
        // The table is added only when the read succeeded; on an error the reply still carries the
        // capacity and whether a table is set.
        if (result.ok()) reply["table"] = toJson(result.value);
        return reply;
    });
    world.addHandler("admin.reset-gamma", [](HandlerContext& c, const Json& m) {
        return displayErrorResult(displaysOf(c).resetGamma(onlineArg(c, m).id));
    });

    world.addHandler("admin.log", [](HandlerContext& c, const Json& m) {
        // The lines are copied before the log is cleared, so a clearing request still returns what
        // it removes.
        Json lines = c.world.actionLog();
        if (optionalBool(m, "clear", false)) c.world.clearActionLog();
        return Json{{"lines", lines}};
    });

    // Knobs: {"action": "fail", "target": op, "code", "count"?}, {"action": "delay", "target",
    // "seconds", "count"?}, {"action": "settle", "seconds"},
    // {"action": "virtual-displays", "available"}, {"action": "clear"}.
    world.addHandler("admin.fault", [](HandlerContext& c, const Json& m) {
        std::string action = requireString(m, "action");
        // Gives -1 when there is no count, a value no request can name because explicit counts
        // start at 1. Only "fail" and "delay" call it, so the other actions ignore the field.
        auto count = [&]() -> int {
            if (!m.contains("count")) return -1;
            std::int32_t n = requireInt32(m, "count");
            if (n < 1) throw BadRequest("field \"count\" must be at least 1");
            return n;
        };
        if (action == "fail" || action == "delay") {
            World::Fault fault;
            fault.op = requireString(m, "target");
            // rfind with position 0 is a prefix test: "admin.plug" is refused, "appearance.set" is
            // accepted. Keeping faults off the admin operations means "clear" can still be reached
            // while faults are active.
            if (fault.op.empty() || fault.op.rfind("admin.", 0) == 0)
                throw BadRequest("faults apply to application ops, not \"" + fault.op + "\"");
            if (action == "fail") {
                std::int32_t errorCode = requireInt32(m, "code");
                // 0 is the number replies use for success, so it could not express a failure.
                if (errorCode == 0) throw BadRequest("field \"code\" must not be 0");
                fault.errorCode = errorCode;
            } else {
                fault.delay = Seconds(requireNumber(m, "seconds"));
                // Both ends are allowed: 0 and 3600 pass, while -1 and 3601 are refused before the
                // fault is added.
                if (fault.delay < Seconds::zero() || fault.delay > Seconds(3600)) throw BadRequest("field \"seconds\" must be within 0 to 3600");
            }
            fault.remaining = count();
            c.world.addFault(fault);
        } else if (action == "settle") {
            double seconds = requireNumber(m, "seconds");
            if (seconds < 0 || seconds > 3600) throw BadRequest("field \"seconds\" must be within 0 to 3600");
            displaysOf(c).setSettleDelay(Seconds(seconds));
        } else if (action == "virtual-displays") {
            displaysOf(c).setVirtualDisplaySupport(requireBool(m, "available"));
        } else if (action == "clear") {
            // The knobs are kept in two places, faults in the World and the others in the display
            // concern, so clearing has to reach both.
            c.world.clearFaults();
            displaysOf(c).resetKnobs();
        } else {
            throw BadRequest("unknown fault action \"" + action + "\"");
        }
        return Json{{"error", 0}};
    });
}

}  // namespace platform::sim
