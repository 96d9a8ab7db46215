/*
 * Keeps a time stamp for each stage a frame can wait in and judges from their ages whether
 * rendering is stuck. A draw is queued, drained, opens a request for a drawable, turns into a GPU
 * command buffer and is at last reported as presented; each step closes or refreshes the stamp of
 * the one before. All stamps share one mutex, and the helpers that take them expect it to be held.
 * Stamps come from the clock given at construction, while the checks compare them with the
 * caller's time.
 */
#include "Vistrel/capture/RenderHealth.h"
#include "platform/core/Json.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace vistrel {

using platform::HostTime;
using platform::Seconds;

namespace {

std::optional<HostTime> oldest(const std::map<platform::Uuid, HostTime>& stamps) {
    std::optional<HostTime> result;
    for (const auto& [id, at] : stamps)
        if (!result || at < *result) result = at;
    return result;
}

// The caller's time may have been read before a stamp was set, so a negative age becomes 0.
double age(HostTime now, HostTime since) { return std::max(0.0, (now - since).count()); }

// Work was done for `commandBuffer`: when it draws the drawable that
// presentation waits for next, that wait is explained up to now. A drawable
// further back (presented out of turn, or discarded) is not helped by it.
void drawnFor(RenderHealth::Stamps& s, const platform::Uuid& commandBuffer, HostTime now) {
    // With 4 presented, a buffer that draws number 5 moves the wait forward, and one that draws
    // number 6 leaves it alone. A buffer that presents nothing has no entry and changes nothing
    // here.
    PresentationProgress& p = s.presentation;
    auto presents = s.gpuPresents.find(commandBuffer);
    if (presents != s.gpuPresents.end() && p.waitingSince && presents->second == p.presented + 1)
        p.waitingSince = std::max(*p.waitingSince, now);
}

}  // namespace

RenderHealth::RenderHealth(std::function<HostTime()> clock) : clock_(std::move(clock)) {}

// The request counts as pending until beginGPU names it as finished or endRequest is called, so a
// path that gives up on drawing has to end it or it ages into a stall.
platform::Uuid RenderHealth::beginRequest() {
    std::lock_guard<std::mutex> guard(mutex_);
    Stamps& s = stamps_;
    platform::Uuid id = platform::Uuid::generate();
    s.requests[id] = clock_();
    return id;
}

void RenderHealth::beginGPU(const platform::Uuid& commandBuffer, const std::optional<platform::Uuid>& finishing,
                            std::optional<std::uint64_t> presents) {
    std::lock_guard<std::mutex> guard(mutex_);
    Stamps& s = stamps_;
    // Closed under the same lock that opens the GPU entry, so a snapshot cannot catch the frame
    // between the two stages.
    if (finishing) s.requests.erase(*finishing);
    s.gpu[commandBuffer] = clock_();
    if (presents) s.gpuPresents[commandBuffer] = *presents;
}

void RenderHealth::gpuProgressed(const platform::Uuid& commandBuffer) {
    std::lock_guard<std::mutex> guard(mutex_);
    Stamps& s = stamps_;
    // Progress for a buffer that has completed, or was dropped when the renderer stopped, must not
    // refresh the others.
    if (!s.gpu.count(commandBuffer)) return;
    const HostTime now = clock_();
    // The buffers behind it wait for a GPU that is working: pending from now too.
    for (auto& [id, since] : s.gpu) since = std::max(since, now);
    drawnFor(s, commandBuffer, now);
}

