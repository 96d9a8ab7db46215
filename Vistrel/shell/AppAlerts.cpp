/*
 * Builds warning alerts as plain values, with the wording picked from the arguments. Nothing here
 * waits for an answer, so acting on the chosen button is left to the caller.
 */
#include "Vistrel/shell/AppAlerts.h"

#include "Vistrel/colour/GammaRampController.h"
#include "Vistrel/foundation/DisplayConflictMonitor.h"

namespace vistrel {

platform::ui::Alert makeFilterUnavailableAlert(const std::string& displayName, bool routingFailed) {
    platform::ui::Alert alert;
    alert.style = platform::ui::Alert::Style::warning;
    alert.messageText = "Filter unavailable on " + displayName;
    // The chosen literal is wrapped in std::string because two character pointers cannot be joined
    // with +.
    alert.informativeText =
        std::string(routingFailed ? "Vistrel couldn’t get the correct picture for this display. Its filter is hidden to "
                                    "avoid showing the wrong desktop."
                                  : "Vistrel couldn’t update this display’s filter.") +
        "\n\nThe display still works, without Vistrel’s colour or retro effects. Your settings are saved.";
    alert.buttons = {"Close", "Retry filter"};
    return alert;
}

platform::ui::Alert makeDisplayConflictAlert(const DisplayConflictNotice& notice) {
    platform::ui::Alert alert;
    alert.style = platform::ui::Alert::Style::warning;
    alert.messageText = "Possible display-control conflict";
    // Only the exact value "mirroring" selects the first wording; any other setting is described
    // as a colour change.
    alert.informativeText =
        std::string(notice.setting == "mirroring" ? "Mirroring settings" : "Display colour settings") +
        " may have been changed outside Vistrel, causing a conflict.\n\nIf you have more than one app altering "
        "displays, we recommend running one or the other rather than both to avoid conflicts.";
    // Without an application name the text ends after the general advice.
    if (notice.appName) alert.informativeText += "\n\nAn overlapping display setup was detected in " + *notice.appName + ".";
    alert.buttons = {"Quit Vistrel", "Keep Running"};
    return alert;
}

platform::ui::Alert filtersPausedAlert(const std::string& reason) {
    // Text and buttons come from makeFiltersPausedAlert; only the warning style is decided here.
    FiltersPausedAlert content = makeFiltersPausedAlert(reason);
    platform::ui::Alert alert;
    alert.style = platform::ui::Alert::Style::warning;
    alert.messageText = content.messageText;
    alert.informativeText = content.informativeText;
    alert.buttons = content.buttons;
    return alert;
}

}  // namespace vistrel
