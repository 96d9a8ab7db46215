// The shell concerns' registration and their vistrel-sim words.
#include "platform/sim/ShellConcerns.h"
#include "platform/sim/WordParsing.h"

namespace platform::sim {

// ShellConcerns.h offers only the combined installShellClientServices, so these are declared here.
// A parameter list changed at a definition must be changed here too, or the program no longer
// links.
void installStatusBarClientServices(System& system, const std::shared_ptr<ClientCore>& core);
void installLoginItemClientServices(System& system, const std::shared_ptr<ClientCore>& core);
void installWorkspaceClientServices(System& system, const std::shared_ptr<ClientCore>& core);
void installSystemFactsClientServices(System& system, const std::shared_ptr<ClientCore>& core);

// The extern declaration in ShellConcerns.h gives this constant external linkage; a const pointer
// at namespace scope would otherwise be visible in this file alone.
const char* const kShellUsage =
    "  menu                              every status item's menu: checked (✓), disabled and hidden items\n"
    "  menu click <title> [<title>...]   choose a status-menu item as a click would; a title may be\n"
    "                                    the start of the item's title, submenus by further titles\n"
    "                                    or by \"Parent/Item\"\n"
    "  login-items                       the start-at-login records (JSON)\n"
    "  login-items set <identifier> on|off|approval\n"
    "                                    change a record as the user would in System Settings\n"
    "  mail on|off                       whether a mail account takes composed mail\n"
    "  system                            the system facts: version, model, arm64, translated (JSON)\n";

// A ScenarioProblem thrown by one concern passes straight through, leaving the earlier ones
// installed and the later ones not.
void installShellConcerns(World& world, const ScenarioField& scenario) {
    installStatusBarConcern(world, scenario);
    installLoginItemConcern(world, scenario);
    installWorkspaceConcern(world, scenario);
    installSystemFactsConcern(world, scenario);
}

void installShellClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    installStatusBarClientServices(system, core);
    installLoginItemClientServices(system, core);
    installWorkspaceClientServices(system, core);
    installSystemFactsClientServices(system, core);
}

// An empty result means the word is not one of these; wrong arguments to a known word go to
// words::usageError instead. That call must not return, since the lines after it index arguments
// it has just refused.
std::optional<Json> shellRequestFor(const std::string& command, const std::vector<std::string>& a) {
    if (command == "menu") {
        if (a.empty()) return Json{{"op", "admin.menu"}};
        if (a[0] != "click" || a.size() < 2) words::usageError("\"menu\" takes click and the item's title path");
        Json path = Json::array();
        for (std::size_t i = 1; i < a.size(); ++i) {
            std::size_t start = 0;
            const std::string& part = a[i];
            // Pushes each piece that ends at a slash; the line after the loop pushes the rest. For
            // "File/Open" the slash is at 4, so "File" is pushed, start becomes 5 and "Open"
            // follows, the same path as two separate arguments give. A doubled or trailing slash
            // yields an empty component.
            for (std::size_t slash; (slash = part.find('/', start)) != std::string::npos; start = slash + 1)
                path.push_back(part.substr(start, slash - start));
            path.push_back(part.substr(start));
        }
        return Json{{"op", "admin.menu-click"}, {"path", path}};
    }
    if (command == "login-items") {
        if (a.empty()) return Json{{"op", "admin.login-items"}};
        // The count is tested first, so a[0] is read only when there are three arguments.
        if (a.size() != 3 || a[0] != "set") words::usageError("\"login-items\" takes set, an identifier and on, off or approval");
        // Words other than "on" and "approval" pass through unchanged, so "off" stays itself, and
        // "enabled" and "requiresApproval" are accepted as typed. The check below refuses the
        // rest, quoting the user's own spelling.
        std::string status = a[2] == "on" ? "enabled" : a[2] == "approval" ? "requiresApproval" : a[2];
        if (status != "enabled" && status != "requiresApproval" && status != "off")
            words::usageError("expected on, off or approval, not \"" + a[2] + "\"");
        return Json{{"op", "admin.login-item-set"}, {"identifier", a[1]}, {"status", status}};
    }
    if (command == "system") {
        if (!a.empty()) words::usageError("\"system\" takes no arguments");
        return Json{{"op", "system.facts"}};
    }
    if (command == "mail") {
        if (a.size() != 1 || (a[0] != "on" && a[0] != "off")) words::usageError("\"mail\" takes on or off");
        return Json{{"op", "admin.mail"}, {"on", a[0] == "on"}};
    }
    return std::nullopt;
}

// True only for the bare queries. "menu" is left out because shellText() renders its result, and
// the forms that change something give false.
bool shellWordPrintsResult(const std::string& command, const std::vector<std::string>& a) {
    return (command == "login-items" || command == "system") && a.empty();
}

std::string shellText(const std::string& command, const std::vector<std::string>& a, const Json& result) {
    if (command != "menu") return {};
    // Arguments after "menu" mean a click, so the result holds the chosen titles: "File" and
    // "Open" read "chose File > Open".
    if (!a.empty()) {
        std::string chosen;
        for (const auto& t : result.value("chosen", Json::array())) chosen += (chosen.empty() ? "" : " > ") + t.get<std::string>();
        return "chose " + chosen;
    }
    std::string out;
    for (const auto& item : result.value("items", Json::array())) {
        std::string title = item.value("title", "");
        // The colon appears only with a title, so an untitled item's line ends at its owner.
        out += "status item of " + item.value("owner", "") + (title.empty() ? "" : ": ") + title + "\n";
        std::string tip = item.value("toolTip", "");
        if (!tip.empty()) out += "  help: " + tip + "\n";
        // The indent of 2 lines the menu up with the help line, below its status item.
        out += menuText(item.value("menu", Json()), 2);
    }
    // Has to come before pop_back(), which is undefined on an empty string.
    if (out.empty()) return "no status items";
    out.pop_back();  // the tool ends the text with a line feed
    return out;
}

}  // namespace platform::sim
