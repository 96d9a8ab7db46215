// Ops of the Spaces and desktop-picture concern: "spaces.*", "desktop.*" and
// their vistrel-sim words ("admin.space-*", "admin.desktop-*").
#include "platform/core/PropertyList.h"
#include "platform/sim/DisplayWorld.h"
#include "platform/sim/SpacesWorld.h"

namespace platform::sim {

namespace {

// Translates JSON requests into calls on the Spaces state and turns the results back into JSON.
// installSpacesConcern creates that state, loads the scenario into it and then adds the handlers,
// which each find the state again through spacesOf and so need the concern to be on the world. A
// refusal takes one of two forms: desktop.set returns it as data with a code and domain, while the
// admin ops throw BadRequest. toJson and desktopOptionsFromJson are the two directions of one
// options format, and the scenario loader uses the same parser, so a picture's options meet the
// same checks from either source.
SpacesWorld& spacesOf(HandlerContext& c) { return *c.world.concern<SpacesWorld>(); }

// An error without a code is sent as 1, because 0 is what tells the caller that the request
// succeeded.
Json statusResult(const Status& status) {
    if (status) return Json{{"error", 0}};
    return Json{{"error", status.error().code.value_or(1)}, {"domain", status.error().domain},
                {"message", status.error().message}};
}

// For vistrel-sim: a refusal is a failure reply with the reason.
Json adminStatus(const Status& status) {
    if (!status) throw BadRequest(status.error().message);
    return Json{{"error", 0}};
}

Json colourJson(const DesktopColour& c) { return Json::array({c.red, c.green, c.blue, c.alpha}); }

}  // namespace

// Unset options are left out rather than written with a default, so desktopOptionsFromJson reads
// back the same set and unset fields.
Json toJson(const DesktopImageOptions& options) {
    Json j = Json::object();
    if (options.imageScaling) j["imageScaling"] = *options.imageScaling;
    if (options.allowClipping) j["allowClipping"] = *options.allowClipping;
    if (options.fillColor) j["fillColor"] = colourJson(*options.fillColor);
    return j;
}

// Absent fields stay unset, which leaves the choice of default to renderDesktop. Keys it does not
// know are ignored; pictureFromScenario depends on that, since it passes a whole record that may
// also hold "url", "path" and "colour".
DesktopImageOptions desktopOptionsFromJson(const Json& value) {
    if (!value.is_object()) throw BadRequest("options are an object");
    DesktopImageOptions options;
    if (value.contains("imageScaling")) {
        std::uint32_t scaling = requireUInt32(value, "imageScaling");
        // renderDesktop later casts this number to DesktopImageScaling, so 4 and above are refused
        // here.
        if (scaling > 3) throw BadRequest("field \"imageScaling\" is 0 to 3");
        options.imageScaling = scaling;
    }
    if (value.contains("allowClipping")) options.allowClipping = requireBool(value, "allowClipping");
    if (value.contains("fillColor")) {
        const Json& c = requireArray(value, "fillColor");
        // The size and the element types are checked before the get<double>() calls below. The
        // range is not checked: channel() clamps each component to 0 to 1 when the colour is
        // drawn.
        if (c.size() != 4 || !std::all_of(c.begin(), c.end(), [](const Json& x) { return x.is_number(); }))
            throw BadRequest("field \"fillColor\" is [red, green, blue, alpha]");
        options.fillColor = DesktopColour{c[0].get<double>(), c[1].get<double>(), c[2].get<double>(), c[3].get<double>()};
    }
    return options;
}

// The scenario loader looks up DisplayWorld and its screens, so the display concern must be on the
// world before this runs.
void installSpacesConcern(World& world, const ScenarioField& scenario) {
    SpacesWorld& state = world.addConcern(std::make_unique<SpacesWorld>(world));
    state.loadScenario(scenario);

    world.addHandler("spaces.separate", [](HandlerContext& c, const Json&) {
        return Json{{"separate", spacesOf(c).separateSpaces()}};
    });
    world.addHandler("spaces.managed", [](HandlerContext& c, const Json&) {
        auto value = spacesOf(c).managedDisplaySpaces();
        // Nothing comes back only while the reading is switched off. A world without screens still
        // answers "available": true, with an empty array.
        if (!value) return Json{{"available", false}};
        return Json{{"available", true}, {"spaces", plist::toTypedJson(*value)}};
    });
    world.addHandler("desktop.picture", [](HandlerContext& c, const Json& m) {
        DisplayID screen = requireUInt32(m, "display");
        auto picture = spacesOf(c).picture(screen);
        // picture() gives nothing for display 0, an offline display or one that mirrors another,
        // so those get "screen": false instead of a failure.
        if (!picture) return Json{{"screen", false}};
        Json result{{"screen", true}, {"options", toJson(picture->options)}};
        // A plain colour with no file behind it has no url, and the key is then left out.
        if (picture->url) result["url"] = *picture->url;
        return result;
    });
    world.addHandler("desktop.set", [](HandlerContext& c, const Json& m) {
        DisplayID screen = requireUInt32(m, "display");
        std::string url = requireString(m, "url");
        DesktopImageOptions options = desktopOptionsFromJson(requireObject(m, "options"));
        // No Space is passed, so the picture goes to the screen's current Space. The process name
        // only ends up in the log line.
        return statusResult(spacesOf(c).setPicture(screen, url, options, c.world.processName(c.connection)));
    });

    // ---- vistrel-sim --------------------------------------------------------
    world.addHandler("admin.spaces", [](HandlerContext& c, const Json&) {
        Json state;
        // describe fills both "spaces" and "desktop"; only the first is returned here.
        spacesOf(c).describe(state);
        return state["spaces"];
    });
    world.addHandler("admin.space-add", [](HandlerContext& c, const Json& m) {
        bool fullscreen = optionalBool(m, "fullscreen", false);
        std::string owner = m.contains("owner") ? requireString(m, "owner") : "";
        // "switch" defaults to the value of "fullscreen": a request with only "fullscreen": true
        // adds the Space and shows it, while a plain desktop Space is added without leaving the
        // current one.
        auto id = spacesOf(c).addSpace(requireDisplay(c, m).id, fullscreen, owner, optionalBool(m, "switch", fullscreen));
        if (!id) throw BadRequest(id.error().message);
        return Json{{"error", 0}, {"space", *id}};
    });
    world.addHandler("admin.space-switch", [](HandlerContext& c, const Json& m) {
        return adminStatus(spacesOf(c).switchSpace(requireDisplay(c, m).id, requireUInt64(m, "space")));
    });
    world.addHandler("admin.space-remove", [](HandlerContext& c, const Json& m) {
        return adminStatus(spacesOf(c).removeSpace(requireUInt64(m, "space")));
    });
    world.addHandler("admin.space-separate", [](HandlerContext& c, const Json& m) {
        spacesOf(c).setSeparateSpaces(requireBool(m, "separate"));
        return Json{{"error", 0}};
    });
    world.addHandler("admin.space-framework", [](HandlerContext& c, const Json& m) {
        spacesOf(c).setManagedSpacesAvailable(requireBool(m, "available"));
        // "malformed" defaults to false, so a plain on or off request also ends an earlier
        // garbling.
        spacesOf(c).setManagedSpacesMalformed(optionalBool(m, "malformed", false));
        return Json{{"error", 0}};
    });
    world.addHandler("admin.desktop", [](HandlerContext& c, const Json&) {
        SpacesWorld& spaces = spacesOf(c);
        Json list = Json::array();
        for (const ScreenInfo& screen : c.world.concern<DisplayWorld>()->screens()) {
            auto picture = spaces.picture(screen.displayID);
            auto space = spaces.currentSpace(screen.displayID);
            if (!picture || !space) continue;
            // Here an empty url stands for a picture without a file, where desktop.picture leaves
            // the key out.
            list.push_back({{"display", screen.displayID}, {"space", space->id}, {"url", picture->url.value_or("")},
                            {"options", toJson(picture->options)}});
        }
        return Json{{"screens", list}, {"lag", spaces.lag().count()}};
    });
    world.addHandler("admin.desktop-set", [](HandlerContext& c, const Json& m) {
        DisplayID screen = requireDisplay(c, m).id;
        std::string url = requireString(m, "url");
        // Missing options become an empty object, so the new picture has none set; it does not
        // inherit those of the picture it replaces.
        DesktopImageOptions options = desktopOptionsFromJson(m.contains("options") ? m["options"] : Json::object());
        std::optional<std::uint64_t> space;
        if (m.contains("space")) space = requireUInt64(m, "space");
        return adminStatus(spacesOf(c).setPicture(screen, url, options, "admin", space));
    });
    world.addHandler("admin.desktop-fail", [](HandlerContext& c, const Json& m) {
        DisplayID screen = requireDisplay(c, m).id;
        std::optional<std::int64_t> code;
        // A null or missing code leaves the optional empty, which makes setFailure clear the
        // forced failure.
        if (m.contains("code") && !m["code"].is_null()) code = requireInt32(m, "code");
        spacesOf(c).setFailure(screen, code);
        return Json{{"error", 0}};
    });
    world.addHandler("admin.desktop-lag", [](HandlerContext& c, const Json& m) {
        double seconds = requireNumber(m, "seconds");
        // Written as a negated range so that a NaN, which fails both comparisons, is refused too.
        if (!(seconds >= 0 && seconds <= 600)) throw BadRequest("the lag is 0 to 600 seconds");
        spacesOf(c).setLag(Seconds(seconds));
        return Json{{"error", 0}};
    });
}

}  // namespace platform::sim
