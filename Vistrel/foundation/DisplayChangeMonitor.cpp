/*
 * Passes display reconfiguration notices on to onChange in two steps: reconfigurationCallback
 * filters each notice on the calling thread, then deliverChange runs from the main loop. Both
 * reach the monitor through a weak reference to its Link, so a queued notice neither keeps the
 * monitor alive nor touches it once it is gone.
 */
#include "Vistrel/foundation/DisplayChangeMonitor.h"

#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"

namespace vistrel {

DisplayChangeMonitor::DisplayChangeMonitor(OnChange onChange)
    : DisplayChangeMonitor(platform::System::current(), std::move(onChange)) {}

DisplayChangeMonitor::DisplayChangeMonitor(platform::System& system, OnChange change)
    : onChange(std::move(change)), link_(std::make_shared<Link>(Link{this})) {
    services_ = system.find<platform::DisplayServices>();
    if (!services_) return;
    std::weak_ptr<Link> weak = link_;
    platform::RunLoop* loop = &system.mainRunLoop();
    // The callback holds a plain pointer to the main run loop, so that loop must outlive the
    // registration.
    auto result = services_->registerReconfigurationCallback(
        [weak, loop](platform::DisplayID display, platform::DisplayChangeFlags flags) {
            reconfigurationCallback(display, flags, weak, *loop);
        });
    registered_ = result.ok();
    registration_ = result.value;
}

DisplayChangeMonitor::~DisplayChangeMonitor() {
    if (registered_ && services_) (void)services_->removeReconfigurationCallback(registration_);
    // A deliverChange further up the stack may still own the Link when a handler destroys the
    // monitor, so the pointer is cleared as well as the reference dropped.
    link_->monitor = nullptr;
    link_.reset();
}

void DisplayChangeMonitor::reconfigurationCallback(std::uint32_t display, platform::DisplayChangeFlags flags,
                                                   const std::weak_ptr<Link>& userInfo, platform::RunLoop& mainLoop) {
    // The expiry test only saves a useless post; deliverChange tests again because the monitor can
    // go in between.
    if (flags == 0 || (flags & platform::display_change::beginConfiguration) || userInfo.expired()) return;
    // Never synchronously, even when the window server calls on the main thread.
    mainLoop.post([userInfo, display, flags] { deliverChange(userInfo, display, flags); });
}

void DisplayChangeMonitor::deliverChange(const std::weak_ptr<Link>& monitor, std::uint32_t display,
                                         platform::DisplayChangeFlags flags) {
    std::shared_ptr<Link> link = monitor.lock();
    if (!link || !link->monitor) return;
    // A copy, so the handler may destroy the monitor.
    OnChange callback = link->monitor->onChange;
    if (callback) callback(display, flags);
}

}  // namespace vistrel
