#pragma once
// The applications the workspace lists as running: every process connected
// to the window server (this one too) and the other applications of the
// system (the Dock among them). Any thread; each call is a fresh snapshot.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The bundle identifier of the system's Dock, whose process draws the Dock,
// the desktop windows and the Mission Control overview.
inline constexpr const char* kDockBundleIdentifier = "com.local.dock";

struct RunningApplication {
    std::int64_t processIdentifier = 0;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;
    std::optional<double> launchDate;  // wall clock, seconds since 1970
    bool isTerminated = false;
};

// Posted on the System's NotificationCenter (main thread) after another
// application became the frontmost one; userInfo "pid" (integer) and
// "bundleIdentifier" (string, absent when it has none).
inline constexpr const char* kWorkspaceDidActivateApplicationNotification = "NSWorkspaceDidActivateApplicationNotification";

class RunningApplications {
public:
    virtual ~RunningApplications() = default;
    // The application that gets the keys now; none when the system cannot say.
    virtual std::optional<RunningApplication> frontmostApplication() { return std::nullopt; }
    // Every running application, in the order the system reports them (launch order).
    virtual std::vector<RunningApplication> runningApplications() = 0;
    // Those with this bundle identifier, in the same order.
    std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(const std::string& bundleIdentifier);
    // The running application with this process identifier, if any.
    std::optional<RunningApplication> runningApplicationWithProcessIdentifier(std::int64_t processIdentifier);
};

}  // namespace platform
