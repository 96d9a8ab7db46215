#pragma once
// The unified wallpaper as the change presentation asks it: the shared
// follower, the folder tint and the copy clean-up. Main thread only.
#include <memory>

namespace vistrel {

class RestorationWallpaper;

// Over the process's shared follower, folder tint and clean-up.
std::shared_ptr<RestorationWallpaper> makeUnifiedRestorationWallpaper();

}  // namespace vistrel
