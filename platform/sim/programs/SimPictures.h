#pragma once
// vistrel-sim's picture words: `screenshot` writes what a person sees on a
// display, `view` shows the displays live, a window each.
#include <string>
#include <vector>

namespace platform::sim {

// Both return vistrel-sim's exit status (0 done, 1 refused or unreachable, 2 usage).
int screenshotCommand(const std::string& socket, const std::vector<std::string>& arguments);
int viewCommand(const std::string& socket, const std::vector<std::string>& arguments, int argc, char** argv);

}  // namespace platform::sim
