/*
 * Runs the continuation from a local, so its captures outlive the call even if that call destroys
 * this object.
 */
#include "Vistrel/restoration/CompletionOnce.h"

#include "platform/core/MainThread.h"

namespace vistrel {

void CompletionOnce::fire() {
    platform::assertMainThread();
    if (finished) return;
    finished = true;
    auto run = std::move(completion);
    completion = nullptr;
    if (run) run();
}

}  // namespace vistrel
