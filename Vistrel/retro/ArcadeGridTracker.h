#pragma once
// Arcade pixel-grid detection: the tracker of one renderer measures, from
// captured frames, the pitch and boundary of the enlarged source pixels on
// both axes and keeps a stable lock on them for the retro chain; the shared
// fullscreen memory remembers locks per display, fullscreen Space and capture
// size. Tracker fields are guarded by the tracker's lock; observe() runs on
// the render thread, samples on the tracker's serial queue
// "Vistrel.arcade-pixel-grid", report() anywhere. Lock order: a tracker's
// lock may be held while the grids' lock is taken, never the reverse.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <map>
#include <string>
#include <vector>

#include "Vistrel/colour/RetroSettings.h"
#include "platform/core/Duration.h"
#include "platform/display/DisplayTypes.h"

namespace platform {
class DispatchQueue;
namespace gpu {
class PixelBuffer;
}
}  // namespace platform

namespace vistrel {

// One measured grid, as fractions of the capture's size.
struct ArcadeSourceGrid {
    double pitch = 0;       // of the height
    double boundary = 0;    // upward from the bottom, modulo the pitch
    double confidence = 0;  // the smaller axis coherence, 0...1
    double horizontalPitch = 0;     // of the width
    double horizontalBoundary = 0;  // from the left, modulo the horizontal pitch
    bool operator==(const ArcadeSourceGrid&) const = default;
};

struct ArcadeGridLock {
    std::optional<ArcadeSourceGrid> current;
    std::optional<ArcadeSourceGrid> candidate;
    int matches = 0;
    int misses = 0;
};

struct PixelGridPeriod {
    double period = 0;  // in profile entries
    double phase = 0;   // 0 <= phase < period
    double score = 0;   // 0...1
};
// The period search over one edge profile; none when no lattice is found.
std::optional<PixelGridPeriod> detectPixelGridPeriod(const std::vector<double>& profile);
struct GridCoherence {
    double score = 0;
    double phase = 0;
};
GridCoherence gridCoherence(const std::vector<double>& positions, const std::vector<double>& weights, double period,
                            double totalWeight);
// The analysis of one frame for a filter: none for a miss.
std::optional<ArcadeSourceGrid> measureArcadeGrid(const platform::gpu::PixelBuffer& buffer, RetroFilter filter);

// Which fullscreen Space each display shows and the grids remembered there.
// The process has one, made by the shell's production services: the Space
// bezels feed it and every capture's tracker reads it.
class ArcadeFullscreenGrids {
public:
    struct Key {
        std::string display;
        std::string space;
        int width = 0;
        int height = 0;
        auto operator<=>(const Key&) const = default;
    };

    // The grid remembered for the key (offered grids are stored only for keys
    // on which a portrait game was seen, while that Space is shown).
    std::optional<ArcadeSourceGrid> rememberedGrid(const Key& key, std::optional<bool> portrait,
                                                   const std::optional<ArcadeSourceGrid>& offering, bool replace);
    // After every reading of the Spaces (main thread): display key -> shown
    // fullscreen Space, and every fullscreen Space that exists.
    void setSpaces(std::map<std::string, std::string> active, std::set<std::string> live);
    // The fullscreen Space a display shows now, when it still exists.
    std::optional<std::string> activeSpace(const std::string& display) const;

private:
    mutable std::mutex lock_;
    std::map<std::string, std::string> active_;
    std::set<std::string> live_;
    std::set<Key> qualified_;
    std::map<Key, ArcadeSourceGrid> grids_;
};

class ArcadeGridTracker {
public:
    // The queue is made on first use when none is given; without grids the
    // tracker keeps its own, which no Space reading reaches.
    ArcadeGridTracker();
    explicit ArcadeGridTracker(std::shared_ptr<platform::DispatchQueue> queue, ArcadeFullscreenGrids* grids = nullptr);
    ~ArcadeGridTracker();
    ArcadeGridTracker(const ArcadeGridTracker&) = delete;
    ArcadeGridTracker& operator=(const ArcadeGridTracker&) = delete;

    // `space`: the display key of the frame's display. `portrait`: the
    // renderer's probe for this frame, none when no probe ran or it gave no
    // answer. Returns the lock after this call's
    // bookkeeping; a sample it starts never changes this result.
    std::optional<ArcadeSourceGrid> observe(std::shared_ptr<const platform::gpu::PixelBuffer> pixelBuffer, RetroFilter filter,
                                            bool active, const std::optional<std::string>& space, std::optional<bool> portrait,
                                            platform::Uptime now);

    // What the performance report reads, taken under the lock.
    struct Report {
        int samples = 0;
        bool portraitQualified = false;
        bool locked = false;
        // The lock in capture pixels, when there is one.
        std::optional<double> horizontalPitch, horizontalBoundary, pitch, boundary;
    };
    Report report() const;
    // The tracking key of the last observed frame ("" before the first).
    std::string key() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace vistrel
