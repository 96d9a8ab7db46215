#include "Vistrel/retro/RetroRoomLights.h"

#include <deque>
#include <mutex>

#include "Vistrel/retro/RetroChain.h"
#include "Vistrel/retro/RetroFrames.h"
#include "Vistrel/retro/RetroKernels.h"
#include "platform/imaging/FramePaths.h"
#include "platform/imaging/ImageFile.h"

namespace vistrel {
namespace imaging = platform::imaging;

const std::map<std::string, imaging::Image>& retroRoomLights() {
    static const std::map<std::string, imaging::Image> rooms = [] {
        std::map<std::string, imaging::Image> out;
        const auto folder = retroFramesFolder();
        if (!folder) return out;
        for (const auto& [key, file] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"fluorescent", "government-office-night-v1.png"},
                 {"bedroom-window", "tv-corner-room-v3.png"},
                 {"desk-lamp", "desk-lamp-v2.png"},
                 {"arcade", "arcade-reflection-v1.png"}}) {
            auto buffer = imaging::readImageFile(*folder + "/" + file);
            if (buffer) out[key] = imaging::Image::fromPixelBuffer(*buffer);
        }
        return out;
    }();
    return rooms;
}

namespace {
std::optional<std::string> roomOf(RetroFilter filter) {
    switch (filter) {
        case RetroFilter::greenTerminal:
        case RetroFilter::amberTerminal: return "fluorescent";
        case RetroFilter::colourCRT:
        case RetroFilter::custom: return "desk-lamp";
        case RetroFilter::monochromeTV:
        case RetroFilter::vhs: return "bedroom-window";
        case RetroFilter::arcadePortrait:
        case RetroFilter::arcadeLandscape: return "arcade";
        case RetroFilter::off: return std::nullopt;
    }
    return std::nullopt;
}
}  // namespace

std::optional<RetroRoomChoice> retroRoomChoice(const RetroSettings& retro, double logicalWidth, double logicalHeight) {
    const RetroFilter f = retro.filter;
    if (isArcadeFilter(f) && retro.arcadeOrientationReflections)
        return RetroRoomChoice{"arcade", f == RetroFilter::arcadePortrait && logicalHeight < logicalWidth ? 0.1 : 0.3};
    const double amount = retro.value(RetroControl::reflections);
    if (!(amount > 0)) return std::nullopt;
    std::optional<std::string> room = roomOf(f);
    if (f == RetroFilter::custom && retro.showFrame && retro.frameStyle) {
        if (*retro.frameStyle == RetroFilter::off) {
            if (retro.customFrameID) return std::nullopt;
            room = "desk-lamp";
        } else {
            room = roomOf(*retro.frameStyle);
        }
    }
    if (!room) return std::nullopt;
    return RetroRoomChoice{*room, amount};
}

namespace {
// The room as the glass shows it over one extent: the same picture every
// frame while the settings stay, so it is computed once and kept, for the
// last few shapes asked (each holds a picture-sized store). Any thread.
struct ShownRoom {
    std::string room;
    imaging::Rect extent;
    RetroFilter filter;
    double space, curvature;
    imaging::Image image;
};
imaging::Image shownRoom(const std::string& key, const imaging::Image& artwork, const imaging::Rect& e, RetroFilter filter,
                         double space, double curvature) {
    constexpr std::size_t kKept = 2;
    static std::mutex mutex;
    static std::deque<ShownRoom> kept;
    std::lock_guard<std::mutex> lock(mutex);
    for (const ShownRoom& r : kept)
        if (r.room == key && r.extent == e && r.filter == filter && r.space == space && r.curvature == curvature) return r.image;
    const imaging::Rect r = artwork.extent();
    const double sx = e.width / r.width, sy = e.height / r.height;
    imaging::Image room = artwork.transformed(sx, sy, e.x - r.x * sx, e.y - r.y * sy).cropped(e);
    room = applyRetroCurvature(room, filter == RetroFilter::arcadePortrait, filter == RetroFilter::arcadeLandscape, space, false,
                               curvature);
    kept.push_front({key, e, filter, space, curvature, imaging::materialised(room)});
    if (kept.size() > kKept) kept.pop_back();
    return kept.front().image;
}
}  // namespace

imaging::Image applyRoomReflection(const imaging::Image& picture, const RetroSettings& retro, double logicalWidth,
                                   double logicalHeight) {
    const auto choice = retroRoomChoice(retro, logicalWidth, logicalHeight);
    if (!choice || picture.isEmpty()) return picture;
    const auto& rooms = retroRoomLights();
    auto it = rooms.find(choice->room);
    if (it == rooms.end()) return picture;
    const imaging::Rect e = picture.extent();
    const imaging::Image room =
        shownRoom(choice->room, it->second, e, retro.filter, logicalWidth, retro.value(RetroControl::curvature));
    const auto& kernel = glassReflectionKernel();
    if (!kernel) return picture;
    auto blended = kernel->apply(e, {picture, room, choice->amount});
    return blended ? *blended : picture;
}

}  // namespace vistrel
