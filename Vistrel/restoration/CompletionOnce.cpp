#include "Vistrel/restoration/CompletionOnce.h"

namespace vistrel {

void CompletionOnce::fire() {
    if (finished) return;
    finished = true;
    auto run = std::move(completion);
    completion = nullptr;
    if (run) run();
}

}  // namespace vistrel
