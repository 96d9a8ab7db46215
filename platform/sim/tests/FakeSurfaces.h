#pragma once
// Test stand-ins for the concerns that hand the compositor its surfaces: a
// provider whose windows a test places by hand, and pictures of one colour.
#include <QImage>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/gpu/PixelBuffer.h"
#include "platform/sim/CompositeScene.h"
#include "platform/sim/World.h"
#include "platform/testing/Artifacts.h"

namespace platform::sim::fakes {

struct Bgra {
    std::uint8_t b = 0, g = 0, r = 0, a = 255;
    bool operator==(const Bgra&) const = default;
};

inline constexpr Bgra kBlue{255, 0, 0}, kGreen{0, 255, 0}, kRed{0, 0, 255}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

inline Bgra pixelAt(const gpu::PixelBuffer& buffer, int x, int y) {
    const std::uint8_t* p = buffer.baseAddress() + std::size_t(y) * buffer.bytesPerRow() + 4 * std::size_t(x);
    return {p[0], p[1], p[2], p[3]};
}

inline std::string toString(const Bgra& c) {
    return "(b" + std::to_string(c.b) + " g" + std::to_string(c.g) + " r" + std::to_string(c.r) + " a" + std::to_string(c.a) + ")";
}

// A premultiplied picture of one colour.
inline std::shared_ptr<gpu::PixelBuffer> solid(int width, int height, Bgra colour) {
    auto buffer = gpu::PixelBuffer::make(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = buffer->baseAddress() + std::size_t(y) * buffer->bytesPerRow() + 4 * std::size_t(x);
            p[0] = colour.b, p[1] = colour.g, p[2] = colour.r, p[3] = colour.a;
        }
    return buffer;
}

// Writes a picture to build/<preset>/test-artifacts/<area>/<name>.png.
inline void saveArtifact(const gpu::PixelBuffer& buffer, const std::string& area, const std::string& name) {
    QImage image(buffer.baseAddress(), buffer.width(), buffer.height(), int(buffer.bytesPerRow()),
                 QImage::Format_ARGB32_Premultiplied);
    (void)platform::testing::saveArtifact(image.copy(), area, name);
}

// Windows a test places by hand. Register it after the World is made and
// declare it after the World, so it goes first.
class FakeSurfaces final : public SurfaceProvider {
public:
    explicit FakeSurfaces(World& world) : world_(world) { addSurfaceProvider(world, *this); }

    // Adds a window on top of its level; returns its number.
    std::uint64_t add(Rect frame, std::shared_ptr<const gpu::PixelBuffer> content, int level = 0, double alpha = 1) {
        std::lock_guard lock(world_.mutex());
        CompositeSurface s;
        s.windowNumber = nextNumber_++;
        s.level = level;
        s.order = nextOrder_++;
        s.frame = frame;
        s.alpha = alpha;
        s.ownerPid = 4242;
        s.ownerName = "Other";
        s.content = std::move(content);
        s.generation = ++generation_;
        surfaces_[s.windowNumber] = s;
        return s.windowNumber;
    }
    void change(std::uint64_t number, const std::function<void(CompositeSurface&)>& edit) {
        std::lock_guard lock(world_.mutex());
        CompositeSurface& s = surfaces_.at(number);
        edit(s);
        s.generation = ++generation_;
    }
    void remove(std::uint64_t number) {
        std::lock_guard lock(world_.mutex());
        surfaces_.erase(number);
        ++generation_;
    }

    std::vector<CompositeSurface> surfacesOn(DisplayID, const Rect& displayFrame, const SurfaceQuery& query = {}) override {
        std::vector<CompositeSurface> result;
        for (const auto& [number, s] : surfaces_)
            if (s.frame.intersects(displayFrame) && (!query.wanted || query.wanted(s))) {
                result.push_back(s);
                if (!query.contents) result.back().content.reset();
            }
        return result;
    }
    std::uint64_t surfacesGeneration() const override { return generation_; }

private:
    World& world_;
    std::map<std::uint64_t, CompositeSurface> surfaces_;
    std::uint64_t nextNumber_ = 100;
    std::uint64_t nextOrder_ = 1;
    std::uint64_t generation_ = 1;
};

// Three small displays side by side: "a" 64 x 40 at 1x (main, blue
// desktop), "b" 32 x 20 points at 2x (green), "c" 64 x 40 points on a
// 32 x 20 panel (red). The pointer starts far below them.
inline constexpr const char* kSmallDisplays = R"({
  "displays": [
    {"key": "a", "id": 1, "main": true, "origin": [0, 0],
     "modes": [{"id": 1, "width": 64, "height": 40, "pixelsWide": 64, "pixelsHigh": 40, "refreshRate": 60, "default": true}]},
    {"key": "b", "id": 2, "origin": [64, 0],
     "modes": [{"id": 1, "width": 32, "height": 20, "pixelsWide": 64, "pixelsHigh": 40, "refreshRate": 30, "default": true}]},
    {"key": "c", "id": 3, "origin": [96, 0],
     "modes": [{"id": 1, "width": 64, "height": 40, "pixelsWide": 32, "pixelsHigh": 20, "default": true}]}
  ],
  "desktop": {"displays": {"a": {"colour": [0, 0, 1]}, "b": {"colour": [0, 1, 0]}, "c": {"colour": [1, 0, 0]}}},
  "pointer": {"x": 500, "y": -500}
})";

}  // namespace platform::sim::fakes
