#pragma once
// The folder of the retro artwork among the application's resources
// ("RetroFrames": thumbnails, room lights, frames and cabinets). Any thread.
#include <optional>
#include <string>

namespace vistrel {

// The main bundle's resources plus "RetroFrames"; none when it is not there.
std::optional<std::string> retroFramesFolder();
// Makes retroFramesFolder() answer `folder` (tests and tools); call before
// the first picture is read, since the pictures are read once per run.
void setRetroFramesFolder(std::optional<std::string> folder);

}  // namespace vistrel
