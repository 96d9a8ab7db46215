// The vistrel-sim words of the windows concern.
#include "platform/core/Json.h"
#include "platform/sim/WindowsWorld.h"
#include "platform/sim/WordParsing.h"

namespace platform::sim {

const char* const kWindowsUsage =
    "  windows [--on-screen] [--controls]  every window, front to back (JSON); with --controls,\n"
    "                                    each with its controls as \"window controls\" gives them\n"
    "  windows number-list on|off        remove or restore the window-number list function\n"
    "  windows-at <x> <y>                the windows at a point, topmost first (JSON)\n"
    "  window move <number> <x> <y>      move a window (global points), as its owner would\n"
    "  window resize <number> <w> <h>    resize a window\n"
    "  window front|hide <number>        order a window front or out\n"
    "  window controls <number>          the window's controls: role, title, frame (global points), enabled, value (JSON)\n"
    "  window minimize <number>          minimise a window into the Dock (front restores it)\n"
    "  window unresponsive <pid> on|off  the application stops or starts answering Accessibility\n"
    "  mission-control on|off [display]  cover the displays (or one) with the overview\n";

namespace {

using words::number;
using words::onOff;
using words::usageError;

// The count covers the verb too: "window move 7 10 20" arrives as {"move", "7", "10", "20"}, so
// its branch asks for 4. The test is for an exact count, so surplus words are refused as well.
void need(const std::vector<std::string>& a, std::size_t count, const std::string& word) {
    if (a.size() != count) usageError("wrong number of arguments for \"" + word + "\"");
}

}  // namespace

// Turns a command line, already split into its word and its arguments, into the request to send.
// Each known word either returns a request or ends in a usage error, and an unknown word falls
// through to the end.
std::optional<Json> windowsRequestFor(const std::string& command, const std::vector<std::string>& a) {
    if (command == "windows") {
        // Tested before the options, since number-list is a subcommand with its own op. The comma
        // operator runs need() before the request is built, so a[1] is read after the count has
        // been checked; the branches under "window" use the same form.
        if (!a.empty() && a[0] == "number-list")
            return need(a, 2, "windows number-list"), Json{{"op", "admin.window-list-function"}, {"available", onOff(a[1])}};
        Json request{{"op", "admin.windows"}};
        // The options may come in either order. A repeated one fails its contains() test and drops
        // to the last branch, so "--controls --controls" is a usage error too.
        for (const std::string& option : a) {
            if (option == "--on-screen" && !request.contains("options")) request["options"] = window_list::onScreenOnly;
            else if (option == "--controls" && !request.contains("controls")) request["controls"] = true;
            else usageError("unknown windows word \"" + option + "\"");
        }
        return request;
    }
    if (command == "windows-at") {
        need(a, 2, "windows-at");
        return Json{{"op", "admin.windows-at"}, {"x", number<double>(a[0], "x")}, {"y", number<double>(a[1], "y")}};
    }
    if (command == "window") {
        // The next line reads a[0], so it depends on usageError not returning.
        if (a.empty()) usageError("\"window\" needs a word");
        const std::string& verb = a[0];
        // Move and resize share one op and differ in the fields they send: x and y here, width and
        // height below. The pair that is left out is the part the request does not speak of.
        if (verb == "move")
            return need(a, 4, "window move"), Json{{"op", "admin.window-frame"}, {"number", number<std::uint32_t>(a[1], "window")},
                                                   {"x", number<double>(a[2], "x")}, {"y", number<double>(a[3], "y")}};
        if (verb == "resize")
            return need(a, 4, "window resize"),
                   Json{{"op", "admin.window-frame"}, {"number", number<std::uint32_t>(a[1], "window")},
                        {"width", number<double>(a[2], "width")}, {"height", number<double>(a[3], "height")}};
        // Both verbs become one op. Its "front" field is true for "front" and false for "hide".
        if (verb == "front" || verb == "hide")
            return need(a, 2, "window " + verb),
                   Json{{"op", "admin.window-order"}, {"number", number<std::uint32_t>(a[1], "window")}, {"front", verb == "front"}};
        if (verb == "controls")
            return need(a, 2, "window controls"),
                   Json{{"op", "admin.window-controls"}, {"number", number<std::uint32_t>(a[1], "window")}};
        if (verb == "minimize")
            return need(a, 2, "window minimize"),
                   Json{{"op", "admin.window-minimize"}, {"number", number<std::uint32_t>(a[1], "window")}};
        if (verb == "unresponsive")
            return need(a, 3, "window unresponsive"),
                   Json{{"op", "admin.ax-unresponsive"}, {"pid", number<std::int32_t>(a[1], "pid")}, {"on", onOff(a[2])}};
        // Reached when no verb matched, as every branch above returns.
        usageError("unknown window word \"" + verb + "\"");
    }
    if (command == "mission-control") {
        // Takes one or two arguments, so the exact test in need() does not fit here.
        if (a.empty() || a.size() > 2) usageError("wrong number of arguments for \"mission-control\"");
        Json r{{"op", "admin.mission-control"}, {"on", onOff(a[0])}};
        // The display goes out as the text that was typed; unlike the window numbers above, it is
        // not parsed on this side. Without it the request has no "display" field.
        if (a.size() == 2) r["display"] = a[1];
        return r;
    }
    // An empty result means that the word does not belong to this concern, which is different from
    // a usage error.
    return std::nullopt;
}

// Renders the reply to a request from windowsRequestFor. The check on the next line keeps a word
// that merely acts silent; the controls of a window come out as compact JSON, and the other words
// as a table.
std::string windowsText(const std::string& command, const std::vector<std::string>& a, const Json& result) {
    if (!windowsWordPrintsResult(command, a)) return {};
    if (command == "window") return platform::json::compact(result.value("controls", Json::array()));
    // One line a window, front to back: number, layer, owner, bounds, alpha, title, state.
    std::string text;
    // A row longer than this is cut by snprintf, which also ends it with a zero. Owner names are
    // limited to 12 bytes and titles to 60 before they are formatted.
    char line[512];
    for (const Json& w : result.value("windows", Json::array())) {
        // A window without bounds prints as zeros. Four entries are read below, so bounds that are
        // present must hold x, y, width and height in that order.
        Json b = w.value("bounds", Json::array({0, 0, 0, 0}));
        // The strings made within this call live until the whole statement ends, so their c_str()
        // pointers hold while snprintf reads them. Absent fields take quiet defaults: on screen,
        // not click-through, alpha 1, no title.
        std::snprintf(line, sizeof line, "%6u  layer %-11d %-12s pid %-7lld %6.0f,%-6.0f %5.0fx%-5.0f alpha %.3g%s%s%s\n",
                      w.value("number", 0u), w.value("layer", 0), w.value("ownerName", std::string()).substr(0, 12).c_str(),
                      static_cast<long long>(w.value("ownerPID", std::int64_t(0))), b[0].get<double>(), b[1].get<double>(),
                      b[2].get<double>(), b[3].get<double>(), w.value("alpha", 1.0),
                      w.value("name", std::string()).empty() ? "" : ("  \"" + w.value("name", std::string()).substr(0, 60) + "\"").c_str(),
                      w.value("onScreen", true) ? "" : "  (off screen)", w.value("clickThrough", false) ? "  (click-through)" : "");
        text += line;
    }
    if (result.contains("topmost")) text += "topmost " + std::to_string(result.value("topmost", 0u)) + "\n";
    // Printed when the reply has the field and it is false; a reply without it says nothing about
    // the list function.
    if (result.contains("numberList") && !result.value("numberList", true)) text += "(the window-number list function is removed)\n";
    return text;
}

// Must agree with the branches of windowsText: a word that returns true here needs a rendering
// there. Only "controls" prints among the window verbs, and mission-control falls to the last line
// and gives false.
bool windowsWordPrintsResult(const std::string& command, const std::vector<std::string>& a) {
    if (command == "windows") return a.empty() || a[0] != "number-list";
    if (command == "window") return !a.empty() && a[0] == "controls";
    return command == "windows-at";
}

}  // namespace platform::sim
