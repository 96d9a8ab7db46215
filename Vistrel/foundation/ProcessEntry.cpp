#include "Vistrel/foundation/ProcessEntry.h"

#include <QApplication>
#include <unistd.h>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "platform/core/CrashReporter.h"
#include "platform/core/Paths.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/sim/SocketClient.h"
#include "platform/ui/HostApplication.h"
#include "platform/workspace/HostWorkspace.h"

namespace vistrel {

int runProcessEntry(int argc, char** argv, EntryBuild build, const DelegateFactory& makeDelegate) {
    // (1) the log path and (2) its lock, before anything else runs.
    const platform::Paths paths = platform::Paths::fromEnvironment();
    configureAppLog(chooseLogFilePath(mainBundleIdentifier(), paths.home, paths.temporary, ::getpid()),
                    build == EntryBuild::recovery ? LogAppender::appendOnly : LogAppender::rotating);
    (void)logLock();
    // A fatal signal leaves a crash report for the next run to find.
    platform::installCrashReporter(paths.home, platform::currentCrashReporterIdentity());

    // (3) the one application object (its windows live in the simulated
    // world, never on the host's display), and the System over its run loop.
    platform::ui::HostApplication application(argc, argv, platform::sim::displayFramesFromEnvironment());
    std::unique_ptr<platform::System> system = platform::makeProductionSystem();
    platform::System::setCurrent(system.get());
    // This machine's workspace, until the simulated window server's client replaces it.
    system->provide<platform::Workspace>(std::make_shared<platform::HostWorkspace>(*system));

    // (4, 5) the delegate, kept until the process ends.
    std::unique_ptr<ApplicationDelegate> delegate = makeDelegate ? makeDelegate(*system) : nullptr;
    platform::ui::Application& app = platform::ui::Application::shared();
    if (delegate) {
        ApplicationDelegate* installed = delegate.get();
        app.setDelegate(installed);
        system->mainRunLoop().post([installed] { installed->applicationDidFinishLaunching(); });
    }
    platform::ui::Application::installTerminationSignals();

    // (6) run; (7) the loop's code when it ends.
    const int code = system->mainRunLoop().run();
    app.setDelegate(nullptr);
    delegate.reset();
    // The System stays current until it is gone: its services' threads (a
    // connection's reader, the global queue's work, launched processes'
    // readers) are ended while it goes and may still reach it until then.
    // Its destructor clears it as current.
    system.reset();
    return code;
}

}  // namespace vistrel
