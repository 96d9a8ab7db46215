#include "platform/sim/ConcernWords.h"

#include "platform/sim/ActivationConcerns.h"
#include "platform/sim/AppearanceWorld.h"
#include "platform/sim/AudioConcerns.h"
#include "platform/sim/CaptureWorld.h"
#include "platform/sim/EventConcerns.h"
#include "platform/sim/InputConcerns.h"
#include "platform/sim/PermissionConcerns.h"
#include "platform/sim/ShellConcerns.h"
#include "platform/sim/SpacesWorld.h"
#include "platform/sim/TapConcerns.h"
#include "platform/sim/ToolConcerns.h"
#include "platform/sim/WindowsWorld.h"

namespace platform::sim {

namespace {

// A word given alone lists its state.
bool always(const std::string&, const std::vector<std::string>&) { return true; }
bool never(const std::string&, const std::vector<std::string>&) { return false; }
bool printsStreams(const std::string& command, const std::vector<std::string>&) { return command == "streams"; }
bool listsAlone(const std::string&, const std::vector<std::string>& arguments) { return arguments.empty(); }

}  // namespace

const std::vector<ConcernWords>& concernWords() {
    static const std::vector<ConcernWords> table = {
        {kToolUsage, toolRequestFor, toolWordPrintsResult},  // finder, ipad, ipads, sidecar
        {kSpacesUsage, spacesRequestFor, listsAlone},        // space, desktop
        {kInputUsage, inputRequestFor, never},               // input
        {kEventUsage, eventRequestFor, always},              // events
        {kTouchUsage, touchRequestFor, never},               // touch
        {kTapUsage, tapRequestFor, tapWordPrintsResult},     // mouse, key, secure-input, taps
        {kPermissionUsage, permissionRequestFor, listsAlone},  // permission
        {kAppearanceUsage, appearanceRequestFor, always, appearanceText},  // appearance
        {kWindowsUsage, windowsRequestFor, windowsWordPrintsResult, windowsText},  // windows, window, windows-at, mission-control
        {kCaptureUsage, captureRequestFor, printsStreams},  // streams, capture (screenshot and view: vistrel-sim itself)
        {kActivationUsage, activationRequestFor, always},  // activate, frontmost
        {kAudioUsage, audioRequestFor, audioWordPrintsResult},  // audio
        {kShellUsage, shellRequestFor, shellWordPrintsResult, shellText},  // menu, login-items
    };
    return table;
}

}  // namespace platform::sim
