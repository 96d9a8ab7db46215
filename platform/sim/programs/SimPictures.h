#pragma once
// vistrel-sim's picture words: `screenshot` writes what a person sees on a
// display (through its gamma table; --no-gamma before it, --capture as a
// capture stream sees it); `view` shows the displays live, a window each laid
// out like the arrangement, and sends the pointer, clicks, drags, scrolls and
// keys in them to the world as `admin.input` (ViewerLayout.h maps them);
// `view --png <folder>` keeps each display's picture there as a PNG instead.
#include <string>
#include <vector>

namespace platform::sim {

// Both return vistrel-sim's exit status (0 done, 1 refused or unreachable, 2 usage).
int screenshotCommand(const std::string& socket, const std::vector<std::string>& arguments);
int viewCommand(const std::string& socket, const std::vector<std::string>& arguments, int argc, char** argv);

}  // namespace platform::sim
