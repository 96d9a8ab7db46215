// The registration point of the simulated window server's concerns.
//
// A concern is its own files in platform/sim: a state object derived from
// Concern (owned by the World, told when a connection closes), the handlers
// of its ops, all named "<concern>.<operation>", and on the client side its
// service classes (ClientServices.cpp). To add one, write
//     void install<Name>Concern(World& world, const ScenarioField& scenario);
// which reads its part of the scenario (throwing ScenarioProblem for bad
// input), calls world.addConcern(...) and world.addHandler("<name>.<op>", ...),
// and add ONE line for it below.
#include "platform/sim/Concerns.h"
#include "platform/sim/ActivationConcerns.h"
#include "platform/sim/AppearanceWorld.h"
#include "platform/sim/AudioConcerns.h"
#include "platform/sim/CaptureWorld.h"
#include "platform/sim/EventConcerns.h"
#include "platform/sim/InputConcerns.h"
#include "platform/sim/PermissionConcerns.h"
#include "platform/sim/PointerConcerns.h"
#include "platform/sim/ShellConcerns.h"
#include "platform/sim/SpacesWorld.h"
#include "platform/sim/TapConcerns.h"
#include "platform/sim/ToolConcerns.h"
#include "platform/sim/WindowsWorld.h"

namespace platform::sim {

Status installConcerns(World& world, const Json& scenario, const std::string& source) {
    ScenarioField root{scenario, ""};
    try {
        root.requireObject();
        installDisplayConcern(world, root);  // displays, modes, mirroring, gamma, virtual displays, screens
        installAdminConcern(world, root);    // vistrel-sim: plug, unplug, move, faults, the action log
        installToolConcerns(world, root);    // Finder tint, USB iPads, the Sidecar device manager
        installPointerConcerns(world, root); // global hot keys, the cursor and the pointer location
        installSpacesConcern(world, root);   // Spaces per display, desktop pictures per display and Space
        installInputConcern(world, root);    // mouse and key events, event monitors
        installEventConcern(world, root);    // events programs post at the event tap
        installTapConcern(world, root);      // event taps, secure event input
        installPermissionConcern(world, root);  // privacy permissions (screen recording, accessibility, input monitoring)
        installAppearanceConcern(world, root);  // light or dark, automatic switching, Reduce Motion
        installWindowsConcern(world, root);     // windows, the window list, other applications, the Dock
        installActivationConcern(world, root);  // the frontmost application, its focused window
        installCaptureConcern(world, root);     // shareable content, capture streams, screenshots
        installAudioConcern(world, root);       // audio engines' plays, the output volume
        installShellConcerns(world, root);      // status items and menus, login items, the workspace
    } catch (const ScenarioProblem& problem) {
        std::string where = problem.path.empty() ? "" : problem.path + ": ";
        return Error("scenario " + source + ": " + where + problem.what());
    }
    return Status::success();
}

}  // namespace platform::sim
