#pragma once
// The room pictures reflected on the glass and the chain's reflection step.
// The pictures are read once, on first use, from the RetroFrames folder; a
// picture that cannot be read leaves its room without a reflection. Any thread.
#include <map>
#include <optional>
#include <string>

#include "Vistrel/colour/RetroSettings.h"
#include "platform/imaging/Image.h"

namespace vistrel {

// Room key ("fluorescent", "bedroom-window", "desk-lamp", "arcade") -> picture.
const std::map<std::string, platform::imaging::Image>& retroRoomLights();

struct RetroRoomChoice {
    std::string room;
    double amount = 0;
    bool operator==(const RetroRoomChoice&) const = default;
};
// The room and amount a filter reflects on a display of the given point
// size; none when it reflects nothing.
std::optional<RetroRoomChoice> retroRoomChoice(const RetroSettings& retro, double logicalWidth, double logicalHeight);

// The picture with the room's reflection, bent like the glass; the picture
// itself when nothing is reflected or the room picture is missing.
platform::imaging::Image applyRoomReflection(const platform::imaging::Image& picture, const RetroSettings& retro,
                                             double logicalWidth, double logicalHeight);

}  // namespace vistrel
