/*
 * Decides whether the current process may go on while others with an own bundle identifier are
 * running. Another build blocks it whatever the launch times; among processes of the same build,
 * the first in launch order goes on.
 */
#include "Vistrel/foundation/LaunchGate.h"

#include <limits>

#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/Orderings.h"

namespace vistrel {

// A missing launch time counts as later than any known one. Two missing times compare equal, and
// the lower pid then comes first.
bool VistrelLaunchGate::launchedBefore(const Candidate& a, const Candidate& b) {
    constexpr double distantFuture = std::numeric_limits<double>::infinity();
    const double da = a.launchedAt.value_or(distantFuture);
    const double db = b.launchedAt.value_or(distantFuture);
    if (da != db) return da < db;
    return a.pid < b.pid;
}

VistrelLaunchGate::Decision VistrelLaunchGate::decision(const std::vector<Candidate>& candidates,
                                                        const Candidate& current) {
    std::vector<Candidate> others;
    for (const Candidate& c : candidates) {
        if (c.pid != current.pid && !c.terminated && c.identity && isOwnBundleIdentifier(c.identity)) {
            others.push_back(c);
        }
    }

    std::vector<Candidate> otherBuilds;
    for (const Candidate& c : others) {
        // A present identity never equals a missing one.
        if (c.identity != current.identity) otherBuilds.push_back(c);
    }
    if (!otherBuilds.empty()) {
        sortLaunchCandidates(otherBuilds);
        return Decision::otherBuildRunning(otherBuilds.front().pid);
    }

    std::vector<Candidate> sameBuild;
    // The filter above removed the current pid, so it is added back here. The list is therefore
    // never empty and front() is valid.
    sameBuild.push_back(current);
    sameBuild.insert(sameBuild.end(), others.begin(), others.end());
    sortLaunchCandidates(sameBuild);
    if (sameBuild.front().pid == current.pid) return Decision::proceed();
    return Decision::sameBuildRunning(sameBuild.front().pid);
}

}  // namespace vistrel
