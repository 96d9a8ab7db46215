// The Finder concern: "finder.*" for programs, "admin.finder*" for vistrel-sim.
#include "platform/sim/FinderWorld.h"

#include <cmath>
#include <cstdio>

#include "platform/sim/ToolConcerns.h"

namespace platform::sim {

namespace {

// Keeps one icon appearance configuration for the whole simulated world and answers the requests
// that probe, read, save and override it. The scenario sets the starting values, and the handlers
// then work on the same FinderWorld. A program's save goes through the save mode, which may drop
// or alter it, while "admin.finder-set" writes the fields directly. This fixed table gives the
// starting method signatures and the method names that can be probed; removals touch only the
// concern's copy, so a removed method can be restored from here.
const std::map<std::string, SimMethodSignature>& defaultSignatures() {
    static const std::map<std::string, SimMethodSignature> signatures{
        {"iconAppearanceTheme", {"I", 2}},   {"iconTintColorName", {"I", 2}},
        {"otherIconTintColor", {"^{CGColor=}", 2}}, {"save", {"v", 2}},
        {"setIconTintColorName:", {"v", 3}}, {"setOtherIconTintColor:", {"v", 3}},
    };
    return signatures;
}

// For the log only: components are shortened to six significant digits, and sRGB is left unnamed.
// An sRGB colour reads "1,0.5,0,1", and one in a space called "gray" reads "gray:0.5,1".
std::string describeColour(const std::optional<SimTintColour>& colour) {
    if (!colour) return "none";
    std::string text = colour->space == "sRGB" ? "" : colour->space + ":";
    for (std::size_t i = 0; i < colour->components.size(); ++i) {
        char number[32];
        std::snprintf(number, sizeof number, "%g", colour->components[i]);
        text += (i ? "," : "") + std::string(number);
    }
    return text;
}

FinderWorld& finder(HandlerContext& c) { return *c.world.concern<FinderWorld>(); }

FinderWorld::SaveMode saveModeFrom(const std::string& text) {
    if (text == "commit") return FinderWorld::SaveMode::commit;
    if (text == "ignore") return FinderWorld::SaveMode::ignore;
    if (text == "shift") return FinderWorld::SaveMode::shift;
    throw BadRequest("field \"mode\" is none of \"commit\", \"ignore\", \"shift\"");
}

const char* toString(FinderWorld::SaveMode mode) {
    switch (mode) {
    case FinderWorld::SaveMode::commit: return "commit";
    case FinderWorld::SaveMode::ignore: return "ignore";
    case FinderWorld::SaveMode::shift: return "shift";
    }
    return "commit";
}

}  // namespace

FinderWorld::FinderWorld(World& world) : signatures(defaultSignatures()), world_(world) {}

Json FinderWorld::toJson(const std::optional<SimTintColour>& colour) {
    // No colour is written as null, which colourFromJson reads back as no colour.
    if (!colour) return nullptr;
    return Json{{"space", colour->space}, {"components", colour->components}};
}

std::optional<SimTintColour> FinderWorld::colourFromJson(const Json& value) {
    if (value.is_null()) return std::nullopt;
    SimTintColour colour;
    // Points at the value itself for a plain array, which keeps the default sRGB space, or at the
    // "components" of an object.
    const Json* components = &value;
    if (value.is_object()) {
        colour.space = requireString(value, "space");
        components = &requireArray(value, "components");
    }
    // An accepted colour has one to five components, whichever form it came in. Their values must
    // be finite but are not held to a range.
    if (!components->is_array() || components->empty() || components->size() > 5)
        throw BadRequest("a colour is null, [r, g, b, a] or {\"space\", \"components\"}");
    for (const Json& c : *components) {
        if (!c.is_number() || !std::isfinite(c.get<double>())) throw BadRequest("colour components are numbers");
        colour.components.push_back(c.get<double>());
    }
    return colour;
}

void FinderWorld::loadScenario(const ScenarioField& root) {
    // Without a "finder" section the defaults declared in the class stay.
    if (!root.has("finder")) return;
    ScenarioField f = root["finder"];
    f.requireObject();
    theme = f.uint32Or("theme", 0);
    tint = f.uint32Or("tint", 0);
    if (f.has("color")) {
        // The parser is shared with the requests and throws BadRequest; here its message is
        // reported against the scenario's "color" field instead.
        try {
            colour = colourFromJson(f["color"].value);
        } catch (const BadRequest& bad) {
            f["color"].fail(bad.what());
        }
    }
    skyLight = f.booleanOr("skyLight", true);
    workspaceMethod = f.booleanOr("workspaceMethod", true);
    configuration = f.booleanOr("configuration", true);
    if (f.has("missingMethods")) {
        ScenarioField missing = f["missingMethods"];
        // Erasing a name that is not in the map does nothing.
        for (std::size_t i = 0; i < missing.size(); ++i) signatures.erase(missing.at(i).string());
    }
}

void FinderWorld::save(std::uint32_t newTint, std::optional<SimTintColour> newColour) {
    // The mode is copied before the countdown, which may reset it. With "ignore" for 2 saves, the
    // first leaves 1; the second reaches 0 and restores commit, but is itself still ignored; the
    // third is committed. A remaining count of -1 fails the test and so lasts until the mode is
    // changed.
    SaveMode mode = saveMode;
    if (saveModeRemaining > 0 && --saveModeRemaining == 0) {
        saveMode = SaveMode::commit;
        saveModeRemaining = -1;
    }
    switch (mode) {
    case SaveMode::commit:
        break;
    case SaveMode::ignore:
        world_.log("finder save ignored tint=" + std::to_string(newTint) + " color=" + describeColour(newColour));
        return;
    case SaveMode::shift:
        // The first component moves towards the middle, so one between 0 and 1 stays there: 0.8
        // becomes 0.55 and 0.2 becomes 0.45. The tint is then kept as asked. Without a colour the
        // tint moves instead, from 3 to 4 or from 10 round to 0.
        if (newColour && !newColour->components.empty()) {
            double& first = newColour->components.front();
            first = first >= 0.5 ? first - 0.25 : first + 0.25;
        } else {
            newTint = (newTint + 1) % 11;
        }
        break;
    }
    tint = newTint;
    colour = std::move(newColour);
    // Logs what was stored, so a shifted save shows the altered values, while an ignored one shows
    // the values asked for.
    world_.log("finder save tint=" + std::to_string(tint) + " color=" + describeColour(colour));
}

Json FinderWorld::settings() const { return Json{{"theme", theme}, {"tint", tint}, {"color", toJson(colour)}}; }

Json FinderWorld::configurationSnapshot() const {
    Json methods = Json::object();
    // Removed methods are simply absent. The rest are listed even when "exists" is false, so a
    // reader has to look at both.
    for (const auto& [selector, signature] : signatures)
        methods[selector] = Json{{"returns", signature.returns}, {"arguments", signature.arguments}};
    Json snapshot = settings();
    snapshot["exists"] = configuration;
    snapshot["methods"] = methods;
    return snapshot;
}

void FinderWorld::describe(Json& state) const {
    Json f = configurationSnapshot();
    f["skyLight"] = skyLight;
    f["workspaceMethod"] = workspaceMethod;
    f["save"] = Json{{"mode", toString(saveMode)}, {"remaining", saveModeRemaining}};
    state["finder"] = f;
}

void installFinderConcern(World& world, const ScenarioField& scenario) {
    FinderWorld& concern = world.addConcern(std::make_unique<FinderWorld>(world));
    concern.loadScenario(scenario);

    world.addHandler("finder.probe", [](HandlerContext& c, const Json&) {
        FinderWorld& f = finder(c);
        // The workspace counts as present only while skyLight is too. Its own flag is left alone,
        // so restoring skyLight brings back the earlier answer.
        return Json{{"skyLight", f.skyLight}, {"workspace", f.skyLight && f.workspaceMethod}};
    });
    world.addHandler("finder.configuration", [](HandlerContext& c, const Json&) {
        return finder(c).configurationSnapshot();
    });
    world.addHandler("finder.save", [](HandlerContext& c, const Json& m) {
        std::uint32_t tint = requireUInt32(m, "tint");
        // The colour must be given even when there is none: null means no colour, and a missing
        // field is an error.
        if (!m.contains("color")) throw BadRequest("missing field \"color\"");
        std::optional<SimTintColour> colour = FinderWorld::colourFromJson(m["color"]);
        finder(c).save(tint, std::move(colour));
        return Json::object();
    });

    // vistrel-sim: the user picks a colour in the Finder.
    world.addHandler("admin.finder", [](HandlerContext& c, const Json&) {
        Json state;
        finder(c).describe(state);
        return state["finder"];
    });
    world.addHandler("admin.finder-set", [](HandlerContext& c, const Json& m) {
        FinderWorld& f = finder(c);
        // All fields are parsed before the first is assigned, so a bad colour leaves the theme and
        // the tint as they were.
        std::optional<std::uint32_t> theme, tint;
        if (m.contains("theme")) theme = requireUInt32(m, "theme");
        if (m.contains("tint")) tint = requireUInt32(m, "tint");
        // A missing "color" keeps the current colour, while null clears it. The optional alone
        // could not tell the two apart.
        bool setColour = m.contains("color");
        std::optional<SimTintColour> colour = setColour ? FinderWorld::colourFromJson(m["color"]) : std::nullopt;
        // These writes go around save, so the save mode neither alters them nor counts them.
        if (theme) f.theme = *theme;
        if (tint) f.tint = *tint;
        if (setColour) f.colour = colour;
        c.world.log("finder set tint=" + std::to_string(f.tint) + " color=" + describeColour(f.colour) +
                    " theme=" + std::to_string(f.theme));
        return f.settings();
    });
    // {"probe": "skyLight" | "workspace" | "configuration" | <selector>, "present": bool,
    //  "returns"?: encoding, "arguments"?: count}
    world.addHandler("admin.finder-probe", [](HandlerContext& c, const Json& m) {
        FinderWorld& f = finder(c);
        std::string probe = requireString(m, "probe");
        bool present = requireBool(m, "present");
        if (probe == "skyLight") {
            f.skyLight = present;
        } else if (probe == "workspace") {
            f.workspaceMethod = present;
        } else if (probe == "configuration") {
            // The fixed table is asked, not the concern's map, or a removed method could not be
            // named again to restore it.
            f.configuration = present;
        } else if (defaultSignatures().count(probe)) {
            if (!present) {
                f.signatures.erase(probe);
            } else {
                // Starts from the default signature, not the current one: an earlier override of
                // "returns" is lost unless this request repeats it.
                SimMethodSignature signature = defaultSignatures().at(probe);
                if (m.contains("returns")) signature.returns = requireString(m, "returns");
                if (m.contains("arguments")) signature.arguments = requireInt32(m, "arguments");
                f.signatures[probe] = signature;
            }
        } else {
            throw BadRequest("no finder probe \"" + probe + "\"");
        }
        c.world.log("finder probe " + probe + (present ? " present" : " removed"));
        return Json{{"error", 0}};
    });
    // {"mode": "commit" | "ignore" | "shift", "count"?: saves}
    world.addHandler("admin.finder-save", [](HandlerContext& c, const Json& m) {
        FinderWorld& f = finder(c);
        FinderWorld::SaveMode mode = saveModeFrom(requireString(m, "mode"));
        int remaining = -1;
        if (m.contains("count")) {
            remaining = requireInt32(m, "count");
            if (remaining < 1) throw BadRequest("field \"count\" must be at least 1");
        }
        f.saveMode = mode;
        // Commit is the mode a countdown ends in, so a count given with it is checked but not
        // kept.
        f.saveModeRemaining = mode == FinderWorld::SaveMode::commit ? -1 : remaining;
        return Json{{"error", 0}};
    });
}

void installToolConcerns(World& world, const ScenarioField& scenario) {
    installFinderConcern(world, scenario);
    installSidecarConcern(world, scenario);
}

}  // namespace platform::sim
