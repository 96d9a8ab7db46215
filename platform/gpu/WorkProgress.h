#pragma once
// The progress of the work a thread is doing for someone else (a command
// buffer's work, say): loops that spread that work over other threads carry
// the current progress with them and report each finished part, so a long
// render tells apart "still drawing" from "stuck". Reports come from any
// thread taking part, possibly at the same time; each one means that more of
// a finite amount of work was done.
namespace platform::gpu {

class WorkProgress {
public:
    virtual ~WorkProgress() = default;
    // Some of the work was done. Any thread; must be cheap (it runs per loop iteration).
    virtual void advanced() = 0;

    // The progress this thread's work reports to; null when none.
    static WorkProgress* current();
    // Reports to the current progress, when there is one.
    static void report();

    // Makes `progress` (may be null) this thread's current progress for its
    // lifetime, and puts the previous one back after. The progress object must
    // outlive the scope.
    class Scope {
    public:
        explicit Scope(WorkProgress* progress);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        WorkProgress* previous_;
    };
};

}  // namespace platform::gpu
