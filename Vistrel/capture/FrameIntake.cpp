// Frame intake: the stream's samples through the one-frame mailbox, the
// source proof and the unchanged-frame check to renderFrame.
#include <algorithm>
#include <cstring>
#include <utility>

#include "Vistrel/capture/CaptureRouteWatch.h"
#include "Vistrel/capture/CaptureSourceProof.h"
#include "Vistrel/capture/CapturedSample.h"
#include "Vistrel/capture/SaturationFrameRenderer.h"
#include "Vistrel/capture/VerificationSwitches.h"
#include "Vistrel/foundation/AppLog.h"
#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/System.h"
#include "platform/gpu/PixelBuffer.h"

namespace vistrel {

namespace {

using Metric = CapturePerformance::Metric;

// Byte-identical pictures: the same buffer, or two BGRA buffers of one size
// whose visible bytes match row for row. Where `b` most likely differs (its
// dirty rectangles) is compared first, so a changed picture is told quickly;
// the answer is the whole comparison's.
bool imagesIdentical(const platform::gpu::PixelBuffer& a, const platform::gpu::PixelBuffer& b,
                     const std::optional<std::vector<platform::Rect>>& firstLook) {
    // Sharing one buffer settles the question without reading a byte; past this line a false also
    // covers what cannot be compared, such as another format or a missing base address, so doubt
    // leads to a redraw.
    if (&a == &b) return true;
    if (a.width() != b.width() || a.height() != b.height()) return false;
    using platform::gpu::PixelBufferFormat;
    if (a.format() != PixelBufferFormat::bgra32 || b.format() != PixelBufferFormat::bgra32) return false;
    const std::uint8_t* pa = a.baseAddress();
    const std::uint8_t* pb = b.baseAddress();
    if (!pa || !pb) return false;
    // Four bytes per BGRA pixel: a width of 1920 gives 7680 visible bytes, and a row stride of
    // 7936 leaves 256 padding bytes that must not count as a difference.
    const std::size_t visible = 4 * static_cast<std::size_t>(a.width());
    if (a.bytesPerRow() < visible || b.bytesPerRow() < visible) return false;
    for (const platform::Rect& r : firstLook.value_or(std::vector<platform::Rect>{})) {
        // Clamping to the picture, with x1 at least x0 and y1 at least y0, keeps the reads in
        // bounds: in a 1920-wide picture a rectangle from -10 to 2000 becomes 0 to 1920, and one
        // wholly outside becomes empty.
        const int x0 = std::clamp(static_cast<int>(r.minX()), 0, a.width()), x1 = std::clamp(static_cast<int>(r.maxX()), x0, a.width());
        const int y0 = std::clamp(static_cast<int>(r.minY()), 0, a.height()), y1 = std::clamp(static_cast<int>(r.maxY()), y0, a.height());
        for (int y = y0; y < y1; ++y)
            if (std::memcmp(pa + a.bytesPerRow() * y + 4 * static_cast<std::size_t>(x0), pb + b.bytesPerRow() * y + 4 * static_cast<std::size_t>(x0),
                            4 * static_cast<std::size_t>(x1 - x0)) != 0)
                return false;
    }
    // Without padding in either buffer the rows lie end to end, so one comparison covers the whole
    // picture.
    if (a.bytesPerRow() == b.bytesPerRow() && a.bytesPerRow() == visible)
        return std::memcmp(pa, pb, visible * static_cast<std::size_t>(a.height())) == 0;
    for (int y = 0; y < a.height(); ++y)
        if (std::memcmp(pa + a.bytesPerRow() * y, pb + b.bytesPerRow() * y, visible) != 0) return false;
    return true;
}

}  // namespace

void SaturationFrameRenderer::didOutputSampleBuffer(platform::capture::Stream&, const platform::capture::SampleBuffer& sample,
                                                    platform::capture::OutputType type) {
    if (type != platform::capture::OutputType::screen) return;
    // The stream passes a reference, but drawing happens later on the render queue, so the sample
    // goes into a shared object that can outlive this callback.
    enqueueSample(std::make_shared<const platform::capture::SampleBuffer>(sample));
}

// Runs on the caller's side of the mailbox: it filters the sample, stores it under mailboxLock_
// and queues at most one drain. Samples without a drawable picture end here, though an idle one
// can still lead to a draw through confirmIdleFrame.
void SaturationFrameRenderer::enqueueSample(SampleRef sample) {
    if (!verificationFrozenSample_) {
        auto deadline = frozenFrameDeadline(system_.clock());
        if (deadline && hostNow() >= *deadline) {
            std::lock_guard<std::mutex> guard(verificationLock());
            // The flag is tested and set under one lock, so the repeated frame is taken up once
            // even when two callers pass the deadline together.
            if (!verificationFaults().frozenFrame) {
                verificationFaults().frozenFrame = true;
                appLog("verification: deliberately repeating one old source frame");
                verificationFrozenSample_ = sample;
            }
        }
    }
    // The frozen sample's dirty rectangles are not against the pictures around it.
    const bool frozen = verificationFrozenSample_ != nullptr;
    // From the freeze on, the kept sample stands in for whatever arrives, and all later steps
    // treat it as the new frame.
    if (frozen) sample = verificationFrozenSample_;
    if (!sample || !sample->valid) return;
    std::shared_ptr<CaptureRouteWatch> route;
    {
        // The watch is copied out under the lock and asked after it is released, so ownerLock_ is
        // not held during admit.
        std::lock_guard<std::mutex> guard(ownerLock_);
        route = owner_.routeWatch;
    }
    // Another screen's frame is neither shown nor taken as fresh; the next
    // picture's changes are then against one never taken.
    if (route && !route->admit(*sample)) {
        if (sample->imageBuffer) {
            std::lock_guard<std::mutex> guard(mailboxLock_);
            pendingChanges_.lose();
        }
        return;
    }
    const platform::HostTime receivedAt = hostNow();

    if (!isDrawableStatus(sample->status)) {
        // Idle means the screen has not changed, so there is no picture to queue; its times can
        // still confirm the last one after a resume. The weak reference keeps this queued work
        // from prolonging the renderer's life.
        if (*sample->status == static_cast<std::int64_t>(platform::capture::FrameStatus::idle)) {
            performance_->record(Metric::idle, 0, uptime());
            std::optional<platform::HostTime> displayTime;
            if (sample->displayTime) displayTime = machClock_.time(*sample->displayTime);
            std::weak_ptr<SaturationFrameRenderer> weak = weak_from_this();
            renderQueue_->async([weak, receivedAt, displayTime] {
                if (auto self = weak.lock()) self->confirmIdleFrame(receivedAt, displayTime);
            });
        } else {
            performance_->record(Metric::otherStatus, 0, uptime());
        }
        return;
    }
    if (!sample->imageBuffer) return;

    const platform::Seconds age = sample->displayTime ? hostNow() - machClock_.time(*sample->displayTime) : platform::Seconds(0);
    health_->captureFrameArrived(age);

    bool replaced = false, scheduled = false;
    {
        std::lock_guard<std::mutex> guard(mailboxLock_);
        if (!acceptFrames_) return;
        // The mailbox holds one sample and the newest wins. If A, B and C arrive before the drain
        // runs, A schedules it, B and C replace their predecessors, and the drain sees only C,
        // with two coalesced records.
        replaced = pendingSample_ != nullptr;
        pendingSample_ = sample;
        // Changes add up across replaced samples, because the drawn picture is compared with the
        // last one taken out, not with the one just overwritten. Keeping only the newest
        // rectangles would miss areas changed by a dropped sample.
        if (frozen) pendingChanges_.lose();
        else pendingChanges_.add(sample->dirtyRects);
        contentProbeSample_ = sample;
        pendingReceivedAt_ = receivedAt;
        // The flag stays set until a drain finds the mailbox empty, so there is no second drain
        // queued alongside the first.
        if (!drainScheduled_) {
            drainScheduled_ = scheduled = true;
            health_->drawQueued();
        }
    }
    const platform::Uptime t = uptime();
    performance_->record(Metric::captured, 0, t);
    if (auto previous = performance_->exchangeLastCaptureAt(t))
        performance_->record(Metric::captureGapMs, std::max(0.0, platform::Milliseconds(t - *previous).count()), t);
    if (sample->displayTime) {
        // Ticks times numer/denom give nanoseconds, and 1e6 turns them into milliseconds: 240000
        // ticks at 125/3 make 10 ms. Converting to double before subtracting lets a display time
        // in the future come out negative instead of wrapping; the sign then picks the metric.
        const double d = (double(machClock_.ticks(hostNow())) - double(*sample->displayTime)) * machClock_.numer / machClock_.denom / 1e6;
        if (d < 0) performance_->record(Metric::captureTimestampLeadMs, -d, t);
        else performance_->record(Metric::captureAgeAtReceiveMs, d, t);
    }
    if (replaced) performance_->record(Metric::coalesced, 0, t);
    if (scheduled) onRenderQueue(&SaturationFrameRenderer::drainMailbox);
}

// Each sample is evaluated until the proof is verified; after that, or without a proof, samples
// pass unchecked.
bool SaturationFrameRenderer::proofAllows(const SampleRef& sample) {
    auto proof = owner().sourceProof;
    if (!proof || proof->verified()) return true;
    return proof->evaluate(*sample, machClock_);
}

// Empties the mailbox on the render queue and draws the sample unless it is refused or matches the
// picture already shown. Sample, arrival time and changes leave under one lock, so they belong
// together.
void SaturationFrameRenderer::drainMailbox() {
    SampleRef sample;
    platform::HostTime receivedAt{};
    bool accept = false;
    KnownChanges changes;
    {
        std::lock_guard<std::mutex> guard(mailboxLock_);
        sample = std::move(pendingSample_);
        pendingSample_.reset();
        receivedAt = pendingReceivedAt_;
        accept = acceptFrames_;
        changes = std::exchange(pendingChanges_, KnownChanges{});
    }
    // Recorded before any refusal below, so the change history also covers pictures that were
    // taken out but not drawn.
    if (sample) pictureChanges_.taken(sample->imageBuffer.get(), std::move(changes));
    if (accept && sample && !stopped_) {
        if (!proofAllows(sample)) {
            // With no current picture, the next admitted sample skips the comparison and is drawn.
            pictureCurrent_ = false;
        } else {
            SampleRef previous = latestSample_;
            latestSample_ = sample;
            latestReceivedAt_ = receivedAt;
            auto proof = owner().sourceProof;
            bool compared = false, identical = false;
            platform::Seconds comparing{};
            // A draw may be skipped only if the previous picture counts as shown. While a fresh
            // frame is awaited the sample must be drawn even if identical, since a successful draw
            // is what ends the wait.
            if (pictureCurrent_ && !waitingForFreshFrame_ && (!proof || proof->verified()) && previous && previous->imageBuffer &&
                sample->imageBuffer) {
                const platform::Uptime start = uptime();
                identical = imagesIdentical(*previous->imageBuffer, *sample->imageBuffer, sample->dirtyRects);
                comparing = uptime() - start;
                compared = true;
            }
            {
                std::lock_guard<std::mutex> guard(mailboxLock_);
                frameChanges_.complete += 1;
                if (compared) {
                    frameChanges_.compared += 1;
                    frameChanges_.compareTime += comparing;
                }
                if (identical) frameChanges_.skipped += 1;
            }
            // What counts as fresh after input: a picture not compared counts as new.
            if (!identical) {
                const platform::HostTime captured = sample->displayTime ? machClock_.time(*sample->displayTime) : receivedAt;
                health_->pictureChanged(hostNow() - captured);
            }
            if (identical) {
                // With rendering off, the picture stops counting as current, so the next sample is
                // not skipped by comparison with it.
                pictureCurrent_ = renderingEnabled_;
            } else if (renderingEnabled_) {
                renderFrame({sample, false, false, std::nullopt, receivedAt});
                pictureCurrent_ = true;
            } else {
                pictureCurrent_ = false;
            }
        }
    }
    health_->drainStarted();
    bool again = false;
    {
        std::lock_guard<std::mutex> guard(mailboxLock_);
        // A sample may have arrived while this one was being drawn. enqueueSample saw the flag
        // still set and queued nothing, so this drain must requeue itself; otherwise the flag is
        // cleared under the same lock, leaving no gap in which a sample could be stranded.
        if (acceptFrames_ && pendingSample_) {
            health_->drawQueued();
            again = true;
        } else {
            drainScheduled_ = false;
        }
    }
    if (again) onRenderQueue(&SaturationFrameRenderer::drainMailbox);
}

// After a resume a still screen may send only idle frames, so the wait for a fresh frame could go
// on. An idle frame that is late enough vouches for the latest sample, provided that sample
// arrived no earlier than returnedAt.
void SaturationFrameRenderer::confirmIdleFrame(platform::HostTime receivedAt, std::optional<platform::HostTime> displayTime) {
    if (stopped_ || !presentationVisible_ || !waitingForFreshFrame_ || !resumeGate_ || !(resumeGate_->returnedAt <= latestReceivedAt_))
        return;
    const platform::HostTime readyAt = resumeGate_->readyAt;
    if (readyAt <= receivedAt && readyAt <= hostNow() && (!displayTime || readyAt <= *displayTime) && latestSample_)
        renderFrame({latestSample_, false, true, displayTime, receivedAt});
}

}  // namespace vistrel
