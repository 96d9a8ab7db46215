// Ops of the display concern: "display.*", "screens.*", "gamma.*", "virtual.*".
#include <memory>

#include "platform/sim/Concerns.h"
#include "platform/sim/DisplayWorld.h"

namespace platform::sim {

namespace {

DisplayWorld& displays(HandlerContext& c) { return *c.world.concern<DisplayWorld>(); }

Json errorResult(DisplayError error) { return Json{{"error", code(error)}}; }

std::vector<DisplayID> listOf(DisplayWorld& w, const Json& m) {
    std::string kind = requireString(m, "kind");
    if (kind == "online") return w.onlineList();
    if (kind == "active") return w.activeList();
    throw BadRequest("field \"kind\" is neither \"online\" nor \"active\"");
}

void addDisplayOps(World& world) {
    world.addHandler("display.list", [](HandlerContext& c, const Json& m) {
        std::uint32_t max = requireUInt32(m, "max");
        auto ids = listOf(displays(c), m);
        if (ids.size() > max) ids.resize(max);
        return Json{{"error", 0}, {"displays", ids}};
    });
    world.addHandler("display.count", [](HandlerContext& c, const Json& m) {
        return Json{{"error", 0}, {"count", listOf(displays(c), m).size()}};
    });
    world.addHandler("display.main", [](HandlerContext& c, const Json&) {
        return Json{{"display", displays(c).mainDisplay()}};
    });
    world.addHandler("display.info", [](HandlerContext& c, const Json& m) {
        return displays(c).info(requireUInt32(m, "display"));
    });
    world.addHandler("display.modes", [](HandlerContext& c, const Json& m) {
        DisplayID id = requireUInt32(m, "display");
        bool duplicates = requireBool(m, "duplicates");
        Json modes = Json::array();
        if (const SimDisplay* d = displays(c).online(id))
            for (const auto& mode : d->modes)
                if (duplicates || !mode.duplicateLowResolution) modes.push_back(toJson(mode));
        return Json{{"modes", modes}};
    });

    world.addHandler("display.config.begin", [](HandlerContext& c, const Json&) {
        return Json{{"error", 0}, {"config", displays(c).beginConfiguration(c.connection)}};
    });
    world.addHandler("display.config.mode", [](HandlerContext& c, const Json& m) {
        DisplayChange change{DisplayChange::Kind::mode, requireUInt32(m, "display"), requireInt32(m, "modeID"), 0, 0, 0};
        return errorResult(displays(c).addChange(c.connection, requireUInt64(m, "config"), change));
    });
    world.addHandler("display.config.origin", [](HandlerContext& c, const Json& m) {
        DisplayChange change{DisplayChange::Kind::origin, requireUInt32(m, "display"), 0, requireInt32(m, "x"),
                             requireInt32(m, "y"), 0};
        return errorResult(displays(c).addChange(c.connection, requireUInt64(m, "config"), change));
    });
    world.addHandler("display.config.mirror", [](HandlerContext& c, const Json& m) {
        DisplayChange change{DisplayChange::Kind::mirror, requireUInt32(m, "display"), 0, 0, 0, requireUInt32(m, "source")};
        return errorResult(displays(c).addChange(c.connection, requireUInt64(m, "config"), change));
    });
    world.addHandler("display.config.complete", [](HandlerContext& c, const Json& m) {
        return errorResult(displays(c).completeConfiguration(c.connection, requireUInt64(m, "config"),
                                                             optionalBool(m, "permanent", false)));
    });
    world.addHandler("display.config.cancel", [](HandlerContext& c, const Json& m) {
        return errorResult(displays(c).cancelConfiguration(c.connection, requireUInt64(m, "config")));
    });

    world.addHandler("display.callback.register", [](HandlerContext& c, const Json&) {
        return Json{{"error", 0}, {"callback", displays(c).registerCallback(c.connection)}};
    });
    world.addHandler("display.callback.remove", [](HandlerContext& c, const Json& m) {
        bool removed = displays(c).removeCallback(c.connection, requireUInt64(m, "callback"));
        return errorResult(removed ? DisplayError::success : DisplayError::illegalArgument);
    });

    world.addHandler("screens.list", [](HandlerContext& c, const Json&) {
        Json list = Json::array();
        for (const auto& s : displays(c).screens()) list.push_back(toJson(s));
        return Json{{"screens", list}};
    });
    world.addHandler("screens.safe-area", [](HandlerContext& c, const Json& m) {
        const DisplayID id = requireUInt32(m, "display");
        for (const auto& s : displays(c).screens())
            if (s.displayID == id)
                if (const SimDisplay* d = displays(c).online(id)) return Json{{"top", std::min(d->safeAreaTop, s.frame.height())}};
        return Json{{"top", 0}};
    });
}

void addGammaOps(World& world) {
    world.addHandler("gamma.capacity", [](HandlerContext& c, const Json& m) {
        const SimDisplay* d = displays(c).online(requireUInt32(m, "display"));
        return Json{{"capacity", d ? d->gammaCapacity : 0}};
    });
    world.addHandler("gamma.get", [](HandlerContext& c, const Json& m) {
        auto result = displays(c).transferTable(requireUInt32(m, "display"), requireUInt32(m, "capacity"));
        Json reply = errorResult(result.error);
        if (result.ok()) reply["table"] = toJson(result.value);
        return reply;
    });
    world.addHandler("gamma.set", [](HandlerContext& c, const Json& m) {
        DisplayID id = requireUInt32(m, "display");
        TransferTable table = tableFromJson(requireObject(m, "table"));
        return errorResult(displays(c).setTransferTable(id, table, c.connection));
    });
    world.addHandler("gamma.restore", [](HandlerContext& c, const Json&) {
        displays(c).restoreGamma(c.connection);
        return Json{{"error", 0}};
    });
}

void addVirtualOps(World& world) {
    world.addHandler("virtual.available", [](HandlerContext& c, const Json&) {
        return Json{{"available", displays(c).virtualDisplaySupport()}};
    });
    world.addHandler("virtual.create", [](HandlerContext& c, const Json& m) {
        auto descriptor = descriptorFromJson(requireObject(m, "descriptor"));
        auto result = displays(c).createVirtual(c.connection, descriptor);
        Json reply = errorResult(result.error);
        if (result.ok()) reply["display"] = result.value;
        return reply;
    });
    world.addHandler("virtual.settings", [](HandlerContext& c, const Json& m) {
        DisplayID id = requireUInt32(m, "display");
        auto settings = settingsFromJson(requireObject(m, "settings"));
        return errorResult(displays(c).applyVirtualSettings(c.connection, id, settings));
    });
    world.addHandler("virtual.destroy", [](HandlerContext& c, const Json& m) {
        return errorResult(displays(c).destroyVirtual(c.connection, requireUInt32(m, "display")));
    });
}

}  // namespace

void installDisplayConcern(World& world, const ScenarioField& scenario) {
    auto concern = std::make_unique<DisplayWorld>(world);
    concern->loadScenario(scenario);
    world.addConcern(std::move(concern));
    addDisplayOps(world);
    addGammaOps(world);
    addVirtualOps(world);
}

}  // namespace platform::sim
