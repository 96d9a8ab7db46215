/*
 * Blends a picture of a room into a display's picture as a reflection on its glass.
 * applyRoomReflection gets a room and an amount from retroRoomChoice, looks the room up in the map
 * that retroRoomLights reads once, has bentRoom fit and curve it, and gives both pictures to the
 * reflection kernel. When no room, picture or kernel is found, the input comes back unchanged. The
 * map and the short list of bent rooms are static and shared by all displays; a mutex guards the
 * list.
 */
#include "Vistrel/retro/RetroRoomLights.h"

#include "Vistrel/retro/RetroChain.h"
#include "Vistrel/retro/RetroFrames.h"
#include "Vistrel/retro/RetroKernels.h"
#include "platform/imaging/FramePaths.h"
#include "platform/imaging/ImageFile.h"

#include <list>
#include <mutex>

namespace vistrel {
namespace imaging = platform::imaging;

const std::map<std::string, imaging::Image>& retroRoomLights() {
    static const std::map<std::string, imaging::Image> rooms = [] {
        std::map<std::string, imaging::Image> out;
        const auto folder = retroFramesFolder();
        // The map then stays empty for the life of the process, since the static is filled only
        // once.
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

// The room picture scaled to a picture's extent and bent like it: the same
// for every frame of a display, so computed once and kept for the few
// displays that show one (a 4K one holds 128 MiB). Any thread.
struct BentRoomKey {
    std::string room;
    // Whatever the scaling and bending depend on belongs in this key: an input left out would hand
    // back a room bent for other settings.
    double x, y, width, height, curvature, space;
    bool portrait, landscape;
    bool operator==(const BentRoomKey&) const = default;
};
constexpr std::size_t kKeptBentRooms = 4;

imaging::Image bentRoom(const std::string& name, const imaging::Image& picture, const imaging::Rect& e, const RetroSettings& retro,
                        double logicalWidth) {
    const BentRoomKey key{name,
                          e.x,
                          e.y,
                          e.width,
                          e.height,
                          retro.value(RetroControl::curvature),
                          logicalWidth,
                          retro.filter == RetroFilter::arcadePortrait,
                          retro.filter == RetroFilter::arcadeLandscape};
    static std::mutex mutex;
    static std::list<std::pair<BentRoomKey, imaging::Image>> kept;  // newest first
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = kept.begin(); it != kept.end(); ++it)
        if (it->first == key) {
            // Keeps the list in order of last use. Splicing moves the node itself, so `it` still
            // points at the entry returned next.
            kept.splice(kept.begin(), kept, it);
            return it->second;
        }
    const imaging::Rect r = picture.extent();
    // The axes scale apart, and the offset carries corner to corner: a 1000 x 500 room at (0, 0)
    // over a 2000 x 1500 extent at (10, 20) gets sx 2, sy 3 and offset (10, 20).
    const double sx = e.width / r.width, sy = e.height / r.height;
    imaging::Image room = picture.transformed(sx, sy, e.x - r.x * sx, e.y - r.y * sy).cropped(e);
    room = applyRetroCurvature(room, key.portrait, key.landscape, logicalWidth, false, key.curvature);
    // Stored on the first frame that reads it, by that frame's threads.
    room = imaging::materialised(room);
    kept.emplace_front(key, room);
    if (kept.size() > kKeptBentRooms) kept.pop_back();
    return room;
}

}  // namespace

std::optional<RetroRoomChoice> retroRoomChoice(const RetroSettings& retro, double logicalWidth, double logicalHeight) {
    const RetroFilter f = retro.filter;
    // This case comes before the reflections control is read, so it reflects even with that
    // control at 0. The portrait filter on a display wider than tall gets 0.1, the rest 0.3.
    if (isArcadeFilter(f) && retro.arcadeOrientationReflections)
        return RetroRoomChoice{"arcade", f == RetroFilter::arcadePortrait && logicalHeight < logicalWidth ? 0.1 : 0.3};
    const double amount = retro.value(RetroControl::reflections);
    // Written as a negation so that NaN also counts as no reflection.
    if (!(amount > 0)) return std::nullopt;
    std::optional<std::string> room = roomOf(f);
    // A custom filter with a frame takes the room of the frame's style instead of its own. With
    // style off, a user's frame reflects nothing and no user's frame means the desk lamp.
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

imaging::Image applyRoomReflection(const imaging::Image& picture, const RetroSettings& retro, double logicalWidth,
                                   double logicalHeight) {
    const auto choice = retroRoomChoice(retro, logicalWidth, logicalHeight);
    if (!choice || picture.isEmpty()) return picture;
    const auto& rooms = retroRoomLights();
    auto it = rooms.find(choice->room);
    if (it == rooms.end()) return picture;
    const imaging::Rect e = picture.extent();
    const imaging::Image room = bentRoom(choice->room, it->second, e, retro, logicalWidth);
    const auto& kernel = glassReflectionKernel();
    if (!kernel) return picture;
    auto blended = kernel->apply(e, {picture, room, choice->amount});
    return blended ? *blended : picture;
}

}  // namespace vistrel
