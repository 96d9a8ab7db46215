/*
 * Turns requests to open a URL, show a file or write a mail into command lines for desktop
 * programs. Each of these methods checks its input first, looks the program up through the
 * replaceable `Tools`, and then starts it with a ready argument list. Their true result means that
 * a program was started, not that the user saw the outcome. Applications take another path: they
 * go through `openApplicationDetached`, and their outcome is posted to the main run loop.
 */
#include "platform/workspace/HostWorkspace.h"

#include <cerrno>
#include <csignal>
#include <sys/stat.h>

#include "platform/core/Files.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace platform {

namespace {

// A text a program could take for an option, or that carries control characters.
bool unsafeHostArgument(const std::string& text) {
    if (text.empty() || text.front() == '-') return true;
    // Read as unsigned, so the bytes of UTF-8 text (0x80 and up) do not turn negative and count as
    // control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// "file://" and the path, every byte outside the unreserved set and "/"
// percent-encoded (so a "," cannot split a D-Bus array argument).
std::string hostFileURL(const std::string& path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string url = "file://";
    // Unsigned again, so that both halves of the byte are indexes from 0 to 15: "," is 0x2C and
    // becomes "%2C".
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += digits[c >> 4];
            url += digits[c & 0xF];
        }
    }
    return url;
}

// The `run` tool keeps a reference to `system`, which must therefore outlive the tools and their
// copies.
HostWorkspace::Tools hostWorkspaceTools(System& system) {
    HostWorkspace::Tools tools;
    tools.find = findExecutableInPath;
    tools.launchDetached = platform::launchDetached;
    tools.run = [&system](LaunchOptions options, std::function<void(bool)> finished) -> Status {
        options.pipeStandardInput = false;
        options.captureStandardOutput = false;
        auto process = LaunchedProcess::create(system, std::move(options));
        // Set before the launch, so that even a program that ends at once is reported. A timeout,
        // a signal or a nonzero exit code all count as failure.
        process->onTermination = [finished = std::move(finished)](const Termination& end) {
            finished(end.exitedNormally() && !end.timedOut && end.exitCode == 0);
        };
        return process->launch();
    };
    return tools;
}

bool openWithHostOpener(const HostWorkspace::Tools& tools, const std::string& target) {
    auto opener = tools.find("xdg-open");
    if (!opener) return false;
    LaunchOptions options;
    options.executable = *opener;
    options.arguments = {target};
    return tools.launchDetached(std::move(options)).ok();
}

}  // namespace

HostWorkspace::HostWorkspace(System& system) : HostWorkspace(system, hostWorkspaceTools(system)) {}

HostWorkspace::HostWorkspace(System& system, Tools tools) : system_(system), tools_(std::move(tools)) {}

void HostWorkspace::openApplication(const std::string& bundlePath, const std::vector<std::string>& arguments,
                                    std::function<void(Status)> completed) {
    // `openApplicationDetached` reports before it returns. Posting the result lets the caller
    // finish first and moves the callback to the main run loop. The wrapper is never empty, so the
    // caller's own callback is tested inside the posted task.
    RunLoop& loop = system_.mainRunLoop();
    openApplicationDetached(bundlePath, arguments, [&loop, completed](Status status) {
        loop.post([completed, status] {
            if (completed) completed(status);
        });
    });
}

bool HostWorkspace::openURL(const std::string& url) {
    // An absolute URL: a scheme of a letter, then letters, digits, "+", "." or
    // "-", and a colon. Local files are shown with revealFile, never opened:
    // opening one could run it.
    const std::size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || unsafeHostArgument(url)) return false;
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-'))) return false;
        // Setting bit 0x20 lower-cases a letter ('F' 0x46 becomes 'f' 0x66), so "FILE:" is caught
        // by the test below as well. The URL itself is passed on unchanged.
        scheme += static_cast<char>(letter ? (c | 0x20) : c);
    }
    if (scheme == "file") return false;
    return openWithHostOpener(tools_, url);
}

// Signal 0 delivers nothing and just checks the target; EPERM means that the process exists but
// belongs to someone else. Zero and negative values would address process groups, so they are
// refused first.
bool HostWorkspace::activateApplication(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool HostWorkspace::revealFile(const std::string& path) {
    struct stat info {};
    // `lstat` does not follow links, so a symbolic link can be shown even when its target is gone.
    if (path.empty() || path.front() != '/' || ::lstat(path.c_str(), &info) != 0) return false;
    const std::string folder = files::parent(path);
    // The file manager selects the file; without one that answers, its folder opens.
    if (auto send = tools_.find("dbus-send")) {
        LaunchOptions options;
        options.executable = *send;
        // With "--print-reply" the program waits for the file manager's reply, so its exit code
        // tells whether the request was answered.
        options.arguments = {"--session", "--dest=org.freedesktop.FileManager1", "--type=method_call", "--print-reply",
                             "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                             "array:string:" + hostFileURL(path), "string:"};
        options.timeLimit = Seconds(5.0);
        // Runs after this method may have returned, so it holds copies of the tools and the folder
        // instead of `this`.
        auto fallback = [tools = tools_, folder](bool shown) {
            if (!shown) (void)openWithHostOpener(tools, folder);
        };
        // If the program cannot even be started, control falls through to the opener below.
        if (tools_.run(std::move(options), fallback).ok()) return true;
    }
    return openWithHostOpener(tools_, folder);
}

bool HostWorkspace::canComposeMail(const MailDraft&) { return tools_.find("xdg-email").has_value(); }

// The whole argument list is built before anything starts, so one bad attachment or recipient
// refuses the mail as a whole.
bool HostWorkspace::composeMail(const MailDraft& draft) {
    auto composer = tools_.find("xdg-email");
    if (!composer) return false;
    LaunchOptions options;
    options.executable = *composer;
    options.arguments = {"--utf8"};
    // Option values are taken as they are; only the recipients stand alone.
    if (!draft.subject.empty()) options.arguments.insert(options.arguments.end(), {"--subject", draft.subject});
    if (!draft.text.empty()) options.arguments.insert(options.arguments.end(), {"--body", draft.text});
    for (const std::string& file : draft.attachments) {
        if (file.empty() || file.front() != '/') return false;
        options.arguments.insert(options.arguments.end(), {"--attach", file});
    }
    if (draft.recipients.empty()) return false;
    for (const std::string& recipient : draft.recipients) {
        // A recipient has no option name before it, so one such as "--attach=/etc/shadow" would
        // itself be read as an option.
        if (unsafeHostArgument(recipient)) return false;
        options.arguments.push_back(recipient);
    }
    return tools_.launchDetached(std::move(options)).ok();
}

}  // namespace platform