// Names the stages older than the fixed stall limit, for example "GPU failure, GPU age=2.500s", or
// gives none when there is nothing to tell. Waits for presentation and unavailable drawables are
// not part of this text, so checkPresentationProgress can return true while this returns none.
std::optional<std::string> RenderHealth::stallDescription(HostTime now) {
    std::lock_guard<std::mutex> guard(mutex_);
    Stamps& s = stamps_;
    if (s.stopped) return std::nullopt;
    std::vector<std::string> parts;
    if (s.failed) parts.emplace_back("GPU failure");
    const std::pair<const char*, std::optional<HostTime>> stages[] = {
        {"queued", s.queuedAt}, {"drawable/encoding", oldest(s.requests)}, {"GPU", oldest(s.gpu)}};
    for (const auto& [name, since] : stages) {
        if (!since || !(now - *since > kStallLimit)) continue;
        char text[96];
        std::snprintf(text, sizeof text, "%s age=%.3fs", name, (now - *since).count());
        parts.emplace_back(text);
    }
    if (parts.empty()) return std::nullopt;
    std::string joined;
    for (const std::string& part : parts) joined += (joined.empty() ? "" : ", ") + part;
    return joined;
}

// Ages appear only for stages that have a stamp, so a missing key means nothing is pending or it
// has not happened yet.
platform::json::Json RenderHealth::snapshot(HostTime now) {
    std::lock_guard<std::mutex> guard(mutex_);
    Stamps& s = stamps_;
    platform::json::Json presentationInfo = {{"submitted", s.presentation.submitted},
                                             {"presented", s.presentation.presented}};
    if (s.presentation.waitingSince) presentationInfo["waitingAge"] = age(now, *s.presentation.waitingSince);
    platform::json::Json result = {{"hasPresented", s.presentedOnce},
                                   {"gpuFailed", s.failed},
                                   {"pendingGPU", s.gpu.size()},
                                   {"pendingDrawables", s.requests.size()},
                                   {"presentation", presentationInfo}};
    if (s.lastCaptureFrame) result["captureAge"] = age(now, *s.lastCaptureFrame);
    if (s.lastPictureChange) result["pictureChangeAge"] = age(now, *s.lastPictureChange);
    if (s.completedAt) result["completedAge"] = age(now, *s.completedAt);
    if (s.queuedAt) result["queuedAge"] = age(now, *s.queuedAt);
    if (auto t = oldest(s.requests)) result["drawableAge"] = age(now, *t);
    if (auto t = oldest(s.gpu)) result["gpuAge"] = age(now, *t);
    return result;
}

// True means stuck: some stage has waited longer than `limit`, or the GPU has failed, which counts
// at once whatever the limit.
bool RenderHealth::checkPresentationProgress(HostTime now, bool steady, Seconds limit) {
    std::lock_guard<std::mutex> guard(mutex_);
    Stamps& s = stamps_;
    PresentationProgress& p = s.presentation;
    // Time spent unsteady must not count as waiting, so both stamps are dropped and start again
    // later.
    if (!steady) {
        p.waitingSince.reset();
        s.unavailableSince.reset();
        return false;
    }
    // Restarts the wait that an unsteady spell dropped. With 7 submitted and 5 presented it begins
    // now, which gives the outstanding frames the full limit again.
    if (s.presentedOnce && !p.waitingSince && p.presented < p.submitted) p.waitingSince = now;
    if (s.stopped) return false;
    auto old = [&](const std::optional<HostTime>& since) { return since && now - *since > limit; };
    return old(p.waitingSince) || s.failed || old(s.queuedAt) || old(oldest(s.requests)) || old(s.unavailableSince) ||
           old(oldest(s.gpu));
}

bool RenderHealth::presentedOnce() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stamps_.presentedOnce;
}

std::optional<HostTime> RenderHealth::lastCaptureFrame() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stamps_.lastCaptureFrame;
}

// The stamp is set back by the frame's age, and a negative age counts as 0 so that it never lies
// ahead of the clock.
void RenderHealth::captureFrameArrived(Seconds age) {
    std::lock_guard<std::mutex> guard(mutex_);
    stamps_.lastCaptureFrame = clock_() - std::max(Seconds(0), age);
}

std::optional<HostTime> RenderHealth::lastPictureChange() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stamps_.lastPictureChange;
}

void RenderHealth::pictureChanged(Seconds age) {
    std::lock_guard<std::mutex> guard(mutex_);
    stamps_.lastPictureChange = clock_() - std::max(Seconds(0), age);
}

