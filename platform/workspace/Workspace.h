#pragma once
// The workspace's services of opening things for the user: an application
// bundle with arguments, a URL (System Settings panes, mailto addresses),
// bringing another running application forward, showing a file in the file
// manager, and the compose-mail sharing service. Any thread.
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/core/Result.h"

namespace platform {

// The System Settings page with the Accessibility list of the privacy settings.
inline constexpr const char* kAccessibilityPrivacySettingsURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// A mail for the compose-mail sharing service.
struct MailDraft {
    std::vector<std::string> recipients;
    std::string subject;
    std::string text;
    std::vector<std::string> attachments;  // file paths
};

class Workspace {
public:
    virtual ~Workspace() = default;
    // Opens a new instance of the application at `bundlePath` with
    // `arguments`; `completed` runs once on the main run loop with the
    // outcome (success once the new process has started).
    virtual void openApplication(const std::string& bundlePath, const std::vector<std::string>& arguments,
                                 std::function<void(Status)> completed) = 0;
    // Opens a URL with its application; false when nothing could open it.
    virtual bool openURL(const std::string& url) = 0;
    // Brings the application of `pid` forward with all its windows; false
    // when no such application runs.
    virtual bool activateApplication(pid_t pid) = 0;
    // Shows the file selected in the file manager; false when nothing could.
    virtual bool revealFile(const std::string& path) = 0;
    // Whether a compose-mail service exists that takes the draft's text and
    // files (a mail account and application); composing hands it the draft.
    virtual bool canComposeMail(const MailDraft& draft) = 0;
    virtual bool composeMail(const MailDraft& draft) = 0;
};

// Opening on this machine: the bundle's executable started detached (it
// outlives us). Provided by the window server's client for its other parts.
void openApplicationDetached(const std::string& bundlePath, const std::vector<std::string>& arguments,
                             const std::function<void(Status)>& completed);

}  // namespace platform
