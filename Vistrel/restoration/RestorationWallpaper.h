#pragma once
// What the change presentation asks of the unified wallpaper engine: whether
// its follower is still at work, and the follow-ups of a settled change. The
// wallpaper subsystem implements it; the shell hands it in. Main thread only.
#include <vector>

#include "platform/core/Duration.h"

namespace vistrel {

struct DisplayInfo;

class RestorationWallpaper {
public:
    virtual ~RestorationWallpaper() = default;
    // The follower holds a cancellation token, an open transaction or a
    // prepared wallpaper not yet applied.
    virtual bool followerBusy() const = 0;
    // The follower holds an applied selection (a unified wallpaper to reapply).
    virtual bool hasAppliedSelection() const = 0;
    // Cancels the follower's work in flight.
    virtual void cancelFollower() = 0;
    // Reapplies the applied unified wallpaper to these displays (the stored source).
    virtual void follow(const std::vector<DisplayInfo>& displays) = 0;
    // Puts the current crops back where a Space switch left stale copies.
    virtual void followSpaceChange() = 0;
    // Brings the Finder folder tint in line with the wallpaper.
    virtual void refreshFolderTint() = 0;
    // One cleanup pass of unreferenced wallpaper copies `seconds` from now;
    // a later call replaces the pending one.
    virtual void scheduleCopyCleanup(platform::Seconds delay) = 0;
};

}  // namespace vistrel
