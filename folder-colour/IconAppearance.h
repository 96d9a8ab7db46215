#pragma once
// Loading the icon appearance configuration with its six methods checked,
// and applying a folder colour state to it.
#include <memory>

#include "folder-colour/FolderColourState.h"
#include "platform/core/Json.h"

namespace huemont {

// The checked configuration, or null when the workspace has none or one of
// the six methods is missing or has another signature. Throws
// FolderColourException when the system raises.
std::shared_ptr<platform::IconAppearanceConfiguration> loadIconAppearanceConfiguration(platform::FinderTint& finder);

// Sets, saves and verifies `state` against a freshly loaded configuration.
// False without touching the configuration when the state is not a valid
// tint (0 through 10) with a null or valid colour; false when the read-back
// differs. Throws FolderColourException when the system raises.
bool applyFolderColour(const FolderColourState& state, platform::IconAppearanceConfiguration& configuration,
                       platform::FinderTint& finder);

// The state of a freshly loaded configuration; none when none loads.
std::optional<FolderColourState> describeFreshConfiguration(platform::FinderTint& finder);

}  // namespace huemont
