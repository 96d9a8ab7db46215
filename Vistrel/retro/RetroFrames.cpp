/*
 * Answers where the retro artwork lies: the override once one is set, else the bundle's folder if
 * it exists. The mutex guards the override pair.
 */
#include "Vistrel/retro/RetroFrames.h"

#include <mutex>

#include "platform/core/Bundle.h"
#include "platform/core/Files.h"

namespace vistrel {
namespace {
std::mutex folderMutex;
// Kept apart from the folder, so that an override of none also holds instead of falling back to
// the bundle.
bool overridden = false;
std::optional<std::string> overrideFolder;
}  // namespace

std::optional<std::string> retroFramesFolder() {
    {
        std::lock_guard<std::mutex> lock(folderMutex);
        if (overridden) return overrideFolder;
    }
    std::string folder = platform::Bundle::main().resourcePath("RetroFrames");
    if (!platform::files::isDirectory(folder)) return std::nullopt;
    return folder;
}

void setRetroFramesFolder(std::optional<std::string> folder) {
    std::lock_guard<std::mutex> lock(folderMutex);
    overridden = true;
    overrideFolder = std::move(folder);
}

}  // namespace vistrel
