// The vistrel-sim words "mouse", "key", "secure-input" and "taps": single
// input events as the hardware makes them (they pass the event taps), secure
// event input, and the taps' knobs.
#include "platform/sim/TapConcerns.h"
#include "platform/sim/WordParsing.h"

namespace platform::sim {

// Turns the words of a command line into JSON requests for the simulated world. tapRequestFor gets
// the command and the arguments behind it, lets positional split them into plain words and
// options, and has mouseEvent or keyEvent build one event for an "admin.input" request.
// "secure-input" and "taps" become admin requests of their own. Wrong usage goes to usageError,
// which the code after it counts on not to return, while a command that is not handled here gives
// nullopt.
const char* const kTapUsage =
    "  mouse move|drag <x> <y> [--button B]        one mouse-moved (or dragged) event\n"
    "  mouse down|up <x> <y> [--button B] [--count N]  one button event with its click count\n"
    "  mouse scroll <lines> [--at X Y]             one scroll-wheel event (lines on the vertical axis)\n"
    "  key down|up|flags <key code> [--repeat] [--flags N]  one key event (flags: a modifier key)\n"
    "  key media <key type> down|up [--repeat]     one media key (system-defined, subtype 8)\n"
    "                                    points in the screen convention (y up); --to <process>\n"
    "                                    sends the events to that process as its own\n"
    "  secure-input [on|off]             secure event input (a password field has the focus)\n"
    "  taps [disable timeout|user-input [--process P]]  the event taps; disable them (timeout: the active ones)\n";

namespace tapwords {

using words::number;
using words::usageError;

// One set serves all the words, and a builder reads just the options it needs: --count with "mouse
// move" is parsed and has no effect.
struct TapWordOptions {
    std::string to;
    std::string button = "left";
    std::int32_t count = 1;
    std::uint64_t flags = 0;
    bool repeat = false;
    // Stays empty without --at, so "mouse scroll" can tell a missing point from 0, 0.
    std::optional<std::pair<double, double>> at;
    std::string process;
};

// Positional arguments, then options.
std::vector<std::string> positional(const std::vector<std::string>& all, TapWordOptions& o) {
    std::vector<std::string> a;
    // Index 0 is the verb, which the callers read from all[0] themselves: "down 10 20 --count 2"
    // gives {"10", "20"} and a count of 2.
    std::size_t i = 1;
    // Only a leading "--" ends the positional words, so a negative coordinate such as "-5" is
    // still one of them.
    for (; i < all.size() && all[i].rfind("--", 0) != 0; ++i) a.push_back(all[i]);
    for (; i < all.size(); ++i) {
        const std::string& option = all[i];
        // Takes the next argument whatever it looks like and moves i onto it, so the loop goes on
        // behind the value. The reference "option" still names the option itself in the error
        // text.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= all.size()) usageError("\"" + option + "\" needs a value");
            return all[++i];
        };
        if (option == "--to") o.to = value();
        else if (option == "--button") o.button = value();
        else if (option == "--count") o.count = number<std::int32_t>(value(), "click count");
        else if (option == "--flags") o.flags = number<std::uint64_t>(value(), "flags");
        else if (option == "--repeat") o.repeat = true;
        else if (option == "--process") o.process = value();
        else if (option == "--at") {
            // Each value() call moves i, so x has to be read before y: "--at 3 4" gives x 3 and y
            // 4.
            double x = number<double>(value(), "x");
            o.at = std::pair{x, number<double>(value(), "y")};
        } else usageError("unknown option \"" + option + "\"");
    }
    return a;
}

EventType buttonType(const std::string& verb, const std::string& button) {
    // The number is the row in the table below; -1 has no row and must not get past the check.
    const int kind = button == "left" ? 0 : button == "right" ? 1 : button == "other" ? 2 : -1;
    if (kind < 0) usageError("unknown button \"" + button + "\"");
    static const EventType types[3][3] = {
        {EventType::leftMouseDown, EventType::leftMouseUp, EventType::leftMouseDragged},
        {EventType::rightMouseDown, EventType::rightMouseUp, EventType::rightMouseDragged},
        {EventType::otherMouseDown, EventType::otherMouseUp, EventType::otherMouseDragged}};
    // Columns are down, up, dragged. A verb other than "down" or "up" lands in the dragged column,
    // so callers check the verb first.
    return types[kind][verb == "down" ? 0 : verb == "up" ? 1 : 2];
}

Json typed(EventType type) { return Json{{"type", static_cast<std::uint32_t>(type)}}; }

Json mouseEvent(const std::string& verb, const std::vector<std::string>& a, const TapWordOptions& o) {
    auto need = [&](std::size_t n) {
        if (a.size() != n) usageError("wrong number of arguments for \"mouse " + verb + "\"");
    };
    if (verb == "scroll") {
        need(1);
        if (!o.at) usageError("\"mouse scroll\" needs --at X Y (where the wheel turns)");
        const std::int32_t lines = number<std::int32_t>(a[0], "lines");
        Json e = typed(EventType::scrollWheel);
        e["lines"] = lines;
        // A line counts as 10 units of dy: 3 lines give 30.0 and -2 lines give -20.0.
        e["dy"] = lines * 10.0;
        e["x"] = o.at->first, e["y"] = o.at->second;
        return e;
    }
    need(2);
    const double x = number<double>(a[0], "coordinate"), y = number<double>(a[1], "coordinate");
    Json e;
    if (verb == "move") e = typed(EventType::mouseMoved);
    else if (verb == "drag" || verb == "down" || verb == "up") e = typed(buttonType(verb, o.button));
    else usageError("unknown mouse word \"" + verb + "\"");
    e["x"] = x, e["y"] = y;
    // Only a press or a release carries a click count; moved and dragged events go without the
    // field.
    if (verb == "down" || verb == "up") e["clickCount"] = o.count;
    return e;
}

Json keyEvent(const std::string& verb, const std::vector<std::string>& a, const TapWordOptions& o) {
    if (verb == "media") {
        if (a.size() != 2) usageError("\"key media\" needs a key type and down or up");
        const std::int64_t keyType = number<std::int64_t>(a[0], "key type");
        // The key type has to fit 16 bits, because it is packed above the two low bytes of data1.
        if (keyType < 0 || keyType > 0xFFFF) usageError("a key type is 0...65535");
        if (a[1] != "down" && a[1] != "up") usageError("expected down or up, not \"" + a[1] + "\"");
        const std::int64_t state = a[1] == "down" ? 10 : 11;
        Json e = typed(EventType::systemDefined);
        e["subtype"] = 8;
        // The key type sits above bit 16, the state in the second byte and the repeat mark in bit
        // 0. Key type 16 pressed gives 16 * 65536 + 10 * 256 = 1051136, and 1051137 with --repeat.
        e["data1"] = keyType * 65536 + state * 256 + (o.repeat ? 1 : 0);
        return e;
    }
    if (a.size() != 1) usageError("wrong number of arguments for \"key " + verb + "\"");
    const std::uint16_t code = number<std::uint16_t>(a[0], "key code");
    // An unknown verb falls through to flagsChanged here; the next line rejects it before an event
    // is built.
    EventType type = verb == "down" ? EventType::keyDown : verb == "up" ? EventType::keyUp : EventType::flagsChanged;
    if (verb != "down" && verb != "up" && verb != "flags") usageError("unknown key word \"" + verb + "\"");
    Json e = typed(type);
    e["keyCode"] = code;
    e["modifiers"] = o.flags;
    e["repeat"] = o.repeat;
    return e;
}

}  // namespace tapwords

