#include "Vistrel/foundation/MainRunLoopTimers.h"

#include <atomic>
#include <cmath>
#include <memory>

#include "Vistrel/foundation/AppLog.h"
#include "platform/core/Dispatch.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace vistrel {

namespace {
// runAfterPendingWork runs its block after this long at the latest.
constexpr platform::Seconds kPendingWorkLimit{4};
}  // namespace

void scheduleMainRunLoopTimer(std::function<void()> block, platform::Seconds delay) {
    const platform::Seconds fireAfter = delay >= platform::Seconds::zero() ? delay : platform::Seconds::zero();  // NaN compares false
    // Fire-and-forget: the run loop keeps the timer until it has fired.
    (void)platform::System::current().mainRunLoop().scheduleOnce(platform::Seconds(fireAfter), std::move(block));
}

platform::DispatchGroup& captureStopGroup() {
    static platform::DispatchGroup group;
    return group;
}

void stopStreamAndLeaveGroup(const std::function<void(std::function<void()> completion)>& stop) {
    auto left = std::make_shared<std::atomic<bool>>(false);
    stop([left] {
        if (!left->exchange(true)) captureStopGroup().leave();
    });
}

void runAfterPendingWork(std::function<void()> block) {
    // Both paths test and set the flag on the main thread.
    auto done = std::make_shared<bool>(false);
    auto shared = std::make_shared<std::function<void()>>(std::move(block));

    // The group outlives any System: a stop that ends after the main loop has
    // gone (a Quit under load) must reach neither that loop nor
    // System::current(), so the drain posts through the loop's handle from
    // whichever thread empties the group, and is dropped once the loop ends.
    std::shared_ptr<platform::RunLoopPoster> poster = platform::System::current().mainRunLoop().poster();
    captureStopGroup().notify(nullptr, [poster, done, shared] {
        (void)poster->post([done, shared] {
            if (*done) return;
            *done = true;
            appLog("capture streams drained before topology change");
            (*shared)();
        });
    });

    scheduleMainRunLoopTimer(
        [done, shared] {
            if (*done) return;
            *done = true;
            appLog("capture drain timeout; source verification remains required");
            (*shared)();
        },
        kPendingWorkLimit);
}

}  // namespace vistrel
