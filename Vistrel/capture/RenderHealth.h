#pragma once
// Liveness stamps of one renderer's stages. Writers: the renderer's capture
// and render queues and the GPU's completion and presentation handlers;
// readers: the main thread (lease, watchdog, reports). Every stamp is read and
// written under the record's own lock; no other lock is taken while it is held.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/Duration.h"
#include "platform/core/JsonFwd.h"
#include "platform/core/Uuid.h"

namespace vistrel {

struct PresentationProgress {
    std::uint64_t submitted = 0;
    std::uint64_t presented = 0;
    std::optional<platform::HostTime> waitingSince;
};

class RenderHealth {
public:
    // `clock` reads host time, the clock of the heartbeat lease.
    explicit RenderHealth(std::function<platform::HostTime()> clock);

    // A stage pending longer than this is stalled (exactly this long is not).
    static constexpr platform::Seconds kStallLimit{4.0};

    // The stamps, all readings of the record's clock.
    struct Stamps {
        std::optional<platform::HostTime> queuedAt;
        std::map<platform::Uuid, platform::HostTime> requests;
        std::optional<platform::HostTime> unavailableSince;
        // Open command buffers, pending since their submission, since the one
        // ahead of them completed, or since their work last made progress.
        std::map<platform::Uuid, platform::HostTime> gpu;
        // The drawable submission number each open command buffer presents.
        std::map<platform::Uuid, std::uint64_t> gpuPresents;
        std::optional<platform::HostTime> completedAt;
        bool stopped = false;
        bool failed = false;
        std::optional<platform::HostTime> lastCaptureFrame;
        // Capture time of the last frame whose picture differed from the one before.
        std::optional<platform::HostTime> lastPictureChange;
        PresentationProgress presentation;
        bool presentedOnce = false;
    };

    class TestApi;

    // A new draw request stamped now.
    platform::Uuid beginRequest();
    // A command buffer went to the GPU, finishing `finishing` if given; it
    // presents drawable submission `presents`, if given.
    void beginGPU(const platform::Uuid& commandBuffer, const std::optional<platform::Uuid>& finishing,
                  std::optional<std::uint64_t> presents = std::nullopt);
    // The command buffer's work made progress: it and the buffers queued
    // behind it are pending from now, and so is the presentation wait when it
    // draws the next drawable awaited. A
    // render that keeps drawing is not a stall; one that does nothing for
    // longer than a limit is. Any thread.
    void gpuProgressed(const platform::Uuid& commandBuffer);
    // "GPU failure" and every stage pending more than 4 s ("queued age=4.001s"),
    // joined with ", "; none when nothing is stalled or the renderer stopped.
    std::optional<std::string> stallDescription(platform::HostTime now);
    // Ages and counts for diagnostics.
    platform::json::Json snapshot(platform::HostTime now);

    // The capture watchdog's presentation check, in one pass under the lock.
    // Steady: once a drawable was presented, a wait starts now when fewer were
    // presented than submitted; true (stalled) unless stopped when the wait,
    // the queued time, an open draw request, the no-drawable time or an open
    // GPU submission is older than `limit`, or the record failed. Not steady:
    // clears the wait and the no-drawable time; false.
    bool checkPresentationProgress(platform::HostTime now, bool steady, platform::Seconds limit);
    bool presentedOnce();
    std::optional<platform::HostTime> lastCaptureFrame();
    std::optional<platform::HostTime> lastPictureChange();

    // The renderer's stamps, each one update under the lock.
    // A captured frame with a picture arrived `age` after it was displayed.
    void captureFrameArrived(platform::Seconds age);
    // A frame whose picture is not the previous frame's, captured `age` ago.
    void pictureChanged(platform::Seconds age);
    // A drain was queued (kept when one is already pending) / began.
    void drawQueued();
    void drainStarted();
    // The draw's request ended, whatever its outcome.
    void endRequest(const platform::Uuid& request);
    // The layer gave no drawable (the first miss is kept) / gave one.
    void drawableUnavailable();
    void drawableAvailable();
    // No command buffer could be made, or one completed with an error.
    void markFailed();
    // A drawable is about to be presented: its submission number.
    std::uint64_t beginPresentation();
    // The GPU finished a command buffer; `error` marks the record failed. The
    // buffers still open are pending from now: they ran after this one. Its
    // drawable, when it is the next awaited, waits for presentation from now.
    void gpuCompleted(const platform::Uuid& commandBuffer, bool error);

    // A presentation report for submission `n` with the given presented time.
    // Returns true when it was the first presentation (the caller then runs
    // its first-presentation callback, outside the lock).
    bool reportPresented(std::uint64_t n, platform::HostTime presentedTime);
    // The presentation was hidden / the renderer stopped.
    void presentationHidden();
    void rendererStopped();

private:
    friend class TestApi;
    std::mutex mutex_;
    const std::function<platform::HostTime()> clock_;
    Stamps stamps_;
};

// Lets tests (and the test programs) set and read the stamps directly, under the lock.
class RenderHealth::TestApi {
public:
    explicit TestApi(RenderHealth& health) : health_(health) {}
    void update(const std::function<void(Stamps&)>& change) {
        std::lock_guard<std::mutex> guard(health_.mutex_);
        change(health_.stamps_);
    }
    Stamps stamps() {
        std::lock_guard<std::mutex> guard(health_.mutex_);
        return health_.stamps_;
    }

private:
    RenderHealth& health_;
};

}  // namespace vistrel
