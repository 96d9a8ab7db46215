// The events concern: "events.post", "admin.events" and the client's EventPosting.
#include <cmath>
#include <cstdio>
#include <deque>

#include "platform/core/System.h"
#include "platform/events/EventPosting.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/EventConcerns.h"
#include "platform/sim/PermissionConcerns.h"
#include "platform/sim/WordParsing.h"

namespace platform::sim {

const char* const kEventUsage = "  events                                      the events programs posted, oldest first\n";

namespace {

struct Posted {
    std::string process;
    PostedEvent event;
};

class EventWorld final : public Concern {
public:
    std::deque<Posted> posted;
    void describe(Json& state) const override { state["events"] = {{"posted", posted.size()}}; }
};

const char* postedName(EventType type) {
    switch (type) {
    case EventType::leftMouseDown: return "left-mouse-down";
    case EventType::leftMouseUp: return "left-mouse-up";
    case EventType::leftMouseDragged: return "left-mouse-dragged";
    case EventType::scrollWheel: return "scroll";
    default: return nullptr;
    }
}

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

Json toJson(const Posted& p) {
    Json e{{"process", p.process}, {"type", postedName(p.event.type)}, {"x", p.event.location.x},
           {"y", p.event.location.y}, {"data", p.event.userData}};
    if (p.event.type == EventType::scrollWheel) e["wheel1"] = p.event.wheel1, e["wheel2"] = p.event.wheel2;
    return e;
}

}  // namespace

void installEventConcern(World& world, const ScenarioField&) {
    world.addConcern(std::make_unique<EventWorld>());

    world.addHandler("events.post", [](HandlerContext& c, const Json& m) {
        Posted p;
        p.event.type = static_cast<EventType>(requireUInt32(m, "type"));
        const char* name = postedName(p.event.type);
        if (!name) throw BadRequest("events of type " + std::to_string(requireUInt32(m, "type")) + " cannot be posted");
        p.event.location = {requireNumber(m, "x"), requireNumber(m, "y")};
        if (!std::isfinite(p.event.location.x) || !std::isfinite(p.event.location.y))
            throw BadRequest("an event's location is finite");
        if (m.contains("wheel1")) p.event.wheel1 = requireInt32(m, "wheel1");
        if (m.contains("wheel2")) p.event.wheel2 = requireInt32(m, "wheel2");
        if (m.contains("data")) p.event.userData = static_cast<std::int64_t>(requireUInt64(m, "data"));
        // The window server drops what an untrusted process posts.
        if (!permissionGranted(c.world, "accessibility")) return Json{{"posted", false}};
        p.process = c.world.processName(c.connection);
        std::string line = std::string("post-event ") + name + " x=" + number(p.event.location.x) +
                           " y=" + number(p.event.location.y);
        if (p.event.type == EventType::scrollWheel)
            line += " wheel1=" + std::to_string(p.event.wheel1) + " wheel2=" + std::to_string(p.event.wheel2);
        line += " data=" + std::to_string(p.event.userData);
        c.world.log(line);
        auto& events = *c.world.concern<EventWorld>();
        events.posted.push_back(std::move(p));
        if (events.posted.size() > kPostedEventsKept) events.posted.pop_front();
        return Json{{"posted", true}};
    });
    world.addHandler("admin.events", [](HandlerContext& c, const Json&) {
        Json list = Json::array();
        for (const Posted& p : c.world.concern<EventWorld>()->posted) list.push_back(toJson(p));
        return Json{{"events", list}};
    });
}

std::optional<Json> eventRequestFor(const std::string& command, const std::vector<std::string>& arguments) {
    if (command != "events") return std::nullopt;
    if (!arguments.empty()) words::usageError("\"events\" takes no arguments");
    return Json{{"op", "admin.events"}};
}

namespace {

class ClientEventPosting final : public EventPosting {
public:
    explicit ClientEventPosting(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
    bool post(const PostedEvent& e) override {
        if (!postedName(e.type)) return false;
        Json fields{{"type", static_cast<std::uint32_t>(e.type)}, {"x", e.location.x}, {"y", e.location.y},
                    {"data", static_cast<std::uint64_t>(e.userData)}};
        if (e.type == EventType::scrollWheel) fields["wheel1"] = e.wheel1, fields["wheel2"] = e.wheel2;
        auto a = core_->call("events.post", fields);
        return a.ok() && a.result->value("posted", false);
    }

private:
    std::shared_ptr<ClientCore> core_;
};

}  // namespace

void installEventClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    system.provide<EventPosting>(std::make_shared<ClientEventPosting>(core));
}

}  // namespace platform::sim
