#pragma once
// The world's concerns that the application shell stands on: the status bar
// with every process's status items and their menus (StatusBarWorld.cpp),
// the login-item records of start at login (LoginItemWorld.cpp) and the
// workspace's opening of URLs, applications and bringing one forward
// (WorkspaceWorld.cpp).
//
// Scenario member (optional): "loginItems": {"<bundle identifier>":
// "enabled" | "requiresApproval"}. A status item goes with the connection
// that added it. vistrel-sim words (kShellUsage): menu [click <title path>],
// login-items [set <identifier> on|off|approval]. The generic fault knob
// reaches these ops ("vistrel-sim fault fail login.register 1" makes
// registering fail).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/Scenario.h"
#include "platform/sim/World.h"

namespace platform {
class System;
}

namespace platform::sim {

class ClientCore;

void installShellConcerns(World& world, const ScenarioField& scenario);
void installStatusBarConcern(World& world, const ScenarioField& scenario);
void installLoginItemConcern(World& world, const ScenarioField& scenario);
void installWorkspaceConcern(World& world, const ScenarioField& scenario);
// The system facts of the scenario's "system" object (SystemFactsWorld.cpp).
void installSystemFactsConcern(World& world, const ScenarioField& scenario);

// Client side: provides StatusBar, LoginItems and Workspace over `core`.
void installShellClientServices(System& system, const std::shared_ptr<ClientCore>& core);

// The index path of the enabled item a title path names, in a menu tree
// (menuTree's form). A component matches an item's exact title, else the
// one visible item whose title starts with it. Throws BadRequest naming the
// component that matches nothing (or more than one item).
std::vector<std::size_t> resolveMenuPath(const Json& tree, const std::vector<std::string>& titles);
// The menu tree as indented lines: "✓" for a checked item, "(disabled)",
// "(hidden)", "---" for a separator, submenus indented below their item.
std::string menuText(const Json& tree, int indent = 0);

extern const char* const kShellUsage;
std::optional<Json> shellRequestFor(const std::string& command, const std::vector<std::string>& arguments);
bool shellWordPrintsResult(const std::string& command, const std::vector<std::string>& arguments);
// A word's result as text for a person; empty when it has no text form.
std::string shellText(const std::string& command, const std::vector<std::string>& arguments, const Json& result);

}  // namespace platform::sim
