/*
 * Finds the executable inside an application bundle and starts it detached. The bundle's own entry
 * is asked first, then a path built from the bundle's name. Success and failure both go to
 * `completed`, which runs before the function returns, on the calling thread.
 */
#include "platform/workspace/Workspace.h"

#include <cerrno>

#include "platform/core/Bundle.h"
#include "platform/core/Files.h"
#include "platform/core/LaunchedProcess.h"

namespace platform {

void openApplicationDetached(const std::string& bundlePath, const std::vector<std::string>& arguments,
                             const std::function<void(Status)>& completed) {
    LaunchOptions options;
    options.executable = Bundle::atPath(bundlePath).executablePath();
    if (options.executable.empty()) {
        // Without CFBundleExecutable the executable is named after the bundle.
        std::string name = files::lastComponent(bundlePath);
        // "/x/Foo.app" gives "/x/Foo.app/Contents/MacOS/Foo"; a bundle named just ".app" keeps its
        // name.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) name.resize(name.size() - 4);
        if (!name.empty()) options.executable = bundlePath + "/Contents/MacOS/" + name;
    }
    if (options.executable.empty()) {
        if (completed) completed(Error("The application “" + bundlePath + "” can’t be opened.", ENOENT, "posix"));
        return;
    }
    options.arguments = arguments;
    Status launched = launchDetached(std::move(options));
    if (completed) completed(launched);
}

}  // namespace platform
