/*
 * Keeps one current progress per thread, which scopes swap in and put back, so nested scopes
 * unwind to the outer one.
 */
#include "platform/gpu/WorkProgress.h"

namespace platform::gpu {
namespace {
thread_local WorkProgress* currentProgress = nullptr;
}

WorkProgress* WorkProgress::current() { return currentProgress; }

void WorkProgress::report() {
    if (currentProgress) currentProgress->advanced();
}

WorkProgress::Scope::Scope(WorkProgress* progress) : previous_(currentProgress) { currentProgress = progress; }

WorkProgress::Scope::~Scope() { currentProgress = previous_; }

}  // namespace platform::gpu
