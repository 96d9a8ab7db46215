#pragma once
// The activation concern of the simulated world (ActivationWorld.cpp): the
// frontmost application, the notification every process gets when another
// one comes to the front, and the frontmost application's focused window
// through Accessibility.
//
// Scenario: "frontmost" (a bundle identifier of "apps"; default the first
// application that is not the Dock). "admin.activate" {bundleIdentifier}
// (vistrel-sim activate) and a program's workspace activation bring an
// application forward: one action-log line "activate <bundle id>" and
// "activation.did-activate" {pid, bundleIdentifier} to every connection,
// posted there as kWorkspaceDidActivateApplicationNotification.
// "ax.focused" {pid}: the window with the keyboard focus when it belongs to
// the application, else its front window (an unresponsive application
// answers cannotComplete).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility/AccessibilityWindows.h"
#include "platform/apps/RunningApplications.h"
#include "platform/sim/Scenario.h"
#include "platform/sim/World.h"

namespace platform {
class System;
}

namespace platform::sim {

class ClientCore;

// Needs the windows concern installed before it.
void installActivationConcern(World& world, const ScenarioField& scenario);
// Posts the activation notification on `system`.
void installActivationClientServices(System& system, const std::shared_ptr<ClientCore>& core);
// Brings the running application with the pid forward (nothing when none). World locked.
void activateProcess(World& world, std::int64_t pid);
// The pid of the frontmost application (0: none). World locked.
std::int64_t frontmostProcess(World& world);

// The client calls behind RunningApplications and AccessibilityWindows.
std::optional<RunningApplication> clientFrontmostApplication(ClientCore& core);
AXResult<AXElement> clientFocusedWindow(ClientCore& core, std::int64_t pid);

extern const char* const kActivationUsage;
std::optional<Json> activationRequestFor(const std::string& command, const std::vector<std::string>& arguments);

}  // namespace platform::sim
