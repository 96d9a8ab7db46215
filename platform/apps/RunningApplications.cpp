/*
 * Two lookups by identity, each a linear scan over a fresh snapshot from runningApplications().
 */
#include "platform/apps/RunningApplications.h"

namespace platform {

std::vector<RunningApplication> RunningApplications::runningApplicationsWithBundleIdentifier(const std::string& bundleIdentifier) {
    std::vector<RunningApplication> matching;
    // The loop keeps the returned snapshot alive to its end, so matches can be moved out of it; no
    // match gives an empty list.
    for (RunningApplication& app : runningApplications())
        if (app.bundleIdentifier && *app.bundleIdentifier == bundleIdentifier) matching.push_back(std::move(app));
    return matching;
}

std::optional<RunningApplication> RunningApplications::runningApplicationWithProcessIdentifier(std::int64_t processIdentifier) {
    for (RunningApplication& app : runningApplications())
        if (app.processIdentifier == processIdentifier) return std::move(app);
    return std::nullopt;
}

}  // namespace platform
