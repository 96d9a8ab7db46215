// The vistrel-sim word "input": what a person does with the mouse and keyboard.
#include "platform/sim/InputConcerns.h"
#include "platform/sim/WordParsing.h"

#include "platform/events/KeyCodes.h"

namespace platform::sim {

const char* const kInputUsage =
    "  input key <key code> [--modifiers N]        press and release a key\n"
    "  input type <text>                           type the text: each character's key of the US\n"
    "                                    keyboard (with Shift where it needs it), down and up\n"
    "  input scroll <dx> <dy> [--at X Y]           turn the scroll wheel (pixels)\n"
    "  input click <x> <y> [--button B] [--count N]  press and release a button there\n"
    "  input drag <x1> <y1> <x2> <y2> [--button B] drag from one point to another\n"
    "  input move <x> <y>                          move the pointer\n"
    "                                    points in the screen convention (y up); B is left,\n"
    "                                    right or other; --to <process> sends the events to\n"
    "                                    that process instead of another application\n";

namespace {

using words::number;
using words::usageError;
namespace keys = platform::keys;

// The three event types of one button, so that click and drag need no case for each button.
struct Buttons {
    EventType down, up, dragged;
};

Buttons buttons(const std::string& name) {
    if (name == "left") return {EventType::leftMouseDown, EventType::leftMouseUp, EventType::leftMouseDragged};
    if (name == "right") return {EventType::rightMouseDown, EventType::rightMouseUp, EventType::rightMouseDragged};
    if (name == "other") return {EventType::otherMouseDown, EventType::otherMouseUp, EventType::otherMouseDragged};
    // There is no return after this: usageError must throw.
    usageError("unknown button \"" + name + "\"");
}

// The key of the US keyboard that types a character, and whether it needs Shift.
std::optional<std::pair<std::uint16_t, bool>> keyTyping(char c) {
    // Return and Tab are settled here, before the lookup in the key table.
    if (c == '\n') return std::pair{keys::kReturn, false};
    if (c == '\t') return std::pair{keys::kTab, false};
    return keys::keyTyping(c);
}

// Leaves out the movement and the modifiers. Absent fields keep their defaults when the world
// reads the event, and makeInput then works out the movement of moves and drags.
Json event(EventType type, double x, double y) {
    return Json{{"type", static_cast<std::uint32_t>(type)}, {"x", x}, {"y", y}};
}

}  // namespace

// Splits the words into positional arguments and options, then lets the verb build its events. It
// sends nothing, and errors leave through usageError, so a request that is returned is complete.
std::optional<Json> inputRequestFor(const std::string& command, const std::vector<std::string>& all) {
    if (command != "input") return std::nullopt;
    if (all.empty()) usageError("\"input\" needs a word");
    const std::string verb = all[0];
    // Positional arguments, then options.
    std::vector<std::string> a;
    std::size_t i = 1;
    // Only a double dash ends the positional arguments, so negative numbers pass: in "scroll 0 -30
    // --at 100 200" the positionals are 0 and -30. After the first option, a word that is neither
    // an option nor an option's value is an error.
    for (; i < all.size() && all[i].rfind("--", 0) != 0; ++i) a.push_back(all[i]);
    std::string to, button = "left";
    std::uint64_t modifiers = 0;
    std::int32_t count = 1;
    std::optional<std::pair<double, double>> at;
    // Options are read before the verb is looked at, so one that a verb has no use for, such as
    // --count with drag, is accepted and has no effect.
    for (; i < all.size(); ++i) {
        const std::string& option = all[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= all.size()) usageError("\"" + option + "\" needs a value");
            // Moves i onto the value, so the loop's own increment then goes to the next option.
            return all[++i];
        };
        if (option == "--to") to = value();
        else if (option == "--button") button = value();
        else if (option == "--modifiers") modifiers = number<std::uint64_t>(value(), "modifiers");
        else if (option == "--count") count = number<std::int32_t>(value(), "click count");
        else if (option == "--at") {
            // Each call of value() takes the next word, so x has to be read before y.
            double x = number<double>(value(), "x");
            at = std::pair{x, number<double>(value(), "y")};
        } else usageError("unknown option \"" + option + "\"");
    }
    auto need = [&](std::size_t n) {
        if (a.size() != n) usageError("wrong number of arguments for \"input " + verb + "\"");
    };
    // Indexes without a bounds check, so need() must have confirmed the number of arguments first.
    auto coordinate = [&](std::size_t k) { return number<double>(a[k], "coordinate"); };
    Json events = Json::array();
    if (verb == "key") {
        need(1);
        std::uint16_t key = number<std::uint16_t>(a[0], "key code");
        for (EventType type : {EventType::keyDown, EventType::keyUp})
            events.push_back({{"type", static_cast<std::uint32_t>(type)}, {"keyCode", key}, {"modifiers", modifiers}});
    } else if (verb == "type") {
        need(1);
        if (a[0].empty()) usageError("\"input type\" needs some text");
        for (char c : a[0]) {
            auto key = keyTyping(c);
            // Throws before any request exists, so a text with one character that has no key is
            // refused whole and never typed in part.
            if (!key) usageError(std::string("no key of the US keyboard types \"") + c + "\"");
            // Shift is added for this character only: "aB" gives down and up of the A key without
            // it, then down and up of the B key with it, each also carrying the --modifiers bits.
            const std::uint64_t flags = modifiers | (key->second ? keys::kShift : 0);
            for (EventType type : {EventType::keyDown, EventType::keyUp})
                events.push_back({{"type", static_cast<std::uint32_t>(type)}, {"keyCode", key->first}, {"modifiers", flags}});
        }
    } else if (verb == "scroll") {
        need(2);
        Json e{{"type", static_cast<std::uint32_t>(EventType::scrollWheel)}, {"dx", number<double>(a[0], "dx")},
               {"dy", number<double>(a[1], "dy")}, {"modifiers", modifiers}};
        if (at) e["x"] = at->first, e["y"] = at->second;
        else usageError("\"input scroll\" needs --at X Y (where the wheel turns)");
        events.push_back(e);
    } else if (verb == "click") {
        need(2);
        Buttons b = buttons(button);
        double x = coordinate(0), y = coordinate(1);
        // Always one press and one release. --count 2 does not repeat them; it marks both events
        // with clickCount 2, so a whole double click takes one request with count 1 and another
        // with count 2.
        for (EventType type : {b.down, b.up}) {
            Json e = event(type, x, y);
            e["clickCount"] = count;
            e["modifiers"] = modifiers;
            events.push_back(e);
        }
    } else if (verb == "drag") {
        need(4);
        Buttons b = buttons(button);
        double x1 = coordinate(0), y1 = coordinate(1), x2 = coordinate(2), y2 = coordinate(3);
        events.push_back(event(b.down, x1, y1));
        // A drag from (0, 0) to (100, 40) gives down at (0, 0), dragged at (50, 20), dragged at
        // (100, 40) and up at (100, 40). The second drag brings the pointer to the end point
        // before the button is released.
        events.push_back(event(b.dragged, (x1 + x2) / 2, (y1 + y2) / 2));
        events.push_back(event(b.dragged, x2, y2));
        events.push_back(event(b.up, x2, y2));
    } else if (verb == "move") {
        need(2);
        events.push_back(event(EventType::mouseMoved, coordinate(0), coordinate(1)));
    } else {
        usageError("unknown input word \"" + verb + "\"");
    }
    Json request{{"op", "admin.input"}, {"events", events}};
    // Left out when empty, so --to with an empty name is the same as no --to.
    if (!to.empty()) request["to"] = to;
    return request;
}

}  // namespace platform::sim
