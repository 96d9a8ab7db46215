#pragma once
// A continuation that runs at most once, whichever of several paths (a
// first frame, a deadline, an error, a generation change) reaches it first.
// Main thread only.
#include <functional>
#include <memory>

namespace vistrel {

class CompletionOnce {
public:
    explicit CompletionOnce(std::function<void()> completion) : completion(std::move(completion)) {}

    // Runs the continuation unless it has run; the field is emptied first, so
    // a continuation that fires again from inside itself does nothing.
    void fire();

    bool finished = false;
    std::function<void()> completion;
};

}  // namespace vistrel
