#pragma once
// The workspace of this machine, off the simulated window server: URLs open
// with the desktop's opener ("xdg-open"), a file is shown selected by the
// file manager (its freedesktop interface over "dbus-send", else its folder
// is opened), and mail is composed with "xdg-email". Programs are found in
// PATH and started directly, never through a shell, each argument passed as
// it is; texts that such a program would read as an option are refused.
// Main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/LaunchedProcess.h"
#include "platform/workspace/Workspace.h"

namespace platform {

class System;

class HostWorkspace final : public Workspace {
public:
    // How programs are found and started; tests record them instead.
    struct Tools {
        std::function<std::optional<std::string>(const std::string& name)> find;
        // Starts a program that outlives us.
        std::function<Status(LaunchOptions)> launchDetached;
        // Runs a program; `finished` gets whether it exited with 0, on the main run loop.
        std::function<Status(LaunchOptions, std::function<void(bool succeeded)> finished)> run;
    };
    explicit HostWorkspace(System& system);
    HostWorkspace(System& system, Tools tools);

    void openApplication(const std::string& bundlePath, const std::vector<std::string>& arguments,
                         std::function<void(Status)> completed) override;
    // Only absolute URLs with a scheme; false when no opener could start.
    bool openURL(const std::string& url) override;
    // The process exists; this machine cannot bring another program's windows forward.
    bool activateApplication(pid_t pid) override;
    // An existing file, by absolute path.
    bool revealFile(const std::string& path) override;
    bool canComposeMail(const MailDraft& draft) override;
    bool composeMail(const MailDraft& draft) override;

private:
    System& system_;
    Tools tools_;
};

}  // namespace platform