std::optional<Json> tapRequestFor(const std::string& command, const std::vector<std::string>& all) {
    using namespace tapwords;
    if (command == "secure-input") {
        // The tap state holds the secure input flag too, so this asks the same as "taps" alone.
        if (all.empty()) return Json{{"op", "admin.taps"}};
        if (all.size() != 1) usageError("\"secure-input\" takes on or off");
        return Json{{"op", "admin.secure-input"}, {"on", words::onOff(all[0])}};
    }
    if (command == "taps") {
        if (all.empty()) return Json{{"op", "admin.taps"}};
        TapWordOptions o;
        std::vector<std::string> a = positional(all, o);
        if (all[0] != "disable" || a.size() != 1) usageError("\"taps\" takes: disable timeout|user-input [--process P]");
        // The reason is passed on as typed; the "admin.tap-disable" handler is what checks it.
        Json request{{"op", "admin.tap-disable"}, {"reason", a[0]}};
        if (!o.process.empty()) request["process"] = o.process;
        return request;
    }
    // Not an error: nullopt tells the caller that the command is none of these words.
    if (command != "mouse" && command != "key") return std::nullopt;
    if (all.empty()) usageError("\"" + command + "\" needs a word");
    TapWordOptions o;
    std::vector<std::string> a = positional(all, o);
    Json event = command == "mouse" ? mouseEvent(all[0], a, o) : keyEvent(all[0], a, o);
    Json request{{"op", "admin.input"}, {"events", Json::array({event})}};
    // "to" is left out unless --to named a process.
    if (!o.to.empty()) request["to"] = o.to;
    return request;
}

// Without arguments these two words ask for the tap state, so there is an answer to show; with
// arguments they change something.
bool tapWordPrintsResult(const std::string& command, const std::vector<std::string>& arguments) {
    return (command == "secure-input" || command == "taps") && arguments.empty();
}

}  // namespace platform::sim
