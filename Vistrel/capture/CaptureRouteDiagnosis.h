#pragma once
// The independent check of one display's capture route: a marker on the
// display's real desktop, looked for in a screenshot of its region and in a
// one-sample screenshot through the display-ID content filter. One
// diagnosis runs at a time; every path ends in finish(), which undoes the
// probe before the decision runs. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/Duration.h"

namespace platform {
class System;
}

namespace vistrel {

struct DisplayInfo;

class CaptureRouteDiagnosis : public std::enable_shared_from_this<CaptureRouteDiagnosis> {
public:
    struct Result {
        enum class Kind { verified, displaySnapshotTimedOut, unavailable, cancelled, timedOut };
        Kind kind = Kind::unavailable;
        int region = 0;   // marker cells of 64 seen in the region
        int display = 0;  // ... through the display-ID filter; -1 when it gave no picture

        static Result verified(int region, int display) { return {Kind::verified, region, display}; }
        static Result displaySnapshotTimedOut(int region) { return {Kind::displaySnapshotTimedOut, region, 0}; }
        static Result unavailable() { return {Kind::unavailable}; }
        static Result cancelled() { return {Kind::cancelled}; }
        static Result timedOut() { return {Kind::timedOut}; }
        // The text of the log and of the repair's last result.
        std::string text() const;
        bool operator==(const Result&) const = default;
    };
    using Schedule = std::function<void(platform::Seconds delay, std::function<void()> action)>;

    // Schedules on the system's main run loop.
    explicit CaptureRouteDiagnosis(platform::System& system);

    bool busy = false;
    std::int64_t generation = 0;
    std::function<void()> cleanup;
    std::function<void(const Result&)> completion;
    Schedule schedule;

    // Starts a diagnosis that ends in `decision`, with a time-out after
    // `timeout`; returns its generation. A running diagnosis is left
    // alone and nothing is started (returns -1).
    std::int64_t begin(std::function<void(const Result&)> decision, platform::Seconds timeout = platform::Seconds{6.0});
    // The probe's cleanup: kept while the diagnosis of `probeGeneration` runs, else run at once.
    void adoptCleanup(std::int64_t probeGeneration, std::function<void()> probeCleanup);
    // Ends the running diagnosis of `generation` with `result`: the cleanup,
    // then the decision. Anything else (late answers, late time-outs) is ignored.
    void finish(const Result& result, std::int64_t generation);
};

// One display-ID screenshot: the first of its answer and its time-out is
// delivered, later ones are dropped. Main thread only.
class CaptureRouteSnapshot : public std::enable_shared_from_this<CaptureRouteSnapshot> {
public:
    struct Outcome {
        enum class Kind { captured, failed, timedOut };
        Kind kind = Kind::failed;
        int cells = 0;
        static Outcome captured(int cells) { return {Kind::captured, cells}; }
        static Outcome failed() { return {Kind::failed}; }
        static Outcome timedOut() { return {Kind::timedOut}; }
        bool operator==(const Outcome&) const = default;
    };

    explicit CaptureRouteSnapshot(CaptureRouteDiagnosis::Schedule schedule);

    CaptureRouteDiagnosis::Schedule schedule;
    std::function<void(const Outcome&)> completion;
    bool started = false;
    bool finished = false;

    // Marks it started and schedules the time-out.
    void start(platform::Seconds timeout = platform::Seconds{1.5});
    void deliver(const Outcome& outcome);
};

// Shows the marker on `display`'s desktop and runs the probe; calls
// `completion` once, on the main thread (never after the cleanup ran).
// Returns the cleanup: it cancels the probe and closes the marker window.
std::function<void()> startRouteProbe(platform::System& system, const DisplayInfo& display,
                                      std::function<void(const CaptureRouteDiagnosis::Result&)> completion);

}  // namespace vistrel
