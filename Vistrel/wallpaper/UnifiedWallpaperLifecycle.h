#pragma once
// The application's calls into the unified wallpaper: at launch, when the
// display list changes, and at quit. Main thread.
#include <functional>
#include <vector>

namespace vistrel {

struct DisplayInfo;

// Puts back the pictures from before left over by the previous run, starts
// the folder colours, installs the setup memory's wallpaper step and the
// active-Space observer, and schedules the copy clean-up in 180 s.
void startUnifiedWallpaper();
// The settings apply: the presenter's cover windows and the follower's
// displays follow the list; a presentation under way is cancelled when the
// display topology changed.
void applyUnifiedWallpaperDisplays(const std::vector<DisplayInfo>& displays);
// Quit: presentations and follows end and the user's own folder colour is
// restored; `completion` runs when that is done.
void stopUnifiedWallpaper(std::function<void()> completion);
// Quit, once the displays are restored: each display's picture from before
// the unified wallpaper goes back, as journalled.
void restoreUnifiedWallpaperOriginals();

}  // namespace vistrel
