// Installing a waiting build from Application Support/Vistrel/Update, and
// quitting for an installation that build tooling asks for.
#include "Vistrel/shell/AppDelegate.h"

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/shell/WaitingBuildInstaller.h"
#include "platform/core/Bundle.h"
#include "platform/core/Files.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"

namespace vistrel {

// Hands the replacement to a separate shell process and then quits, since the new build takes this
// one's place. A second request does nothing once a replacement is under way or while the scaling
// controller is closing.
void AppDelegate::updateInstalledBuild() {
    platform::assertMainThread(system_.mainRunLoop());
    if (replacementLaunching || (services_.scaling && services_.scaling->isClosing())) return;
    // A build number that cannot be parsed counts as 0 in the search for a newer build.
    const std::int64_t current = parseBuildNumber(buildNumberText()).value_or(0);
    const std::string folder = platform::files::join(services_.applicationSupport, "Vistrel/Update");
    auto staged = findNewerInstalledBuild(folder, services_.bundleIdentifier, current);
    if (!staged) {
        showInstallAlert("No build waiting",
                         "You’re running Vistrel v0." + buildNumberText() +
                             ". When build.sh leaves a newer build waiting, this closes Vistrel safely and opens the new "
                             "one in its place, keeping your settings and permissions.");
        return;
    }
    std::string executable = platform::Bundle::atPath(services_.bundlePath).executablePath();
    // The script gets the executable's path relative to the bundle. For a bundle at /Apps/V.app,
    // the executable /Apps/V.app/Contents/MacOS/V gives Contents/MacOS/V; the added 1 skips the
    // slash. A path outside the bundle falls back to the usual location.
    std::string inBundle = executable.rfind(services_.bundlePath + "/", 0) == 0
                               ? executable.substr(services_.bundlePath.size() + 1)
                               : std::string("Contents/MacOS/Vistrel");
    // Having no way to start a shell is turned into an error, so it ends in the same alert as a
    // failed start.
    platform::Status started =
        services_.startShell
            ? services_.startShell(kInstallerShell, waitingBuildScriptArguments(services_.processIdentifier, staged->location,
                                                                               services_.bundlePath, inBundle))
            : platform::Status(platform::Error("no shell to start"));
    if (!started) {
        appLog("update could not start: " + started.error().message);
        showInstallAlert("Vistrel could not update", "Quit Vistrel and try again. Your settings have been kept.");
        return;
    }
    // Set only after the script has started, so a failed attempt can be repeated.
    replacementLaunching = true;
    appLog("update: closing for build " + std::to_string(staged->build) + " waiting in Application Support");
    platform::ui::Application::shared().terminate();
}

void AppDelegate::showInstallAlert(const std::string& title, const std::string& message) {
    platform::assertMainThread(system_.mainRunLoop());
    platform::ui::Alert alert;
    alert.style = platform::ui::Alert::Style::informational;
    alert.messageText = title;
    alert.informativeText = message;
    alert.buttons = {"OK"};
    // With a controls window the alert is a sheet and this returns at once. Without one it runs
    // modally and returns after the answer.
    if (services_.controls && services_.controls->exists() && services_.controls->window()) {
        alert.beginSheetModal(*services_.controls->window(), [](int) {});
        return;
    }
    (void)alert.runModal();
}

}  // namespace vistrel
