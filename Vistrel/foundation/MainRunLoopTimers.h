#pragma once
// One-shot main-run-loop delays that also fire while a menu tracks or a modal
// panel runs, and the drain that holds display topology changes back until
// pending capture starts and stops have completed.
#include <functional>

#include "platform/core/Duration.h"

namespace platform {
class DispatchGroup;
}

namespace vistrel {

// Runs `block` once on the main thread after `delay` (a negative or NaN
// delay fires on the next pass). Any thread while the current System
// exists (work that may end after it posts through the loop's poster());
// cannot be cancelled.
void scheduleMainRunLoopTimer(std::function<void()> block, platform::Seconds delay);

// Counts capture-stream starts and stops in flight. The capture code enters it
// right before asking a stream to start or stop and leaves it exactly once when
// that operation completes, whether it succeeded or not.
platform::DispatchGroup& captureStopGroup();

// Starts a stream's stop and leaves captureStopGroup() once when it completes;
// an error from the stop is ignored. `stop` receives the completion to call
// (from any thread); a second call of that completion does nothing. The caller
// has entered the group already.
void stopStreamAndLeaveGroup(const std::function<void(std::function<void()> completion)>& stop);

// Runs `block` exactly once on the main thread: when captureStopGroup() is
// empty (at once if it is empty now) or four seconds after the call, whichever
// comes first. Returns at once. Main thread; a stop that ends after the main
// loop has gone runs nothing.
void runAfterPendingWork(std::function<void()> block);

}  // namespace vistrel
