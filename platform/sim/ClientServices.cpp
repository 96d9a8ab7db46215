// The registration point of the client-side service classes: one line per
// concern that offers platform interfaces to programs.
#include "platform/sim/ClientServices.h"
#include "platform/sim/SocketClient.h"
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

#include "platform/appearance/SystemAppearance.h"
#include "platform/core/Notifications.h"
#include "platform/core/System.h"

namespace platform::sim {

// Connects a System to the window server and fills it with services that share one ClientCore.
// connectFromEnvironment makes the connection first, then passes the core here, where each concern
// registers its own interfaces. The accessibility event is turned into a notification directly in
// this function.
void installClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    installDisplayClientServices(system, core);
    installToolClientServices(system, core);  // FinderTint, UsbDevices, SidecarDevices
    installPointerClientServices(system, core);  // HotKeys, CursorServices
    installSpacesClientServices(system, core);   // SpacesServices, DesktopPictures
    installInputClientServices(system, core);    // EventMonitors
    installEventClientServices(system, core);    // EventPosting
    installTapClientServices(system, core);      // EventTaps
    installPermissionClientServices(system, core);  // Permissions
    installAppearanceClientServices(system, core);  // SystemAppearance
    installWindowsClientServices(system, core);     // WindowServer, RunningApplications
    installActivationClientServices(system, core);  // the activation notification
    installCaptureClientServices(system, core);     // ScreenCapture
    installAudioClientServices(system, core);       // AudioServices
    installShellClientServices(system, core);       // StatusBar, LoginItems, Workspace

    // The handler keeps a bare pointer, which does not extend the System's life, so the System
    // must outlive event delivery. The event's payload is not passed on; observers have to read
    // the display options again.
    System* target = &system;
    core->setEventHandler("appearance.accessibility-changed", [target](const Json&) {
        target->notificationCenter().post(kAccessibilityDisplayOptionsChangedNotification);
    });
}

Status connectFromEnvironment(System& system) {
    auto core = connectToServerFromEnvironment(system);
    // On a failed connection the error goes back before installClientServices has run, so no
    // service is registered over a missing core.
    if (!core) return core.error();
    // The local result ends with this function. Services such as ClientSpacesServices hold their
    // own shared copies of the core, which keep it alive afterwards.
    installClientServices(system, *core);
    return Status::success();
}

}  // namespace platform::sim
