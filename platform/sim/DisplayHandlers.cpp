// Ops of the display concern: "display.*", "screens.*", "gamma.*", "virtual.*".
#include <memory>

#include "platform/sim/Concerns.h"
#include "platform/sim/DisplayWorld.h"

namespace platform::sim {

// Dereferences the lookup unchecked, so it relies on installDisplayConcern() having added the
// DisplayWorld to this world.
DisplayWorld& displaysOf(HandlerContext& c) { return *c.world.concern<DisplayWorld>(); }

// Finds the display through DisplayWorld::resolve(), so the field may hold an id, "main", a key or
// a UUID. The reference points into the world's display list: look it up again after anything that
// changes the list, because a transition replaces the whole list.
const SimDisplay& requireDisplay(HandlerContext& c, const Json& message, const char* key) {
    if (!message.contains(key)) throw BadRequest(std::string("missing field \"") + key + "\"");
    const SimDisplay* d = displaysOf(c).resolve(message[key]);
    if (!d) throw BadRequest("no display " + message[key].dump());
    return *d;
}

// A display failure travels as the "error" field of an ordinary reply, whereas a malformed message
// throws BadRequest.
Json displayErrorResult(DisplayError error) { return Json{{"error", code(error)}}; }

namespace {

// The online list includes displays that mirror another one; the active list leaves them out. Both
// put the main display first.
std::vector<DisplayID> listOf(DisplayWorld& w, const Json& m) {
    std::string kind = requireString(m, "kind");
    if (kind == "online") return w.onlineList();
    if (kind == "active") return w.activeList();
    throw BadRequest("field \"kind\" is neither \"online\" nor \"active\"");
}

void addDisplayOps(World& world) {
    world.addHandler("display.list", [](HandlerContext& c, const Json& m) {
        std::uint32_t max = requireUInt32(m, "max");
        auto ids = listOf(displaysOf(c), m);
        // Cuts from the end, so the main display survives: with three displays and a max of 2, the
        // reply holds main and the next one. A max of 0 gives an empty list and no error.
        if (ids.size() > max) ids.resize(max);
        return Json{{"error", 0}, {"displays", ids}};
    });
    world.addHandler("display.count", [](HandlerContext& c, const Json& m) {
        // Counts the whole list, with no limit applied, so a client can learn how large a "max"
        // display.list needs.
        return Json{{"error", 0}, {"count", listOf(displaysOf(c), m).size()}};
    });
    world.addHandler("display.main", [](HandlerContext& c, const Json&) {
        return Json{{"display", displaysOf(c).mainDisplay()}};
    });
    world.addHandler("display.info", [](HandlerContext& c, const Json& m) {
        // An unknown id is no error here: info() answers it with "known" set to false.
        return displaysOf(c).info(requireUInt32(m, "display"));
    });
    world.addHandler("display.modes", [](HandlerContext& c, const Json& m) {
        DisplayID id = requireUInt32(m, "display");
        bool duplicates = requireBool(m, "duplicates");
        Json modes = Json::array();
        // An offline or unknown display yields an empty array, not an error.
        if (const SimDisplay* d = displaysOf(c).online(id))
            for (const auto& mode : d->modes)
                if (duplicates || !mode.duplicateLowResolution) modes.push_back(toJson(mode));
        return Json{{"modes", modes}};
    });
    // Everything the single reads above would answer now, in one reply, for a
    // client that holds one reading (DisplayServices::holdOneReading). While a
    // fault is set on one of those reads the client is told to read live, so
    // that the fault still fires.
    world.addHandler("display.snapshot", [](HandlerContext& c, const Json&) {
        for (const auto& fault : c.world.faults())
            for (const char* op : {"display.list", "display.count", "display.main", "display.info", "display.modes"})
                if (faultHits(fault, op)) return Json{{"live", true}};
        DisplayWorld& w = displaysOf(c);
        Json displays = Json::array();
        // Walks offline displays too, since display.info also answers for them. Their entry has no
        // "modes", matching the empty answer of display.modes.
        for (const SimDisplay& d : w.state().displays) {
            Json entry{{"info", w.info(d.id)}};
            if (d.online) {
                Json modes = Json::array();
                // Modes go in unfiltered, including the low-resolution duplicates that
                // display.modes drops unless asked for them.
                for (const auto& mode : d.modes) modes.push_back(toJson(mode));
                entry["modes"] = std::move(modes);
            }
            displays.push_back(std::move(entry));
        }
        return Json{{"online", w.onlineList()}, {"active", w.activeList()}, {"main", w.mainDisplay()},
                    {"displays", std::move(displays)}};
    });

    world.addHandler("display.config.begin", [](HandlerContext& c, const Json&) {
        // The returned reference belongs to this connection; the other display.config ops look it
        // up under the same connection.
        return Json{{"error", 0}, {"config", displaysOf(c).beginConfiguration(c.connection)}};
    });
    world.addHandler("display.config.mode", [](HandlerContext& c, const Json& m) {
        // The initializer is positional: kind, display, mode id, x, y, mirror source. Fields that
        // a kind does not use stay 0.
        DisplayChange change{DisplayChange::Kind::mode, requireUInt32(m, "display"), requireInt32(m, "modeID"), 0, 0, 0};
        return displayErrorResult(displaysOf(c).addChange(c.connection, requireUInt64(m, "config"), change));
    });
    world.addHandler("display.config.origin", [](HandlerContext& c, const Json& m) {
        DisplayChange change{DisplayChange::Kind::origin, requireUInt32(m, "display"), 0, requireInt32(m, "x"),
                             requireInt32(m, "y"), 0};
        return displayErrorResult(displaysOf(c).addChange(c.connection, requireUInt64(m, "config"), change));
    });
    world.addHandler("display.config.mirror", [](HandlerContext& c, const Json& m) {
        // A source of 0 ends the display's mirroring.
        DisplayChange change{DisplayChange::Kind::mirror, requireUInt32(m, "display"), 0, 0, 0, requireUInt32(m, "source")};
        return displayErrorResult(displaysOf(c).addChange(c.connection, requireUInt64(m, "config"), change));
    });
    world.addHandler("display.config.complete", [](HandlerContext& c, const Json& m) {
        // Without "permanent" the new mode holds for now, but plugging the display in again brings
        // back the stored one.
        return displayErrorResult(displaysOf(c).completeConfiguration(c.connection, requireUInt64(m, "config"),
                                                             optionalBool(m, "permanent", false)));
    });
    world.addHandler("display.config.cancel", [](HandlerContext& c, const Json& m) {
        return displayErrorResult(displaysOf(c).cancelConfiguration(c.connection, requireUInt64(m, "config")));
    });

    world.addHandler("display.callback.register", [](HandlerContext& c, const Json&) {
        return Json{{"error", 0}, {"callback", displaysOf(c).registerCallback(c.connection)}};
    });
    world.addHandler("display.callback.remove", [](HandlerContext& c, const Json& m) {
        bool removed = displaysOf(c).removeCallback(c.connection, requireUInt64(m, "callback"));
        // An id that is unknown, already removed or registered by another connection answers
        // illegalArgument.
        return displayErrorResult(removed ? DisplayError::success : DisplayError::illegalArgument);
    });

    world.addHandler("screens.list", [](HandlerContext& c, const Json&) {
        Json list = Json::array();
        for (const auto& s : displaysOf(c).screens()) list.push_back(toJson(s));
        return Json{{"screens", list}};
    });
    world.addHandler("screens.safe-area", [](HandlerContext& c, const Json& m) {
        const DisplayID id = requireUInt32(m, "display");
        // Goes through the screens because the inset is capped at the screen's height. A display
        // that is offline, unknown or mirroring another has no screen of its own and falls through
        // to 0.
        for (const auto& s : displaysOf(c).screens())
            if (s.displayID == id)
                if (const SimDisplay* d = displaysOf(c).online(id)) return Json{{"top", std::min(d->safeAreaTop, s.frame.height())}};
        return Json{{"top", 0}};
    });
}

void addGammaOps(World& world) {
    world.addHandler("gamma.capacity", [](HandlerContext& c, const Json& m) {
        const SimDisplay* d = displaysOf(c).online(requireUInt32(m, "display"));
        // An offline display reports capacity 0, the same as one without gamma support.
        return Json{{"capacity", d ? d->gammaCapacity : 0}};
    });
    world.addHandler("gamma.get", [](HandlerContext& c, const Json& m) {
        auto result = displaysOf(c).transferTable(requireUInt32(m, "display"), requireUInt32(m, "capacity"));
        Json reply = displayErrorResult(result.error);
        // The "table" field is present on success alone, so a client has to look at "error" first.
        if (result.ok()) reply["table"] = toJson(result.value);
        return reply;
    });
    world.addHandler("gamma.set", [](HandlerContext& c, const Json& m) {
        DisplayID id = requireUInt32(m, "display");
        TransferTable table = tableFromJson(requireObject(m, "table"));
        // The connection is recorded as the table's owner, which lets gamma.restore or the closing
        // of the connection undo it.
        return displayErrorResult(displaysOf(c).setTransferTable(id, table, c.connection));
    });
    world.addHandler("gamma.restore", [](HandlerContext& c, const Json&) {
        // Drops just the tables this connection set, and reports success even when there are none.
        displaysOf(c).restoreGamma(c.connection);
        return Json{{"error", 0}};
    });
}

void addVirtualOps(World& world) {
    world.addHandler("virtual.available", [](HandlerContext& c, const Json&) {
        return Json{{"available", displaysOf(c).virtualDisplaySupport()}};
    });
    world.addHandler("virtual.create", [](HandlerContext& c, const Json& m) {
        auto descriptor = descriptorFromJson(requireObject(m, "descriptor"));
        auto result = displaysOf(c).createVirtual(c.connection, descriptor);
        Json reply = displayErrorResult(result.error);
        // The new display is still offline at this point; virtual.settings has to give it modes
        // before it joins the arrangement.
        if (result.ok()) reply["display"] = result.value;
        return reply;
    });
    world.addHandler("virtual.settings", [](HandlerContext& c, const Json& m) {
        DisplayID id = requireUInt32(m, "display");
        auto settings = settingsFromJson(requireObject(m, "settings"));
        // Refused with illegalArgument unless this connection created the display.
        return displayErrorResult(displaysOf(c).applyVirtualSettings(c.connection, id, settings));
    });
    world.addHandler("virtual.destroy", [](HandlerContext& c, const Json& m) {
        return displayErrorResult(displaysOf(c).destroyVirtual(c.connection, requireUInt32(m, "display")));
    });
}

}  // namespace

void installDisplayConcern(World& world, const ScenarioField& scenario) {
    auto concern = std::make_unique<DisplayWorld>(world);
    // Runs before the world receives the concern or a handler, so a scenario problem thrown here
    // leaves neither registered.
    concern->loadScenario(scenario);
    // The handlers fetch the concern through displaysOf() on each request, so it must belong to
    // the world before requests are served.
    world.addConcern(std::move(concern));
    addDisplayOps(world);
    addGammaOps(world);
    addVirtualOps(world);
}

}  // namespace platform::sim
