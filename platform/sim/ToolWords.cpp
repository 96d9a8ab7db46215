// The vistrel-sim words of the Finder tint and iPad concerns.
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "platform/sim/ToolConcerns.h"
#include "platform/sim/WordParsing.h"

namespace platform::sim {

// Shown to the user as it stands and not built from the parsers below, so a word, option or switch
// added to one of them has to be added here by hand as well.
const char* const kToolUsage =
    "  finder                            the Finder's folder tint and probes\n"
    "  finder set [--tint N] [--theme N] [--color R,G,B,A|none]\n"
    "                                    change the folder tint as the user would\n"
    "  finder probe <name> on|off [--returns E] [--arguments N]\n"
    "                                    remove or restore a probe: skyLight, workspace,\n"
    "                                    configuration or a configuration method\n"
    "  finder save commit|ignore|shift [count]\n"
    "                                    what the next saves commit\n"
    "  ipads                             the iPads, Sidecar and the frameworks\n"
    "  ipad attach|detach <ipad>         plug an iPad's USB cable in or out\n"
    "  ipad connect|disconnect <ipad>    connect or disconnect Sidecar as the user would\n"
    "  ipad set <ipad> paired|recent|known|offers on|off\n"
    "  ipad set <ipad> interface usb|network\n"
    "  ipad set <ipad> name <text>\n"
    "  sidecar next-connect succeed|fail|hang [error text]\n"
    "                                    how the next connect request ends\n"
    "  sidecar next-disconnect succeed|fail|hang\n"
    "                                    how the next disconnect request ends\n"
    "  sidecar frameworks <switch> on|off ...\n"
    "                                    switches: mobile-device, sidecar-core, shared-manager,\n"
    "                                    connect, disconnect, device-list\n"
    "  sidecar missing-functions [name,...]\n"
    "                                    MobileDevice functions that are not exported\n";

namespace {

using words::number;
using words::onOff;
using words::split;
using words::usageError;

// Turns the words after "finder" into one request; no words at all is the plain query. Every bad
// branch ends in usageError, and since the function ends on such a call without returning a value,
// it relies on that call throwing.
Json finderRequest(const std::vector<std::string>& a) {
    if (a.empty()) return Json{{"op", "admin.finder"}};
    const std::string& verb = a[0];
    if (verb == "set") {
        Json r{{"op", "admin.finder-set"}};
        if (a.size() == 1) usageError("\"finder set\" needs --tint, --theme or --color");
        // Options come in pairs after the verb: for set --tint 5 the loop reads words 1 and 2 and
        // stops at 3. A last option without its value is refused before a[i + 1] is read. An
        // option given twice keeps its last value, as the member is simply assigned again.
        for (std::size_t i = 1; i < a.size(); i += 2) {
            if (i + 1 >= a.size()) usageError("\"" + a[i] + "\" needs a value");
            const std::string& value = a[i + 1];
            if (a[i] == "--tint") r["tint"] = number<std::uint32_t>(value, "tint");
            else if (a[i] == "--theme") r["theme"] = number<std::uint32_t>(value, "theme");
            else if (a[i] == "--color") {
                if (value == "none") {
                    // "none" becomes an explicit null, so the request can tell a colour that is to
                    // be taken away from one that was not mentioned, whose member is left out.
                    r["color"] = nullptr;
                } else {
                    r["color"] = words::colourComponents(value, "--color takes R,G,B,A or none");
                }
            } else {
                usageError("unknown option \"" + a[i] + "\"");
            }
        }
        return r;
    }
    if (verb == "probe") {
        if (a.size() < 3) usageError("\"finder probe\" needs a probe and on or off");
        // Only the on or off word is checked here; the probe's name goes into the request as
        // typed.
        Json r{{"op", "admin.finder-probe"}, {"probe", a[1]}, {"present", onOff(a[2])}};
        // The pairs start at 3 here, after the verb, the probe and its state.
        for (std::size_t i = 3; i < a.size(); i += 2) {
            if (i + 1 >= a.size()) usageError("\"" + a[i] + "\" needs a value");
            // Kept as text exactly as typed, unlike the argument count, which has to parse as a
            // number.
            if (a[i] == "--returns") r["returns"] = a[i + 1];
            else if (a[i] == "--arguments") r["arguments"] = number<std::int32_t>(a[i + 1], "argument count");
            else usageError("unknown option \"" + a[i] + "\"");
        }
        return r;
    }
    if (verb == "save") {
        // The mode is not compared with the known ones here. Without a count the member is left
        // out of the request, so no default is chosen on this side.
        if (a.size() < 2 || a.size() > 3) usageError("\"finder save\" takes a mode and an optional count");
        Json r{{"op", "admin.finder-save"}, {"mode", a[1]}};
        if (a.size() == 3) r["count"] = number<std::int32_t>(a[2], "count");
        return r;
    }
    usageError("unknown finder word \"" + verb + "\"");
}

// Both the verb and the iPad are required before anything else is looked at, so "ipad attach"
// alone fails with the general message and not the one for its verb.
Json ipadRequest(const std::vector<std::string>& a) {
    if (a.size() < 2) usageError("\"ipad\" needs a word and an iPad");
    const std::string& verb = a[0];
    const std::string& ipad = a[1];
    if (verb == "attach" || verb == "detach" || verb == "connect" || verb == "disconnect") {
        if (a.size() != 2) usageError("wrong number of arguments for \"ipad " + verb + "\"");
        // The op's name is put together from the verb, "detach" giving "admin.ipad-detach". That
        // works because only the four verbs tested above get here; another verb added to that test
        // needs an op named the same way.
        return Json{{"op", "admin.ipad-" + verb}, {"ipad", ipad}};
    }
    if (verb == "set") {
        // The value is exactly one argument, so a name with spaces has to be quoted in the shell
        // or the count is wrong.
        if (a.size() != 4) usageError("\"ipad set\" takes an iPad, a property and a value");
        const std::string& property = a[2];
        const std::string& value = a[3];
        Json r{{"op", "admin.ipad-set"}, {"ipad", ipad}};
        // One property is set per request. The typed words are not always the member names:
        // "known" is sent as knownToSidecar and "offers" as offersAdditionalDisplay. Interface and
        // name are passed on as text, the others through onOff.
        if (property == "paired") r["paired"] = onOff(value);
        else if (property == "recent") r["recent"] = onOff(value);
        else if (property == "known") r["knownToSidecar"] = onOff(value);
        else if (property == "offers") r["offersAdditionalDisplay"] = onOff(value);
        else if (property == "interface") r["interface"] = value;
        else if (property == "name") r["name"] = value;
        else usageError("unknown iPad property \"" + property + "\"");
        return r;
    }
    usageError("unknown ipad word \"" + verb + "\"");
}

Json sidecarRequest(const std::vector<std::string>& a) {
    if (a.empty()) usageError("\"sidecar\" needs a word");
    const std::string& verb = a[0];
    if (verb == "next-connect") {
        if (a.size() < 2 || a.size() > 3) usageError("\"sidecar next-connect\" takes an outcome and an optional error text");
        // The outcome is sent as typed, and the error text only when a third word gave one.
        Json r{{"op", "admin.sidecar-next-connect"}, {"outcome", a[1]}};
        if (a.size() == 3) r["error"] = a[2];
        return r;
    }
    if (verb == "next-disconnect") {
        if (a.size() != 2) usageError("\"sidecar next-disconnect\" takes an outcome");
        return Json{{"op", "admin.sidecar-next-disconnect"}, {"outcome", a[1]}};
    }
    if (verb == "frameworks") {
        // The verb plus whole pairs is always an odd number of words: "frameworks connect off" has
        // 3 and passes, 4 words leave a switch without its state. This check is what lets the loop
        // read a[i + 1] without testing it.
        if (a.size() < 3 || a.size() % 2 == 0) usageError("\"sidecar frameworks\" takes pairs of a switch and on or off");
        Json r{{"op", "admin.sidecar-frameworks"}};
        for (std::size_t i = 1; i < a.size(); i += 2) {
            // The state is parsed before the switch is looked at, so a pair wrong in both reports
            // the state.
            bool on = onOff(a[i + 1]);
            if (a[i] == "mobile-device") r["mobileDevice"] = on;
            else if (a[i] == "sidecar-core") r["sidecarCore"] = on;
            else if (a[i] == "shared-manager") r["sharedManager"] = on;
            else if (a[i] == "connect") r["connectMethod"] = on;
            else if (a[i] == "disconnect") r["disconnectMethod"] = on;
            else if (a[i] == "device-list") r["deviceList"] = on;
            else usageError("unknown switch \"" + a[i] + "\"");
        }
        return r;
    }
    if (verb == "missing-functions") {
        if (a.size() > 2) usageError("\"sidecar missing-functions\" takes one comma-separated list");
        // With no list, or an empty one, the array is still sent, only empty, so the request says
        // that no names are given instead of not mentioning them.
        Json names = Json::array();
        if (a.size() == 2 && !a[1].empty())
            for (const std::string& name : split(a[1])) names.push_back(name);
        // Shares its op with "frameworks"; the two words differ only in the members they fill in.
        return Json{{"op", "admin.sidecar-frameworks"}, {"missingFunctions", names}};
    }
    usageError("unknown sidecar word \"" + verb + "\"");
}

}  // namespace

// An empty result means the command is not one of these four words, while a known command with bad
// arguments throws, so a caller can tell the two apart.
std::optional<Json> toolRequestFor(const std::string& command, const std::vector<std::string>& arguments) {
    if (command == "finder") return finderRequest(arguments);
    if (command == "ipad") return ipadRequest(arguments);
    if (command == "sidecar") return sidecarRequest(arguments);
    if (command == "ipads") {
        if (!arguments.empty()) usageError("wrong number of arguments for \"ipads\"");
        return Json{{"op", "admin.ipads"}};
    }
    return std::nullopt;
}

bool toolWordPrintsResult(const std::string& command, const std::vector<std::string>& arguments) {
    // Of the finder words only the bare query and "set" print; "probe" and "save" do not. The
    // empty test has to come first, as it keeps arguments[0] from being read when there is none.
    return command == "ipads" || (command == "finder" && (arguments.empty() || arguments[0] == "set"));
}

}  // namespace platform::sim
