/*
 * Tracks one running diagnosis through a busy flag and a generation number: begin() sets both and
 * arms a time-out, adoptCleanup() attaches the undo step, and finish() ends the diagnosis if the
 * number still matches. CaptureRouteSnapshot settles a single answer against its time-out in a
 * similar way, with a finished flag in place of the number, so each object serves one use.
 */
#include "Vistrel/capture/CaptureRouteDiagnosis.h"

#include "platform/core/MainThread.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace vistrel {

std::string CaptureRouteDiagnosis::Result::text() const {
    switch (kind) {
        case Kind::verified:
            return "region=" + std::to_string(region) + "/64 displayID=" + std::to_string(display) + "/64";
        case Kind::displaySnapshotTimedOut:
            return "region=" + std::to_string(region) + "/64 reverified; display-ID snapshot timed out";
        case Kind::unavailable: return "region unavailable or unverified";
        case Kind::cancelled: return "cancelled";
        case Kind::timedOut: return "timed out";
    }
    return "";
}

CaptureRouteDiagnosis::CaptureRouteDiagnosis(platform::System& system)
    : schedule([&system](double delay, std::function<void()> action) {
          system.mainRunLoop().scheduleOnce(platform::Seconds(delay), std::move(action));
      }) {}

std::int64_t CaptureRouteDiagnosis::begin(std::function<void(const Result&)> decision, double timeout) {
    platform::assertMainThread();
    if (busy) return -1;
    busy = true;
    const std::int64_t current = ++generation;
    completion = std::move(decision);
    std::weak_ptr<CaptureRouteDiagnosis> weak = weak_from_this();
    schedule(timeout, [weak, current] {
        if (auto self = weak.lock()) self->finish(Result::timedOut(), current);
    });
    return current;
}

void CaptureRouteDiagnosis::adoptCleanup(std::int64_t probeGeneration, std::function<void()> probeCleanup) {
    platform::assertMainThread();
    // The diagnosis may already have ended when the cleanup arrives, as can happen when
    // startRouteProbe() reports failure before it returns; a cleanup stored then would be left
    // lying for a later diagnosis.
    if (busy && generation == probeGeneration) cleanup = std::move(probeCleanup);
    else if (probeCleanup) probeCleanup();
}

void CaptureRouteDiagnosis::finish(const Result& result, std::int64_t finishing) {
    platform::assertMainThread();
    if (!busy || finishing != generation) return;
    busy = false;
    // begin() and finish() both raise the number: a first diagnosis runs as 1, its end makes it 2
    // and the next runs as 3, so the time-out of 1 no longer matches.
    ++generation;
    // Both callbacks are moved out and the state is cleared before either runs, so the decision
    // may call begin() again without its new callbacks being wiped.
    auto undo = std::move(cleanup);
    auto decide = std::move(completion);
    cleanup = nullptr;
    completion = nullptr;
    if (undo) undo();
    if (decide) decide(result);
}

CaptureRouteSnapshot::CaptureRouteSnapshot(CaptureRouteDiagnosis::Schedule scheduler) : schedule(std::move(scheduler)) {}

void CaptureRouteSnapshot::start(double timeout) {
    platform::assertMainThread();
    started = true;
    std::weak_ptr<CaptureRouteSnapshot> weak = weak_from_this();
    schedule(timeout, [weak] {
        if (auto self = weak.lock()) self->deliver(Outcome::timedOut());
    });
}

void CaptureRouteSnapshot::deliver(const Outcome& outcome) {
    platform::assertMainThread();
    if (finished) return;
    finished = true;
    auto done = std::move(completion);
    completion = nullptr;
    if (done) done(outcome);
}

}  // namespace vistrel
