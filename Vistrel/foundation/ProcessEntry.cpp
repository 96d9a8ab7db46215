#include "Vistrel/foundation/ProcessEntry.h"

#include <QApplication>
#include <unistd.h>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "platform/core/Paths.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace vistrel {

int runProcessEntry(int argc, char** argv, EntryBuild build, const DelegateFactory& makeDelegate) {
    // (1) the log path and (2) its lock, before anything else runs.
    const platform::Paths paths = platform::Paths::fromEnvironment();
    configureAppLog(chooseLogFilePath(mainBundleIdentifier(), paths.home, paths.temporary, ::getpid()),
                    build == EntryBuild::recovery ? LogAppender::appendOnly : LogAppender::rotating);
    (void)logLock();

    // (3) the one application object, and the System over its run loop.
    QApplication application(argc, argv);
    std::unique_ptr<platform::System> system = platform::makeProductionSystem();
    platform::System::setCurrent(system.get());

    // (4, 5) the delegate, kept until the process ends.
    std::unique_ptr<ApplicationDelegate> delegate = makeDelegate ? makeDelegate(*system) : nullptr;
    if (delegate) {
        ApplicationDelegate* installed = delegate.get();
        system->mainRunLoop().post([installed] { installed->applicationDidFinishLaunching(); });
    }

    // (6) run; (7) 0 when the loop ends.
    (void)system->mainRunLoop().run();
    delegate.reset();
    platform::System::setCurrent(nullptr);
    return 0;
}

}  // namespace vistrel
