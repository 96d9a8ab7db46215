#pragma once
// Frame choices per fullscreen Space for arcadePortrait displays: remembered
// in the app defaults ("arcadePortraitFramesBySpace"), substituted into the
// settings of a display while it shows that Space, forgotten once the Space
// has been missing for 2 s. Follows the managed display Spaces of the window
// server and feeds the pixel-grid memory with them. The process has one,
// made by the shell's production services. Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/colour/DisplayColour.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Duration.h"
#include "platform/core/PropertyList.h"

namespace platform {
class System;
class Defaults;
class Timer;
class ObserverToken;
}  // namespace platform

namespace vistrel {

class ArcadeFullscreenGrids;

struct SpaceBezelChoice {
    bool show = false;
    std::optional<RetroFilter> style;
    std::optional<std::string> custom;
    std::optional<ArcadeFrameArtwork> artwork;
    bool operator==(const SpaceBezelChoice&) const = default;
};

struct FullscreenSpaceSnapshot {
    std::map<std::string, std::string> active;  // upper-cased display identifier -> Space key
    std::set<std::string> live;
    bool operator==(const FullscreenSpaceSnapshot&) const = default;
};

struct SpaceBezelState {
    std::optional<FullscreenSpaceSnapshot> snapshot;
    std::map<std::string, SpaceBezelChoice> choices;
    std::map<std::string, platform::Uptime> missingSince;
};

// The key of one Space entry: "ManagedSpaceID" (else "id64") in decimal, ":"
// and its "uuid"; none when that number is missing or 0.
std::optional<std::string> spaceKey(const platform::plist::Dictionary& space);
std::map<std::string, SpaceBezelChoice> decodeSpaceBezelChoices(const platform::plist::Dictionary& stored);

class FullscreenSpaceBezels {
public:
    // `lowCPU`: whether the capture CPU mode is lowerCPU or veryLowCPU (the
    // stored "captureCPUMode" of `preferences` when empty).
    // `system` and `preferences` none: System::current() and the app
    // defaults at each use. `grids`: the pixel-grid memory the Spaces are
    // given to (none: no grid memory follows them); it outlives the bezels.
    FullscreenSpaceBezels(platform::System* system, platform::Defaults* preferences, std::function<bool()> lowCPU = {},
                          ArcadeFullscreenGrids* grids = nullptr);
    ~FullscreenSpaceBezels();

    void refreshSpaces(bool force);
    std::optional<std::string> currentSpace(const std::string& displayKey) const;
    // Each arcadePortrait display in a fullscreen Space takes the frame choice
    // remembered for that Space; tracks whether any display shows one.
    void applyChoices(std::vector<DisplayColour>& colours);
    // The same over `settings`: every display's adjustment written back into a copy.
    BoostSettings applyChoices(BoostSettings settings, const std::vector<DisplayInfo>& displays);
    // `adjustment` as the display `displayKey` shows it: with the choice of
    // its fullscreen Space as the last applyChoices found displays and
    // Spaces; unchanged for a display that pass did not see. Changes nothing.
    DisplayAdjustment shownAdjustment(const std::string& displayKey, DisplayAdjustment adjustment) const;
    void syncGrids();
    void saveChoices();

    SpaceBezelState state;
    std::map<std::string, std::vector<std::string>> displayUUIDs;
    bool tracking = false;
    std::shared_ptr<platform::Timer> timer;
    std::shared_ptr<platform::ObserverToken> observer;
    std::function<void()> onChange;
    const std::string key = "arcadePortraitFramesBySpace";

private:
    std::optional<FullscreenSpaceSnapshot> readSnapshot() const;
    platform::System& system() const;
    platform::Defaults& preferences() const;
    platform::System* system_;
    platform::Defaults* preferences_;
    std::function<bool()> lowCPU_;
    ArcadeFullscreenGrids* grids_;
};

}  // namespace vistrel
