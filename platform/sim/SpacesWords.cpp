// The vistrel-sim words of the Spaces and desktop-picture concern.
#include <QFileInfo>
#include <QUrl>

#include "platform/sim/SpacesWorld.h"
#include "platform/sim/WordParsing.h"

namespace platform::sim {

// Turns the command words "space" and "desktop" into the JSON requests that the admin ops take,
// and holds their usage text. spacesRequestFor picks the parser by command and returns nothing for
// a command of another concern. Without arguments either word asks for the current state;
// otherwise the first argument is the verb that selects the op. Argument counts, numbers and
// on/off values are checked here, while the display is passed on as typed.
const char* const kSpacesUsage =
    "  space                             every screen's Spaces (JSON)\n"
    "  space add <display>               add a desktop Space\n"
    "  space fullscreen <display> [app]  add a fullscreen Space and show it\n"
    "  space switch <display> <space>    show another Space, as the user would\n"
    "  space remove <space>              close a Space\n"
    "  space separate on|off             displays have separate Spaces\n"
    "  space framework on|off|malformed  restore, remove or garble the managed-Spaces reading\n"
    "  desktop                           every screen's desktop picture (JSON)\n"
    "  desktop set <display> <file|URL> [--space N] [--scaling 0-3] [--clipping on|off]\n"
    "              [--fill R,G,B,A]      set a desktop picture as the user would\n"
    "  desktop fail <display> <code>|off make setting a screen's picture fail\n"
    "  desktop lag <seconds>             new pictures show this much later\n";

namespace {

using words::number;
using words::onOff;
using words::usageError;

// Both bounds are inclusive and count the verb itself, so "space add 2" has two arguments. Callers
// put this before a comma or on its own line ahead of any a[1] or a[2], because those reads rely
// on the count having been checked.
void need(const std::vector<std::string>& a, std::size_t lo, std::size_t hi, const std::string& word) {
    if (a.size() < lo || a.size() > hi) usageError("wrong number of arguments for \"" + word + "\"");
}

Json spaceRequest(const std::vector<std::string>& a) {
    if (a.empty()) return Json{{"op", "admin.spaces"}};
    const std::string& verb = a[0];
    if (verb == "add") return need(a, 2, 2, "space add"), Json{{"op", "admin.space-add"}, {"display", a[1]}};
    if (verb == "fullscreen") {
        need(a, 2, 3, "space fullscreen");
        // No "switch" field is needed: the op shows a new fullscreen Space unless told otherwise.
        Json r{{"op", "admin.space-add"}, {"display", a[1]}, {"fullscreen", true}};
        if (a.size() == 3) r["owner"] = a[2];
        return r;
    }
    if (verb == "switch")
        return need(a, 3, 3, "space switch"),
               Json{{"op", "admin.space-switch"}, {"display", a[1]}, {"space", number<std::uint64_t>(a[2], "Space")}};
    if (verb == "remove")
        return need(a, 2, 2, "space remove"), Json{{"op", "admin.space-remove"}, {"space", number<std::uint64_t>(a[1], "Space")}};
    if (verb == "separate") return need(a, 2, 2, "space separate"), Json{{"op", "admin.space-separate"}, {"separate", onOff(a[1])}};
    if (verb == "framework") {
        need(a, 2, 2, "space framework");
        // The reading has to be available for garbling to show, since an unavailable one returns
        // no entries at all.
        if (a[1] == "malformed") return Json{{"op", "admin.space-framework"}, {"available", true}, {"malformed", true}};
        return Json{{"op", "admin.space-framework"}, {"available", onOff(a[1])}};
    }
    // No return follows, so this function relies on usageError not coming back.
    usageError("unknown space word \"" + verb + "\"");
}

Json desktopRequest(const std::vector<std::string>& a) {
    if (a.empty()) return Json{{"op", "admin.desktop"}};
    const std::string& verb = a[0];
    if (verb == "set") {
        if (a.size() < 3) usageError("\"desktop set\" needs a display and a picture");
        QString picture = QString::fromStdString(a[2]);
        std::string url = picture.startsWith("file:")
                              ? a[2]
                              : QUrl::fromLocalFile(QFileInfo(picture).absoluteFilePath()).toString(QUrl::FullyEncoded).toStdString();
        Json r{{"op", "admin.desktop-set"}, {"display", a[1]}, {"url", url}};
        Json options = Json::object();
        // Options are read as name and value pairs from index 3: in "set 1 a.png --space 4", a[3]
        // is the name and a[4] its value. When an option is repeated the last one wins.
        for (std::size_t i = 3; i < a.size(); i += 2) {
            if (i + 1 >= a.size()) usageError("\"" + a[i] + "\" needs a value");
            const std::string& value = a[i + 1];
            // The Space is a field of the request itself; the other three belong to the picture's
            // options object.
            if (a[i] == "--space") r["space"] = number<std::uint64_t>(value, "Space");
            else if (a[i] == "--scaling") options["imageScaling"] = number<std::uint32_t>(value, "scaling");
            else if (a[i] == "--clipping") options["allowClipping"] = onOff(value);
            else if (a[i] == "--fill") options["fillColor"] = words::colourComponents(value, "--fill takes R,G,B,A");
            else {
                usageError("unknown option \"" + a[i] + "\"");
            }
        }
        r["options"] = options;
        return r;
    }
    if (verb == "fail") {
        need(a, 3, 3, "desktop fail");
        // "off" keeps the null code, which the handler takes as clearing the failure.
        Json r{{"op", "admin.desktop-fail"}, {"display", a[1]}, {"code", nullptr}};
        if (a[2] != "off") r["code"] = number<std::int32_t>(a[2], "error code");
        return r;
    }
    if (verb == "lag") return need(a, 2, 2, "desktop lag"), Json{{"op", "admin.desktop-lag"}, {"seconds", number<double>(a[1], "seconds")}};
    usageError("unknown desktop word \"" + verb + "\"");
}

}  // namespace

std::optional<Json> spacesRequestFor(const std::string& command, const std::vector<std::string>& arguments) {
    if (command == "space") return spaceRequest(arguments);
    if (command == "desktop") return desktopRequest(arguments);
    return std::nullopt;
}

}  // namespace platform::sim