void RenderHealth::drawQueued() {
    std::lock_guard<std::mutex> guard(mutex_);
    // The first stamp stays until the drain starts. Renewing it on each draw would make a blocked
    // queue look fresh for as long as draws keep coming.
    if (!stamps_.queuedAt) stamps_.queuedAt = clock_();
}

void RenderHealth::drainStarted() {
    std::lock_guard<std::mutex> guard(mutex_);
    stamps_.queuedAt.reset();
}

void RenderHealth::endRequest(const platform::Uuid& request) {
    std::lock_guard<std::mutex> guard(mutex_);
    stamps_.requests.erase(request);
}

void RenderHealth::drawableUnavailable() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Repeated failures keep the first time, so the age covers the whole spell without a drawable.
    if (!stamps_.unavailableSince) stamps_.unavailableSince = clock_();
}

void RenderHealth::drawableAvailable() {
    std::lock_guard<std::mutex> guard(mutex_);
    stamps_.unavailableSince.reset();
}

void RenderHealth::markFailed() {
    std::lock_guard<std::mutex> guard(mutex_);
    stamps_.failed = true;
}

// Returns the number that reportPresented later expects. A wait already running is kept, since it
// belongs to an earlier frame still outstanding.
std::uint64_t RenderHealth::beginPresentation() {
    std::lock_guard<std::mutex> guard(mutex_);
    PresentationProgress& p = stamps_.presentation;
    p.submitted += 1;
    if (!p.waitingSince) p.waitingSince = clock_();
    return p.submitted;
}

void RenderHealth::gpuCompleted(const platform::Uuid& commandBuffer, bool error) {
    std::lock_guard<std::mutex> guard(mutex_);
    const HostTime now = clock_();
    // Must come before the buffer's presentation number is erased, because drawnFor looks it up.
    // Erasing the buffer first also keeps it out of the loop below, which restarts those still
    // open: with A and B both begun at 0 and A done at 0.4 s, B shows an age of 0.3 s at 0.7 s.
    if (stamps_.gpu.erase(commandBuffer)) drawnFor(stamps_, commandBuffer, now);
    stamps_.gpuPresents.erase(commandBuffer);
    // The GPU runs a renderer's command buffers one after another: those still
    // open waited behind this one and are pending only from now on, so a slow
    // frame counts once, not once for every frame queued behind it.
    for (auto& [id, since] : stamps_.gpu) since = std::max(since, now);
    stamps_.completedAt = now;
    if (error) stamps_.failed = true;
}

// Returns true only for the first report that counts. A time of zero or less changes nothing and
// gives false.
bool RenderHealth::reportPresented(std::uint64_t n, HostTime presentedTime) {
    if (!(platform::secondsOf(presentedTime) > 0)) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    Stamps& s = stamps_;
    // Reports may come out of order, and a lower number must not take the count back. With 7
    // submitted, number 5 restarts the wait for the rest and number 7 ends it.
    if (s.presentation.presented < n) {
        s.presentation.presented = n;
        if (n < s.presentation.submitted)
            s.presentation.waitingSince = clock_();
        else
            s.presentation.waitingSince.reset();
    }
    const bool first = !s.presentedOnce;
    s.presentedOnce = true;
    return first;
}

// Drops the stamps of stages before the GPU. Command buffers already begun stay pending, as their
// completion is still to come.
void RenderHealth::presentationHidden() {
    std::lock_guard<std::mutex> guard(mutex_);
    Stamps& s = stamps_;
    s.queuedAt.reset();
    s.requests.clear();
    s.unavailableSince.reset();
}

// Emptying the GPU maps turns late progress calls into no-ops, and the stopped flag silences both
// stall checks. The failure flag and the presentation counts remain for snapshots.
void RenderHealth::rendererStopped() {
    std::lock_guard<std::mutex> guard(mutex_);
    Stamps& s = stamps_;
    s.stopped = true;
    s.queuedAt.reset();
    s.requests.clear();
    s.unavailableSince.reset();
    s.gpu.clear();
    s.gpuPresents.clear();
}

}  // namespace vistrel
